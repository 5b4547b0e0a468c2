#pragma once
// The seven session commands as plain blocking bodies of decoded arguments. The dispatcher runs each
// on the blocking pool and replies with the value or the error object.

#include <string>
#include <string_view>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/session_store/store_roots.hpp"

namespace quor::session_store {

inline constexpr std::string_view kSessionTaskFailedPrefix = "session store task failed: ";

// What the dispatcher answers when the blocking job itself failed (threw or was cancelled).
quor::CommandError session_task_failed(std::string_view error);

// {"available","home","layout","gitignore"}; creates nothing.
Outcome<Json> session_store_info(const StoreRoots& roots);
// {"sessions":[entry…],"skipped":n}; needs no home folder.
Outcome<Json> session_store_list(const std::string& workspace);
// The transcript as a JSON string, or null when the session has none; needs no home folder.
Outcome<Json> session_store_read(const std::string& workspace, const std::string& id);
// {"entries":[entry…],"pruned":n}
Outcome<Json> session_store_index(const StoreRoots& roots);
// {"bytes":n,"indexEntries":n}. `meta` is an object or a string holding one; `meta_duplicates` are the
// member names repeated directly inside an object `meta` (duplicates_at(parsed.duplicates, "/meta")).
Outcome<Json> session_store_write(const StoreRoots& roots, const std::string& workspace, const std::string& id,
                                  const std::string& transcript, const Json& meta,
                                  const std::vector<std::string>& meta_duplicates = {});
// {"deleted":bool}
Outcome<Json> session_store_delete(const StoreRoots& roots, const std::string& workspace, const std::string& id);
// {"matches":[entry…]}
Outcome<Json> session_store_search(const StoreRoots& roots, const std::string& query);

}  // namespace quor::session_store
