/*
 * Works out where the session store lives under the home folder, makes its private folders and
 * ignore marker, and names temporary files. The two resolve functions only compute paths from
 * StoreRoots, which carries either a home or the reason it is missing. ensure_gitignore gets hold
 * of the folder and leaves the check and the write to ensure_gitignore_at, which works relative to
 * the open descriptor.
 */
#include "quor/session_store/store_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quor/session_store/fs.hpp"
#include "quor/text.hpp"
#include "shell/home.hpp"

namespace quor::session_store {

StoreRoots store_roots_from_environment() {
  auto found = shell::home_from_environment();
  return StoreRoots{std::move(found.home), std::move(found.error)};
}

Outcome<std::string> resolve_store_roots(const StoreRoots& roots) {
  if (!roots.home) return store_io_error("cannot resolve the home directory: " + roots.home_error);
  const std::string& home = *roots.home;
  if (home.empty() || home[0] != '/') {
    return store_io_error("cannot resolve the desktop harness root: " + home + " is not an absolute path");
  }
  return join_path(home, kStoreDirName);
}

Outcome<std::string> resolve_index_root(const StoreRoots& roots) {
  auto store = resolve_store_roots(roots);
  if (!store) return store;
  auto parent = parent_path(store.value());
  if (!parent) return store;
  return *parent;
}

namespace {

// mkdir -p with 0700 for every folder made here; an existing folder (or link to one) is fine.
int make_dirs(const std::string& path) {
  // The deepest folder is tried first, and only ENOENT climbs. With just /a present, /a/b/c fails,
  // the recursive call makes /a/b, and the second mkdir makes /a/b/c.
  if (::mkdir(path.c_str(), kPrivateDirMode) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    auto parent = parent_path(path);
    if (parent && *parent != path) {
      int perr = make_dirs(*parent);
      if (perr != 0) return perr;
      if (::mkdir(path.c_str(), kPrivateDirMode) == 0) return 0;
      err = errno;
    }
  }
  struct stat st {};
  // A folder made by someone else in the meantime counts as success, whatever mkdir reported. err
  // was saved earlier because stat may overwrite errno.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

Outcome<Done> create_private_dir(const std::string& path) {
  if (int err = make_dirs(path); err != 0)
    return store_io_error("cannot create " + path + ": " + os_error_text(err));
  // mkdir does not touch the mode of an existing folder, so the mode is set again here. Only the
  // last folder is changed, not its parents.
  if (::chmod(path.c_str(), kPrivateDirMode) != 0) {
    return store_io_error("cannot secure " + path + ": " + os_error_text(errno));
  }
  return Done{};
}

Outcome<Done> ensure_gitignore(const std::string& folder, std::atomic<std::uint64_t>& counter) {
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    // Nothing to mark yet: the folder is made the way every atomic write makes its parent.
    if (auto made = create_private_dir(folder); !made) return made.error();
    dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return store_io_error("cannot create " + folder + ": " + os_error_text(errno));
  }
  auto out = ensure_gitignore_at(dirfd, folder, counter);
  ::close(dirfd);
  return out;
}

Outcome<Done> ensure_gitignore_at(int dirfd, const std::string& folder, std::atomic<std::uint64_t>& counter) {
  constexpr const char* kMarker = ".gitignore";
  struct stat st {};
  // Without following links, even a dangling link named .gitignore counts as present and is left
  // alone.
  if (::fstatat(dirfd, kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0) return Done{};
  if (errno != ENOENT) {
    return store_io_error("cannot stat " + join_path(folder, kMarker) + ": " + os_error_text(errno));
  }
  return atomic_write_file_at(dirfd, folder, kMarker, kGitignoreContent, counter);
}

std::atomic<std::uint64_t>& session_temp_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Target meta.json with pid 42 and counter 7 gives .meta.json.42.7.tmp. The pid lets a later write
// recognise leftovers of a process that is gone.
std::string temp_file_name(std::string_view target, long pid, std::uint64_t counter) {
  std::string name = file_name(target);
  if (name.empty() || !quor::text::is_valid_utf8(name)) name = "entry";
  return "." + name + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
}

}  // namespace quor::session_store
