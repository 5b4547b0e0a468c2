#pragma once
// Session files inside a workspace: argument checks, the containment walk, and the bodies of write,
// read, delete and list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/session_store/session_index.hpp"
#include "quor/session_store/store_roots.hpp"

namespace quor::session_store {

inline constexpr std::uint64_t MAX_TRANSCRIPT_BYTES = 8388608;
inline constexpr std::uint64_t MAX_META_BYTES = 16384;
inline constexpr std::size_t MAX_SESSION_ID_BYTES = 128;
inline constexpr std::string_view kSessionsDirName = "sessions";
inline constexpr std::string_view kTranscriptFileName = "transcript.json";
inline constexpr std::string_view kMetaFileName = "meta.json";
inline constexpr std::string_view kLayoutText =
    "<workspace>/.quorbench/sessions/<id>/{transcript.json,meta.json} + <root>/.quorbench/sessions-index.json";

// The workspace resolved to its canonical folder; `invalid_workspace` otherwise.
Outcome<std::string> validate_workspace(const std::string& text);

// `invalid_id` unless the id is 1..128 bytes of [A-Za-z0-9._-] and not "." or "..".
Outcome<Done> check_session_id(const std::string& id);

// Joins `relative` (components separated by "/") onto the canonical workspace, refusing with
// `path_escape` when an existing component or any link on the way resolves outside it, and when any of
// the store's folders on the way (every component, or all but the last when `last_is_file`) is a link.
Outcome<std::string> ensure_inside_workspace(const std::string& workspace, const std::string& relative,
                                             bool last_is_file = false);

// The text stored as meta.json: a string as given, an object compactly with keys in byte order.
// `duplicates` are member names repeated directly inside the object, which make it ambiguous.
Outcome<std::string> meta_argument_text(const Json& meta, const std::vector<std::string>& duplicates = {});

struct WriteOutcome {
  std::uint64_t bytes = 0;
  std::size_t index_entries = 0;
};

// Writes of one session are serialised inside the process, and transcript and meta are both staged
// before either is renamed into place, so the pair on disk always belongs to one write.
Outcome<WriteOutcome> write_session(const std::string& index_root, const std::string& workspace, const std::string& id,
                                    const std::string& transcript, const std::string& meta_text);

// The transcript text unchanged, or nothing when the session has no transcript.
Outcome<std::optional<std::string>> read_transcript(const std::string& workspace, const std::string& id);

// True when a folder or an index entry was removed.
Outcome<bool> delete_session(const std::string& index_root, const std::string& workspace, const std::string& id);

struct ScanOutcome {
  std::vector<SessionIndexEntry> entries;
  std::size_t skipped = 0;
};

// Lists the sessions in one workspace from their meta files; unreadable ones are only counted.
Outcome<ScanOutcome> scan_workspace_sessions(const std::string& workspace);

}  // namespace quor::session_store
