/*
 * Keeps each session as a transcript and a meta file in a private folder below a workspace, and
 * updates a shared index to match. Reading, writing and deleting first resolve the workspace to
 * its canonical path, check the id and take a lock on that one session folder; a walk down the
 * path then rejects components that lead outside. Writing and deleting finish with the files
 * before they take the index lock, and both must keep that order, or two threads could wait for
 * each other. The scan builds its entries straight from the meta files on disk, without the index
 * or these locks.
 */
#include "quor/session_store/session_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "quor/json_parse.hpp"
#include "quor/session_store/fs.hpp"
#include "quor/session_store/json_shape.hpp"
#include "quor/text.hpp"

namespace quor::session_store {
namespace {

StoreError linked_folder(const std::string& path) {
  return StoreError{"path_escape", path + " is a symbolic link; the store does not follow links for its folders"};
}

// Opens (creating it with 0700 when missing) the folder `name` inside `parent`, never through a link, and
// sets its mode to 0700 when it differs. `path` is its path, for messages.
Outcome<int> open_private_dir_at(int parent, const char* name, const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_DIRECTORY makes it
  // fail on anything else that is not a folder.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, kFlags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is accepted because another process may create the folder between the failed open and
    // this call. The second open then decides whether what now holds the name is usable.
    if (::mkdirat(parent, name, kPrivateDirMode) != 0 && errno != EEXIST) {
      return store_io_error("cannot create " + path + ": " + os_error_text(errno));
    }
    fd = ::openat(parent, name, kFlags);
  }
  if (fd < 0) {
    // The cause is saved first, since the fstatat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // The open reports a link only as a general failure, so the entry itself is examined to give
    // the caller path_escape instead of an I/O error.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return linked_folder(path);
    if (err == ENOTDIR) err = EEXIST;  // something that is not a folder holds the name
    return store_io_error("cannot create " + path + ": " + os_error_text(err));
  }
  struct stat st {};
  // The mask covers the setuid, setgid and sticky bits too, so 0755 and 01700 both count as
  // different from 0700. Folders that existed before, or that the umask stripped of bits at
  // creation, are corrected here.
  if (::fstat(fd, &st) != 0 || (st.st_mode & 07777) != kPrivateDirMode) {
    if (::fchmod(fd, kPrivateDirMode) != 0) {
      int err = errno;
      ::close(fd);
      return store_io_error("cannot secure " + path + ": " + os_error_text(err));
    }
  }
  // The caller owns the descriptor from here on and has to close it; write_session hands it to a
  // FolderFd at once.
  return fd;
}

// A folder descriptor closed with its scope.
struct FolderFd {
  int fd = -1;
  FolderFd() = default;
  explicit FolderFd(int f) : fd(f) {}
  // A copy would close the same descriptor number twice, the second time perhaps after another
  // thread had been given that number.
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Splits on '/' and drops empty parts, so "a//b/" gives "a" and "b". The views point into the
// argument's characters, which must outlive the result.
std::vector<std::string_view> components(std::string_view relative) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound is inclusive, yet nothing is read past the end. For "a/" the second round starts at
  // 2, finds no slash, sets end to 2, adds nothing and moves start to 3, which ends the loop.
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) out.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Resolves links, "." and ".." through the file system, so the path has to exist. err is written
// only on failure.
std::optional<std::string> canonical(const std::string& path, int& err) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Component-wise prefix: /w/ws2 is not inside /w/ws.
bool is_within(const std::string& path, const std::string& root) {
  // The root directory needs its own case because its name already ends in the separator. For "/a"
  // the general test would look at path[1], find 'a' instead of '/', and answer no.
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// One mutex per session folder, alive while someone holds or waits for it.
class SessionLocks {
 public:
  // Holds the lock of one key for its lifetime. The slot's user count includes waiting threads as
  // well as the holder, and the last one to leave removes the slot, so the map does not grow with
  // the sessions ever touched.
  class Guard {
   public:
    Guard(SessionLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::mutex* m = nullptr;
      {
        std::lock_guard g(owner_.mutex_);
        auto& slot = owner_.locks_[key_];
        if (!slot.mutex) slot.mutex = std::make_unique<std::mutex>();
        // Counted before waiting, under the map's mutex. Otherwise the current holder could see
        // zero users on leaving and destroy the mutex this thread is about to lock.
        ++slot.users;
        m = slot.mutex.get();
      }
      // Waits with the map's mutex already released; holding it here would stall guards for
      // unrelated sessions as well.
      m->lock();
      held_ = m;
    }
    ~Guard() {
      // The mutex must be unlocked before the count drops, because erasing the slot destroys it,
      // and destroying a locked mutex is undefined behaviour.
      held_->unlock();
      std::lock_guard g(owner_.mutex_);
      auto it = owner_.locks_.find(key_);
      if (--it->second.users == 0) owner_.locks_.erase(it);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SessionLocks& owner_;
    std::string key_;
    std::mutex* held_ = nullptr;
  };

 private:
  struct Slot {
    std::unique_ptr<std::mutex> mutex;
    int users = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Slot> locks_;
};

// One instance serves the whole process. It orders threads of this process only; other processes
// working on the same folder are not held back.
SessionLocks& session_locks() {
  static SessionLocks locks;
  return locks;
}

std::string session_relative(const std::string& id) {
  return std::string(kStoreDirName) + "/" + std::string(kSessionsDirName) + "/" + id;
}

// Validity is tested first because is_object only reflects the first character that is not
// whitespace: a broken text such as "{oops" still has it set.
std::optional<StoreError> check_transcript_json(const std::string& transcript) {
  JsonShape shape = check_json_shape(transcript);
  if (!shape.valid) return StoreError{"invalid_json", "transcript is not valid JSON: " + shape.error};
  if (!shape.is_object) return StoreError{"invalid_json", "transcript must be a JSON object"};
  return std::nullopt;
}

// Rebuilds the value with object members inserted in byte order at every depth, while arrays keep
// their order. For example {"b":1,"Z":2} comes out as {"Z":2,"b":1}, since capitals sort before
// small letters.
Json sorted_keys(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());  // std::string compares as unsigned bytes
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_keys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  return v;
}

// Removes the entry `name` of `dirfd` and, for a folder, everything in it, never following a link.
int remove_tree_at(int dirfd, const char* name) {
  // The result is 0 or an errno value. An entry that is already gone counts as removed, so a
  // parallel removal is not an error.
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  // If the folder is replaced by a link after the check above, O_NOFOLLOW makes this open fail
  // rather than list the link's target.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns fd and closedir releases it. On failure fd is still ours and is
  // closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  while (err == 0) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because the recursive call may have left a value behind.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    err = remove_tree_at(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  // After an error the folder itself stays, along with whatever had not been reached; entries
  // removed so far are not brought back.
  if (err != 0) return err;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// The current meta.json bytes, kept to put back if the transcript cannot follow the new meta.
std::optional<std::string> previous_meta(int session_fd, const std::string& folder) {
  // O_NONBLOCK keeps the open from hanging if a named pipe holds the name and nobody is writing to
  // it.
  int fd = ::openat(session_fd, std::string(kMetaFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // The limit is four times what a write accepts, so a somewhat larger file put there by other
  // means can still be restored.
  auto read = read_limited_fd(fd, join_path(folder, kMetaFileName), MAX_META_BYTES * 4);
  if (!read || read.value().too_large) return std::nullopt;
  return std::move(read.value().bytes);
}

}  // namespace

// Returns the canonical path, which the later prefix checks and lock keys depend on. Two spellings
// of one folder, such as "/w" and "/w/", therefore give the same text.
Outcome<std::string> validate_workspace(const std::string& text) {
  if (text.empty() || quor::text::trim(text).empty() || text[0] != '/') {
    return StoreError{"invalid_workspace", "workspace must be an absolute directory path, got " + quote_text(text)};
  }
  // Must come before realpath, which takes a C string: "/w" followed by a NUL and "x" would be cut
  // short and resolve as "/w".
  if (text.find('\0') != std::string::npos) {
    return StoreError{"invalid_workspace",
                      "workspace " + quor::text::shown_head(text) + " is not an existing directory: the path contains a NUL byte"};
  }
  int err = 0;
  auto resolved = canonical(text, err);
  if (!resolved) {
    return StoreError{"invalid_workspace",
                      "workspace " + quor::text::shown_head(text) + " is not an existing directory: " + os_error_text(err)};
  }
  // realpath also succeeds for files, so the type needs a separate test.
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return StoreError{"invalid_workspace", "workspace " + *resolved + " is not a directory"};
  }
  return *resolved;
}

// An accepted id is a single path component: '/' is not in the allowed set, and "." and ".." are
// ruled out by name. The ranges are spelled out so that the locale has no influence.
Outcome<Done> check_session_id(const std::string& id) {
  bool ok = !id.empty() && id.size() <= MAX_SESSION_ID_BYTES && id != "." && id != "..";
  for (char c : id) {
    if (!ok) break;
    ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  }
  if (!ok) return StoreError{"invalid_id", R"(id must match ^[A-Za-z0-9._-]{1,128}$ and must not be "." or "..")"};
  return Done{};
}

// Walks `relative` one component at a time and returns the joined path. For "/w" and "a/b" it
// looks at "/w/a" and then "/w/a/b". The workspace must already be canonical, because resolved
// paths are compared with it as text. Components that do not exist yet are accepted, so a caller
// can check a path before creating it.
Outcome<std::string> ensure_inside_workspace(const std::string& workspace, const std::string& relative,
                                             bool last_is_file) {
  auto parts = components(relative);
  std::string current = workspace;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    current = join_path(current, parts[i]);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // nothing further down exists either
      return store_io_error("cannot stat " + current + ": " + os_error_text(errno));
    }
    // The parents have been checked by now, so a last component that is not a link lies inside
    // too. Its type is left to the caller.
    if (last && !S_ISLNK(st.st_mode)) continue;
    int err = 0;
    // A link whose target is missing fails here, so it is an error and not treated as an absent
    // entry.
    auto resolved = canonical(current, err);
    if (!resolved) return store_io_error("cannot resolve " + current + ": " + os_error_text(err));
    if (!is_within(*resolved, workspace)) {
      return StoreError{"path_escape", current + " resolves outside the workspace " + workspace};
    }
    // The store's own folders are never links, not even to a folder inside the workspace: a link there
    // would have the store set modes and write its marker wherever it points.
    if (S_ISLNK(st.st_mode) && (!last || !last_is_file)) return linked_folder(current);
    if (!last) {
      struct stat target {};
      if (::stat(current.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
        return store_io_error(current + " is not a directory");
      }
    }
  }
  // This is the joined path, not the resolved one; a permitted link in the last place is still a
  // link in the result.
  return current;
}

// Turns the meta argument into the text that write_session takes. A string passes through
// unchanged and is parsed there, while an object is written with sorted keys, so equal objects
// give equal bytes whatever their member order. `duplicates` is consulted only for an object.
Outcome<std::string> meta_argument_text(const Json& meta, const std::vector<std::string>& duplicates) {
  if (meta.is_string()) return meta.get<std::string>();
  if (!meta.is_object())
    return StoreError{"invalid_json", "meta must be a JSON object or a JSON string containing one"};
  if (!duplicates.empty())
    return StoreError{"invalid_json", "meta repeats the member " + quote_text(duplicates.front())};
  try {
    return sorted_keys(meta).dump();
  } catch (const Json::exception& e) {
    return StoreError{"invalid_json", std::string("meta cannot be serialised: ") + e.what()};
  }
}

// Works in three stages: check all input, replace the two files under the session lock, then
// update the index under the index lock. Nothing on disk is touched until the input has passed.
Outcome<WriteOutcome> write_session(const std::string& index_root, const std::string& workspace_text,
                                    const std::string& id, const std::string& transcript,
                                    const std::string& meta_text) {
  auto workspace = validate_workspace(workspace_text);
  if (!workspace) return workspace.error();
  if (auto checked = check_session_id(id); !checked) return checked.error();
  // The size limits are applied before any parsing, so oversized input costs only a comparison.
  if (transcript.size() > MAX_TRANSCRIPT_BYTES) {
    return StoreError{"payload_too_large", "transcript is " + std::to_string(transcript.size()) +
                                               " bytes; the limit is " + std::to_string(MAX_TRANSCRIPT_BYTES)};
  }
  if (meta_text.size() > MAX_META_BYTES) {
    return StoreError{"payload_too_large", "meta is " + std::to_string(meta_text.size()) + " bytes; the limit is " +
                                               std::to_string(MAX_META_BYTES)};
  }
  // The transcript is only checked and then stored byte for byte. The meta is parsed into a value,
  // because its members feed the index entry.
  if (auto bad = check_transcript_json(transcript)) return *bad;
  ParsedJson meta = parse_strict_json(meta_text);
  if (!meta.ok) return StoreError{"invalid_json", "meta is not valid JSON: " + meta.error};
  if (!meta.value.is_object()) return StoreError{"invalid_json", "meta must be a JSON object"};
  if (auto repeated = duplicates_at(meta.duplicates, ""); !repeated.empty()) {
    return StoreError{"invalid_json", "meta repeats the member " + quote_text(repeated.front())};
  }
  auto meta_id = meta.value.find("id");
  if (meta_id == meta.value.end() || !meta_id->is_string() || meta_id->get_ref<const std::string&>().empty()) {
    return StoreError{"invalid_id", "meta.id must be a non-empty string"};
  }
  if (meta_id->get_ref<const std::string&>() != id) {
    return StoreError{"invalid_id", "meta.id must equal the id argument so the index cannot name another directory"};
  }
  // Since meta.id has just been found equal to id, the fallback passed here does not come into
  // play.
  SessionIndexEntry entry = entry_from_meta(meta.value, id);

  const std::string& ws = workspace.value();
  // The key starts with the canonical workspace, so callers who spell the workspace differently
  // still share one lock.
  SessionLocks::Guard session_guard(session_locks(), join_path(ws, session_relative(id)));
  // Run before any folder is created, so a path that leads outside is refused without leaving new
  // folders behind.
  auto folder = ensure_inside_workspace(ws, session_relative(id));
  if (!folder) return folder.error();
  // From the workspace down, each folder is opened relative to the one above it, so nothing swapped in
  // after the walk can take a write elsewhere.
  const std::string store_dir = join_path(ws, kStoreDirName);
  const std::string sessions_dir = join_path(store_dir, kSessionsDirName);
  FolderFd ws_fd(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (ws_fd.fd < 0) return store_io_error("cannot create " + store_dir + ": " + os_error_text(errno));
  auto store_fd = open_private_dir_at(ws_fd.fd, std::string(kStoreDirName).c_str(), store_dir);
  if (!store_fd) return store_fd.error();
  FolderFd store(store_fd.value());
  auto sessions_fd = open_private_dir_at(store.fd, std::string(kSessionsDirName).c_str(), sessions_dir);
  if (!sessions_fd) return sessions_fd.error();
  FolderFd sessions(sessions_fd.value());
  auto session_fd = open_private_dir_at(sessions.fd, id.c_str(), folder.value());
  if (!session_fd) return session_fd.error();
  FolderFd session(session_fd.value());
  if (auto marker = ensure_gitignore_at(store.fd, store_dir, session_temp_counter()); !marker) return marker.error();
  // Done under the session lock, before this call stages files of its own in the same folder.
  remove_stale_temp_files(session.fd);

  // Both files are complete on disk before either name changes; the meta goes first so that a
  // transcript is never newer than its meta, and it is put back if the transcript cannot follow.
  const std::string transcript_name(kTranscriptFileName), meta_name(kMetaFileName);
  // A failure while staging either file returns before a commit, so the previous transcript and
  // meta keep their names and contents.
  auto staged_transcript = stage_file_at(session.fd, folder.value(), transcript_name, transcript, session_temp_counter());
  if (!staged_transcript) return staged_transcript.error();
  auto staged_meta = stage_file_at(session.fd, folder.value(), meta_name, meta_text, session_temp_counter());
  if (!staged_meta) return staged_meta.error();
  // Has to be read before the commit below, which gives the name to the new meta.
  std::optional<std::string> old_meta = previous_meta(session.fd, folder.value());
  if (auto done = staged_meta.value().commit(/*flush_folder=*/false); !done) return done.error();
  // On failure the old meta is written back, or the new one is unlinked if none had been read.
  // That is a best effort: its own result is dropped and the caller gets the commit's error.
  if (auto done = staged_transcript.value().commit(); !done) {
    if (old_meta) {
      (void)atomic_write_file_at(session.fd, folder.value(), meta_name, *old_meta, session_temp_counter());
    } else {
      ::unlinkat(session.fd, meta_name.c_str(), 0);
    }
    return done.error();
  }

  // Both files are in place by now. An error from here on concerns the index alone and does not
  // undo them.
  std::lock_guard index_guard(session_index_lock());
  auto loaded = load_session_index(index_root);
  if (!loaded) return loaded.error();
  WriteOutcome out;
  out.bytes = transcript.size() + meta_text.size();
  const auto& entries = loaded.value().entries;
  // Writing is skipped only if an equal entry is present and loading changed nothing. An index
  // that was moved aside or cut to its cap still has to be saved.
  bool unchanged = !loaded.value().quarantined_to && loaded.value().pruned == 0 &&
                   std::find(entries.begin(), entries.end(), entry) != entries.end();
  if (unchanged) {
    out.index_entries = entries.size();
    return out;
  }
  auto updated = session_index_upsert(entries, std::move(entry));
  if (auto saved = save_session_index(index_root, updated.entries); !saved) return saved.error();
  // Counted after the cap has been applied. In a full index, a new entry older than all the others
  // is itself the one dropped.
  out.index_entries = updated.entries.size();
  return out;
}

// An empty optional means there is no transcript, which is distinct from an error. The session
// lock keeps the read from falling between the two commits of a write in this process.
Outcome<std::optional<std::string>> read_transcript(const std::string& workspace_text, const std::string& id) {
  auto workspace = validate_workspace(workspace_text);
  if (!workspace) return workspace.error();
  if (auto checked = check_session_id(id); !checked) return checked.error();
  const std::string& ws = workspace.value();
  SessionLocks::Guard session_guard(session_locks(), join_path(ws, session_relative(id)));
  // As a file, the transcript may be a link provided it resolves inside the workspace; the stat
  // below follows it.
  auto path = ensure_inside_workspace(ws, session_relative(id) + "/" + std::string(kTranscriptFileName),
                                     /*last_is_file=*/true);
  if (!path) return path.error();
  const std::string& p = path.value();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return store_io_error("cannot stat " + p + ": " + os_error_text(errno));
  }
  // Tested before opening, since a named pipe, for instance, could block the read.
  if (!S_ISREG(st.st_mode)) return store_io_error(p + " is not a regular file");
  auto too_large = [&](std::uint64_t size) {
    return StoreError{"payload_too_large", p + " is " + std::to_string(size) + " bytes; the limit is " +
                                               std::to_string(MAX_TRANSCRIPT_BYTES)};
  };
  if (static_cast<std::uint64_t>(st.st_size) > MAX_TRANSCRIPT_BYTES) return too_large(st.st_size);
  // The cap is enforced again while reading, because the file may have grown since its size was
  // taken.
  auto read = read_limited(p, MAX_TRANSCRIPT_BYTES);
  if (!read) return read.error();
  if (read.value().too_large) return too_large(*read.value().too_large);
  if (!quor::text::is_valid_utf8(read.value().bytes)) {
    return store_io_error("cannot read " + p + ": stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(read.value().bytes));
}

// Returns true if either the folder or an index entry was there. The files go first, so if saving
// the index fails, a second call finds no folder but still removes the entry.
Outcome<bool> delete_session(const std::string& index_root, const std::string& workspace_text, const std::string& id) {
  auto workspace = validate_workspace(workspace_text);
  if (!workspace) return workspace.error();
  if (auto checked = check_session_id(id); !checked) return checked.error();
  const std::string& ws = workspace.value();
  SessionLocks::Guard session_guard(session_locks(), join_path(ws, session_relative(id)));
  auto path = ensure_inside_workspace(ws, session_relative(id));
  if (!path) return path.error();
  const std::string& p = path.value();

  bool existed = false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    existed = true;
    // Removal goes through the parent folder's descriptor so no link is ever followed.
    auto parent = parent_path(p);
    int dirfd = parent ? ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    int err = dirfd < 0 ? errno : remove_tree_at(dirfd, id.c_str());
    if (dirfd >= 0) ::close(dirfd);
    if (err != 0) return store_io_error("cannot remove " + p + ": " + os_error_text(err));
  } else if (errno != ENOENT) {
    return store_io_error("cannot stat " + p + ": " + os_error_text(errno));
  }

  std::lock_guard index_guard(session_index_lock());
  auto loaded = load_session_index(index_root);
  if (!loaded) return loaded.error();
  auto& entries = loaded.value().entries;
  auto before = entries.size();
  // Entries are matched by id alone; the workspace plays no part in the comparison.
  std::erase_if(entries, [&](const SessionIndexEntry& e) { return e.id == id; });
  bool removed_entry = entries.size() != before;
  if (removed_entry) {
    sort_entries_newest_first(entries);
    if (auto saved = save_session_index(index_root, entries); !saved) return saved.error();
  }
  return existed || removed_entry;
}

// Lists what is on disk without reading or changing the index. Entries that cannot be used are
// counted in `skipped` instead of failing the whole scan.
Outcome<ScanOutcome> scan_workspace_sessions(const std::string& workspace_text) {
  auto workspace = validate_workspace(workspace_text);
  if (!workspace) return workspace.error();
  const std::string& ws = workspace.value();
  const std::string relative = std::string(kStoreDirName) + "/" + std::string(kSessionsDirName);
  auto folder = ensure_inside_workspace(ws, relative);
  if (!folder) return folder.error();

  ScanOutcome out;
  DIR* dir = ::opendir(folder.value().c_str());
  if (dir == nullptr) {
    // A workspace without a sessions folder has no sessions, so the result is empty and not an
    // error.
    if (errno == ENOENT) return out;
    return store_io_error("cannot read directory " + folder.value() + ": " + os_error_text(errno));
  }
  while (true) {
    // Cleared each round because calls further down the loop can set errno, which would make the
    // normal end of the listing look like a failure.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) ++out.skipped;  // the listing cannot go on past a failed read
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up. The link itself is examined,
    // which means a link to a folder is skipped here just as it is when the type is known.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      ++out.skipped;
      continue;
    }
    // A meta.json that is a link must stay inside the workspace like every other path read here.
    auto meta_path = ensure_inside_workspace(ws, relative + "/" + name + "/" + std::string(kMetaFileName),
                                             /*last_is_file=*/true);
    struct stat st {};
    if (!meta_path || ::stat(meta_path.value().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > MAX_META_BYTES) {
      ++out.skipped;
      continue;
    }
    auto read = read_limited(meta_path.value(), MAX_META_BYTES);
    if (!read || read.value().too_large || !quor::text::is_valid_utf8(read.value().bytes)) {
      ++out.skipped;
      continue;
    }
    ParsedJson meta = parse_strict_json(read.value().bytes);
    if (!meta.ok || !meta.value.is_object()) {
      ++out.skipped;
      continue;
    }
    // The id in the meta wins over the folder's name, which is used only when the meta has none.
    // File names are arbitrary bytes, hence the conversion to valid UTF-8.
    out.entries.push_back(entry_from_meta(meta.value, utf8_lossy(name)));
  }
  ::closedir(dir);
  sort_entries_newest_first(out.entries);
  return out;
}

}  // namespace quor::session_store
