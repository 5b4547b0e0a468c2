/*
 * Runs the session commands by calling the path, index and session-file functions and shaping what
 * they return as JSON. Each public function calls its _body function, which returns the first
 * error it meets or else builds the reply object. The result then passes through shown, so a body
 * can hand on error text from below without converting it. No state is kept here between calls.
 */
#include "quor/session_store/commands.hpp"

#include <sys/stat.h>

#include "quor/session_store/fs.hpp"
#include "quor/session_store/session_files.hpp"
#include "quor/session_store/session_index.hpp"

namespace quor::session_store {

// This error does not go through shown, so it converts its own text; the conversion runs over the
// joined string, prefix included.
quor::CommandError session_task_failed(std::string_view error) {
  return quor::CommandError{"store_io", utf8_lossy(std::string(kSessionTaskFailedPrefix) + std::string(error))};
}

namespace {

// stat follows links, so a link to a folder counts as a folder. Every stat failure, a refused
// permission included, gives false.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Outcome<Json> session_store_info_body(const StoreRoots& roots) {
  auto root = resolve_index_root(roots);
  if (!root) return root.error();
  const std::string& home = root.value();
  const std::string store = join_path(home, kStoreDirName);
  struct stat st {};
  // A store folder that does not exist yet still counts as usable. The second stat is there to set
  // errno: a plain file under that name makes it succeed, and a permission error gives something
  // other than ENOENT, so both leave store_ok false.
  bool store_ok = is_dir(store) || (::stat(store.c_str(), &st) != 0 && errno == ENOENT);
  // st.st_mode is read only after stat succeeds. A folder named .gitignore is reported as
  // "missing".
  bool marker = ::stat(join_path(store, ".gitignore").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  Json out = Json::object();
  // The home check is needed as well: when home itself does not exist, stat on the store also
  // fails with ENOENT and store_ok is true.
  out["available"] = is_dir(home) && store_ok;
  // shown converts error messages only, so a path in a successful reply has to be made valid text
  // here.
  out["home"] = utf8_lossy(home);
  out["layout"] = kLayoutText;
  out["gitignore"] = marker ? "present" : "missing";
  return out;
}

Outcome<Json> session_store_list_body(const std::string& workspace) {
  auto scanned = scan_workspace_sessions(workspace);
  if (!scanned) return scanned.error();
  Json out = Json::object();
  out["sessions"] = entries_to_json(scanned.value().entries);
  // Skipped sessions do not fail the command; the reply carries their number beside the entries
  // that could be read.
  out["skipped"] = scanned.value().skipped;
  return out;
}

Outcome<Json> session_store_read_body(const std::string& workspace, const std::string& id) {
  auto read = read_transcript(workspace, id);
  if (!read) return read.error();
  // There are two levels to test: the outer one is a failed read, the inner one a session without
  // a transcript, which is a success with null. A transcript that is present goes out as one JSON
  // string and is not parsed.
  if (!read.value()) return Json(nullptr);
  return Json(std::move(*read.value()));
}

Outcome<Json> session_store_index_body(const StoreRoots& roots) {
  auto root = resolve_index_root(roots);
  if (!root) return root.error();
  auto index = read_session_index(root.value());
  if (!index) return index.error();
  Json out = Json::object();
  out["entries"] = entries_to_json(index.value().entries);
  out["pruned"] = index.value().pruned;
  return out;
}

Outcome<Json> session_store_write_body(const StoreRoots& roots, const std::string& workspace, const std::string& id,
                                       const std::string& transcript, const Json& meta,
                                       const std::vector<std::string>& meta_duplicates) {
  // The meta argument is checked before the root is resolved and before write_session runs, so a
  // bad meta is reported first, even when home is also unknown, and leaves the disk untouched.
  auto meta_text = meta_argument_text(meta, meta_duplicates);
  if (!meta_text) return meta_text.error();
  auto root = resolve_index_root(roots);
  if (!root) return root.error();
  auto written = write_session(root.value(), workspace, id, transcript, meta_text.value());
  if (!written) return written.error();
  Json out = Json::object();
  out["bytes"] = written.value().bytes;
  out["indexEntries"] = written.value().index_entries;
  return out;
}

Outcome<Json> session_store_delete_body(const StoreRoots& roots, const std::string& workspace, const std::string& id) {
  auto root = resolve_index_root(roots);
  if (!root) return root.error();
  auto deleted = delete_session(root.value(), workspace, id);
  if (!deleted) return deleted.error();
  Json out = Json::object();
  // Finding nothing to remove is a success with false, not an error.
  out["deleted"] = deleted.value();
  return out;
}

Outcome<Json> session_store_search_body(const StoreRoots& roots, const std::string& query) {
  auto root = resolve_index_root(roots);
  if (!root) return root.error();
  auto matches = search_session_index(root.value(), query);
  if (!matches) return matches.error();
  Json out = Json::object();
  out["matches"] = entries_to_json(matches.value());
  return out;
}

// Paths in messages may hold bytes that are not UTF-8 (a link's target, HOME); the reply must be text.
Outcome<Json> shown(Outcome<Json> result) {
  // Only the message changes; the error code and successful values pass through as they are.
  if (!result) result.error().message = utf8_lossy(result.error().message);
  return result;
}

}  // namespace

Outcome<Json> session_store_info(const StoreRoots& roots) { return shown(session_store_info_body(roots)); }

Outcome<Json> session_store_list(const std::string& workspace) { return shown(session_store_list_body(workspace)); }

Outcome<Json> session_store_read(const std::string& workspace, const std::string& id) {
  return shown(session_store_read_body(workspace, id));
}

Outcome<Json> session_store_index(const StoreRoots& roots) { return shown(session_store_index_body(roots)); }

Outcome<Json> session_store_write(const StoreRoots& roots, const std::string& workspace, const std::string& id,
                                  const std::string& transcript, const Json& meta,
                                  const std::vector<std::string>& meta_duplicates) {
  return shown(session_store_write_body(roots, workspace, id, transcript, meta, meta_duplicates));
}

Outcome<Json> session_store_delete(const StoreRoots& roots, const std::string& workspace, const std::string& id) {
  return shown(session_store_delete_body(roots, workspace, id));
}

Outcome<Json> session_store_search(const StoreRoots& roots, const std::string& query) {
  return shown(session_store_search_body(roots, query));
}

}  // namespace quor::session_store
