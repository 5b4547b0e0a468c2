/*
 * Turns path text from tool requests into component lists and opens, inspects or replaces what
 * they name through folder descriptors. A caller first reduces its text with components_below,
 * then hands the components to the Workspace methods, which need the root that Workspace::open
 * obtained. open_file and kind_of lean on open_dir for parent folders, while write_replacing takes
 * a folder descriptor directly. Path failures come back through a PathFailure argument beside an
 * empty Fd, false or Kind::Other. The choice between openat2 and the walk is process-wide state:
 * one atomic setting plus a cached probe of the kernel.
 */
#include "workspace.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "quor/fd_write.hpp"
#include "quor/hex.hpp"

namespace quord {
namespace {

std::atomic<Resolution> g_resolution{Resolution::Auto};

// Drops empty and "." parts, so "/a//b/./" gives "a", "b"; ".." is kept for fold_parents to judge.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound includes path.size() so that the last part is taken; its missing slash is set to the
  // end, and the next start lies one past it, which ends the loop.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = slash + 1;
  }
  return out;
}

PathFailure fail(PathError kind, int err = 0) { return PathFailure{kind, err}; }

// EXDEV is how openat2 reports a path that would leave the root under RESOLVE_BENEATH, hence
// Outside rather than an I/O error.
PathError from_errno(int err) {
  switch (err) {
    case ENOENT: return PathError::NotFound;
    case ENOTDIR: return PathError::NotADirectory;
    case EXDEV: return PathError::Outside;
    case ELOOP: return PathError::Link;
    case EISDIR: return PathError::IsADirectory;
    default: return PathError::Io;
  }
}

// One openat2 beneath `root`; -ENOSYS when the kernel has none.
int open_beneath(int root, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects a non-zero mode when no file is being created.
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  // The error travels as a negative errno, so callers can test for -ENOSYS without relying on
  // errno staying untouched.
  return fd < 0 ? -errno : static_cast<int>(fd);
}

bool beneath_available() {
  Resolution r = g_resolution.load();
  if (r == Resolution::Walk) return false;
  if (r == Resolution::Beneath) return true;
  // The probe runs once, on the first lookup under Auto, and its answer holds for the life of the
  // process. Another error than ENOSYS still proves that the call exists.
  static const bool has = [] {
    int fd = open_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
    if (fd >= 0) close(fd);
    return fd != -ENOSYS;
  }();
  return has;
}

// Why `name` in `dir` could not be opened as a folder without following links.
PathFailure walk_failure(int dir, const std::string& name, int err) {
  struct stat st {};
  // With O_DIRECTORY and O_NOFOLLOW a link and a plain file can both fail with ENOTDIR, so the
  // entry itself is examined to tell Link from NotADirectory. When it is neither, the errno of the
  // open decides.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(PathError::Link, ELOOP);
    if (!S_ISDIR(st.st_mode)) return fail(PathError::NotADirectory, ENOTDIR);
  }
  return fail(from_errno(err), err);
}

// Opens the folder `name` inside `dir`, never following a link.
Fd step(int dir, const std::string& name, PathFailure& failure) {
  int fd = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) failure = walk_failure(dir, name, errno);
  return Fd(fd);
}

Fd dup_fd(int fd, PathFailure& failure) {
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) failure = fail(PathError::Io, errno);
  return Fd(d);
}

}  // namespace

// The descriptor held so far is closed before the new one is taken; the self check keeps a
// self-move from closing the descriptor it should keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

// Ownership passes to the caller, who must close the result; the -1 left behind keeps the
// destructor from closing it too.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void set_resolution(Resolution r) { g_resolution = r; }

std::string join_components(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) out += (out.empty() ? "" : "/") + c;
  return out;
}

namespace {

// Folds "." and ".." by whole components; false when ".." would climb above the start.
bool fold_parents(const std::vector<std::string>& parts, std::vector<std::string>& out) {
  out.clear();
  for (const auto& p : parts) {
    if (p != "..") {
      out.push_back(p);
    } else if (out.empty()) {
      return false;
    } else {
      out.pop_back();
    }
  }
  return true;
}

bool starts_with(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
  return parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin());
}

// Resolves links on the live file system, so the path must exist; the buffer that realpath
// allocates is freed here after copying.
std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

bool components_below(std::string_view workspace, std::string_view path, std::vector<std::string>& out,
                      PathFailure& failure) {
  out.clear();
  // The system calls stop at the first NUL, so a longer text would be checked in one form and
  // opened in another.
  if (path.find('\0') != std::string_view::npos) {
    failure = fail(PathError::Invalid);
    return false;
  }
  std::vector<std::string> parts;
  // Folding works on text before links are looked at: "link/../a" becomes "a" wherever the link
  // points. Absolute paths are folded too, so "/../a" is refused as Outside.
  if (!fold_parents(split(path), parts)) {
    failure = fail(PathError::Outside);
    return false;
  }
  if (!path.empty() && path.front() == '/') {
    // The workspace as it was named, or as it really is when the path reaches it through a link to one of
    // its parents (or the workspace's name is itself such a path).
    std::vector<std::string> root = split(workspace);
    std::size_t below = 0;
    // For the workspace "/home/u/ws", the path "/home/u/ws/src/../a" has folded to home, u, ws, a;
    // three parts match and "a" remains.
    if (starts_with(parts, root)) {
      below = root.size();
    } else {
      auto real_root = real_path(std::string(workspace));
      std::string prefix;
      // Tries ever longer prefixes until one resolves to the real workspace. If "/l" links to
      // "/home/u" and the workspace is "/home/u/ws", "/l/ws/a" matches at its second prefix, so
      // below is 2 and "a" remains.
      for (std::size_t k = 0; real_root && k < parts.size() && below == 0; ++k) {
        prefix += "/" + parts[k];
        if (real_path(prefix) == real_root) below = k + 1;
      }
      if (below == 0) {
        failure = fail(PathError::Outside);
        return false;
      }
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(below));
  }
  out = std::move(parts);
  return true;
}

Workspace Workspace::open(const std::string& folder, PathFailure& failure) {
  Workspace w;
  // An absolute folder is required, so the binding does not depend on the process's current
  // directory.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
    failure = fail(PathError::Invalid);
    return w;
  }
  // The folder the user bound may itself be reached through links; only what lies below it is confined.
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failure = fail(from_errno(errno), errno);
    return w;
  }
  w.root_ = Fd(fd);
  w.folder_ = folder;
  while (w.folder_.size() > 1 && w.folder_.back() == '/') w.folder_.pop_back();
  return w;
}

// The copy owns a separate descriptor, so either workspace can be destroyed without closing the
// other's root.
Workspace Workspace::duplicate() const {
  Workspace w;
  w.folder_ = folder_;
  // A failed duplicate leaves the copy without its folder, which every later use refuses.
  PathFailure ignored;
  if (root_) w.root_ = dup_fd(root_.get(), ignored);
  return w;
}

Fd Workspace::open_dir(const std::vector<std::string>& comps, bool create, PathFailure& failure) const {
  // The root itself is returned as a duplicate, because the caller's Fd will close what it gets.
  if (comps.empty()) return dup_fd(root_.get(), failure);
  if (beneath_available()) {
    int fd = open_beneath(root_.get(), join_components(comps), O_PATH | O_DIRECTORY);
    if (fd >= 0) return Fd(fd);
    // Two errors go on to the walk: no openat2, and a missing folder that may be created. The
    // others are final.
    if (fd != -ENOSYS && !(fd == -ENOENT && create)) {
      failure = fail(from_errno(-fd), -fd);
      return Fd();
    }
  }
  // Component by component: the walk without openat2, and the creation of missing folders.
  Fd cur = dup_fd(root_.get(), failure);
  if (!cur) return cur;
  for (const auto& name : comps) {
    PathFailure f;
    Fd next = step(cur.get(), name, f);
    if (!next && f.kind == PathError::NotFound && create) {
      // EEXIST means someone else made the entry in the meantime; the step below then opens it
      // under the same rules and still refuses a link or a file.
      if (mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        failure = fail(from_errno(errno), errno);
        return Fd();
      }
      f = {};
      next = step(cur.get(), name, f);
    }
    if (!next) {
      failure = f;
      return Fd();
    }
    // Moving closes the parent, so the walk holds at most two descriptors of its own at a time.
    cur = std::move(next);
  }
  return cur;
}

Fd Workspace::open_file(const std::vector<std::string>& comps, PathFailure& failure) const {
  if (comps.empty()) {
    failure = fail(PathError::IsADirectory, EISDIR);
    return Fd();
  }
  // Non-blocking, so a FIFO planted in the workspace cannot hold the request.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  Fd fd;
  // -ENOSYS doubles as the sign to take the walk, whether openat2 was ruled out beforehand or
  // turned out to be missing.
  int opened = beneath_available() ? open_beneath(root_.get(), join_components(comps), flags) : -ENOSYS;
  if (opened >= 0) {
    fd = Fd(opened);
  } else if (opened != -ENOSYS) {
    failure = fail(from_errno(-opened), -opened);
    return Fd();
  } else {
    std::vector<std::string> parent(comps.begin(), comps.end() - 1);
    Fd dir = open_dir(parent, false, failure);
    if (!dir) return dir;
    // O_NOFOLLOW covers the last component, which open_dir has not checked; a link there fails
    // with ELOOP and is reported as Link.
    int f = openat(dir.get(), comps.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
      failure = fail(from_errno(errno), errno);
      return Fd();
    }
    fd = Fd(f);
  }
  struct stat st {};
  // The type is read from the open descriptor, not from the path, so the entry cannot be exchanged
  // between check and use. The check is needed since a read-only open of a folder succeeds.
  if (fstat(fd.get(), &st) != 0) {
    failure = fail(PathError::Io, errno);
    return Fd();
  }
  if (S_ISDIR(st.st_mode)) {
    failure = fail(PathError::IsADirectory, EISDIR);
    return Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    failure = fail(PathError::NotAFile);
    return Fd();
  }
  return fd;
}

// A missing parent counts as Missing, without a failure. Kind::Other has two meanings: with
// `failure` set the lookup failed, without it the entry is something like a FIFO or socket.
Workspace::Kind Workspace::kind_of(const std::vector<std::string>& comps, PathFailure& failure) const {
  if (comps.empty()) return Kind::Dir;
  std::vector<std::string> parent(comps.begin(), comps.end() - 1);
  PathFailure f;
  Fd dir = open_dir(parent, false, f);
  if (!dir) {
    if (f.kind == PathError::NotFound) return Kind::Missing;
    failure = f;
    return Kind::Other;
  }
  struct stat st {};
  if (fstatat(dir.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    failure = fail(from_errno(errno), errno);
    return Kind::Other;
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

bool read_all(int fd, std::size_t limit, std::string& out, std::size_t& size) {
  out.clear();
  struct stat st {};
  // Refuses by the reported size before reading; a file of exactly `limit` bytes passes.
  if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > limit) {
    size = static_cast<std::size_t>(st.st_size);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, since the file may have grown after fstat or report a smaller
    // size than it yields.
    if (out.size() > limit) {
      size = out.size();
      return false;
    }
  }
  size = out.size();
  return true;
}

bool write_replacing(int dir, const std::string& name, std::string_view data, PathFailure& failure) {
  struct stat st {};
  mode_t mode = 0644;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      failure = fail(PathError::Link, ELOOP);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      failure = fail(PathError::IsADirectory, EISDIR);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      failure = fail(PathError::NotAFile);
      return false;
    }
    // Keeps the permission bits along with setuid, setgid and sticky; a new file gets 0644.
    mode = st.st_mode & 07777;
  }
  unsigned char rnd[6];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    failure = fail(PathError::Io, errno);
    return false;
  }
  // The temporary file sits in the same folder, because a rename cannot cross file systems. The
  // length stays bounded: 1 + 200 + 1 + 12 hex digits + 9 is 223 bytes, below Linux's usual limit
  // of 255 for a name.
  std::string tmp = "." + name.substr(0, 200) + "." + quor::hex_lower(rnd) + ".quor-tmp";
  int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    failure = fail(from_errno(errno), errno);
    return false;
  }
  Fd file(fd);
  // fchmod is needed because the umask may have removed bits from the mode given to openat.
  bool ok = fchmod(file.get(), mode) == 0 && quor::write_all(file.get(), data);
  int err = errno;
  // The data is flushed before the rename, so the name is not switched to content that has yet to
  // reach the disk. Readers of the name see the old file or the complete new one.
  if (ok && fsync(file.get()) != 0) {
    ok = false;
    err = errno;
  }
  if (ok && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // The error was saved in `err` beforehand, since this cleanup may change errno.
    unlinkat(dir, tmp.c_str(), 0);
    failure = fail(from_errno(err), err);
  }
  return ok;
}

}  // namespace quord
