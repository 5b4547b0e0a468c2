// Writes sessions in a loop until it is killed: quor_session_store_crash_driver HOME WORKSPACE COUNT FIRST_VERSION
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_payload.hpp"
#include "quor/session_store/commands.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOME WORKSPACE COUNT FIRST_VERSION\n", argv[0]);
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test that drives us
  namespace ss = quor::session_store;
  ss::StoreRoots roots{std::string(argv[1]), {}};
  const std::string workspace = argv[2];
  const int count = std::atoi(argv[3]);
  const auto first = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  // Bounded so a forgotten driver stops by itself.
  for (std::uint32_t v = first; v < first + 20000; ++v) {
    for (int k = 0; k < count; ++k) {
      auto meta = quor::Json(ss::crash::meta_for(k, v));
      auto r =
          ss::session_store_write(roots, workspace, ss::crash::session_id(k), ss::crash::transcript_for(k, v), meta);
      if (!r) {
        std::fprintf(stderr, "write failed: %s %s\n", r.error().code.c_str(), r.error().message.c_str());
        return 1;
      }
    }
  }
  return 0;
}
