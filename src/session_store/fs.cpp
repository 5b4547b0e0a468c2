/*
 * Joins and splits paths as plain text, and reads a regular file into memory up to a limit. The
 * path functions never ask the file system, so links and ".." are not resolved. read_limited opens
 * the file and passes the descriptor to read_limited_fd, which checks the open file itself and
 * closes it before each return.
 */
#include "quor/session_store/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quor/session_store/store_roots.hpp"

namespace quor::session_store {

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // An empty base also gets the slash, so "" and "a" give "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

static std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The last character always stays, so "//" becomes "/" and not an empty path.
  return p;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = p.substr(0, slash);
  // Repeated slashes are dropped here too: "/a//b" is cut to "/a/" and then to "/a". For "/a" the
  // cut leaves nothing, which means the root.
  parent = strip_trailing_slashes(parent);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::string file_name(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return {};
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "..") return {};
  return std::string(name);
}

Outcome<SmallRead> read_limited(const std::string& path, std::uint64_t limit) {
  // A FIFO opens at once and is then refused by the regular-file check in read_limited_fd.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return store_io_error("cannot read " + path + ": " + os_error_text(errno));
  return read_limited_fd(fd, path, limit);
}

Outcome<SmallRead> read_limited_fd(int fd, const std::string& path, std::uint64_t limit) {
  SmallRead out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return store_io_error("cannot read " + path + ": " + os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {  // swapped after the caller's status check
    ::close(fd);
    return store_io_error(path + " is not a regular file");
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return store_io_error("cannot read " + path + ": " + os_error_text(err));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    // The test follows the append, so bytes can exceed limit by up to one buffer; check too_large
    // before using them. A file of exactly limit bytes passes.
    if (out.bytes.size() > limit) {
      // Reading stops early, so the fstat size is usually the fuller figure; the byte count wins
      // if the file grew since.
      out.too_large = std::max<std::uint64_t>(out.bytes.size(), static_cast<std::uint64_t>(st.st_size));
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace quor::session_store
