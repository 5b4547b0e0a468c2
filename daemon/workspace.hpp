#pragma once
// Paths of the tool service, resolved inside one workspace folder. Every lookup starts from the folder's own
// descriptor and walks down from it (openat2 with RESOLVE_BENEATH, or one O_NOFOLLOW openat per component
// where the kernel lacks openat2), so no path text, link or folder swapped in between can lead outside.

#include <string>
#include <string_view>
#include <vector>

namespace quord {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class PathError { None, Invalid, Outside, Link, NotFound, NotADirectory, IsADirectory, NotAFile, Io };

struct PathFailure {
  PathError kind = PathError::None;
  int err = 0;  // errno of the failing call, when there was one
  explicit operator bool() const { return kind != PathError::None; }
};

// How lookups walk: openat2 beneath the root (links that stay inside are followed), or one openat with
// O_NOFOLLOW per component (no link is followed). Auto picks openat2 and falls back when the kernel refuses it.
enum class Resolution { Auto, Beneath, Walk };
void set_resolution(Resolution r);

// The components below the workspace of a tool path, "." and ".." folded by whole components ("src/../a" is
// "a"; a ".." above the start is refused): a relative path as it is, an absolute one only when its components
// begin with the workspace's own (so "/ws-evil" is not inside "/ws") or lead to the same real folder through
// a linked parent. NUL is refused.
bool components_below(std::string_view workspace, std::string_view path, std::vector<std::string>& out,
                      PathFailure& failure);

class Workspace {
 public:
  // Opens an absolute folder; the failure says why it cannot be used.
  static Workspace open(const std::string& folder, PathFailure& failure);

  // The same folder through a descriptor of its own, so a holder keeps it whatever its path comes to name.
  Workspace duplicate() const;

  const std::string& folder() const { return folder_; }
  int fd() const { return root_.get(); }
  explicit operator bool() const { return static_cast<bool>(root_); }

  // The folder at `comps` (an O_PATH descriptor); with `create`, missing folders are made on the way.
  Fd open_dir(const std::vector<std::string>& comps, bool create, PathFailure& failure) const;
  // A regular file at `comps`, open for reading.
  Fd open_file(const std::vector<std::string>& comps, PathFailure& failure) const;
  // What is at `comps`: a folder, a file, a link (never followed) or nothing.
  enum class Kind { Missing, Dir, File, Link, Other };
  Kind kind_of(const std::vector<std::string>& comps, PathFailure& failure) const;

 private:
  std::string folder_;
  Fd root_;
};

// Reads all of a regular file, refusing more than `limit` bytes (the size read so far is in `size`).
bool read_all(int fd, std::size_t limit, std::string& out, std::size_t& size);

// Replaces `name` in the folder `dir` with `data` through a temporary file and a rename, keeping the old
// file's permissions; the name itself must not be a link.
bool write_replacing(int dir, const std::string& name, std::string_view data, PathFailure& failure);

std::string join_components(const std::vector<std::string>& comps);

}  // namespace quord
