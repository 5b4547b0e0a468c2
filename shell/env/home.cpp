/*
 * Resolves the home folder and fills just one of the result's two fields: the path, or the reason
 * there is none.
 */
#include "shell/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace shell {

HomeLookup home_from_environment() {
  HomeLookup out;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    out.home = std::string(h);
    return out;
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Backs the strings pw points to, so pw_dir must be copied out before returning.
  std::vector<char> buf(16384);
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    out.home = std::string(found->pw_dir);
    return out;
  }
  // getpwuid_r returns the error number itself; a missing user gives 0 with found null, hence the
  // second text.
  out.error = rc != 0 ? std::string("the user database lookup failed: ") + std::strerror(rc)
                      : "HOME is not set and the user database has no home folder for uid " + std::to_string(getuid());
  return out;
}

}  // namespace shell
