/*
 * Replaces a file in one step: the text goes to a temporary file, is flushed to disk and is then
 * renamed over the target, so readers see the old content or the new, never a part.
 */
#include "shell/atomic_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace shell {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, const std::string& text) {
  // Same directory, because rename cannot cross file systems. mkstemp fills in the X's in place,
  // so tmpl then holds the real name.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created exclusively, mode 0600
  if (fd < 0) {
    int err = errno;
    return Error{"could not create a temporary file beside " + target.string() + ": " + errno_text(err)};
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, hence the loop.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Error{"could not write " + tmpl + ": " + errno_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so a crash cannot leave the target's name on unwritten data. The
  // first error is kept.
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return Error{"could not write " + tmpl + ": " + errno_text(err)};
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmpl.c_str());
    return Error{"could not move " + tmpl + " to " + target.string() + ": " + errno_text(err)};
  }
  return ok_status();
}

}  // namespace shell
