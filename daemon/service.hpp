#pragma once
// What the tool, job, goal and journal endpoints share: JSON answers, reading of body and query values, the
// daemon token rule and the workspace a request names.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "quor/digest.hpp"
#include "workspace.hpp"

namespace quord {

using Json = nlohmann::ordered_json;

// An answer with `j` as its body; text that is not UTF-8 (command output, file names) becomes U+FFFD.
Response json_answer(int status, const Json& j);
// A refusal as the page's tool clients read it: `error`, `code` and `isError`.
Response tool_error(int status, std::string_view code, std::string_view message);
// The refusal of a proposal when every approval slot is taken (429 APPROVALS_FULL).
Response approvals_full();

// The refusal of an argument that cannot be used (400 INVALID_ARGUMENT).
Response invalid(std::string_view message);

// The value of one query parameter, percent-decoded ('+' is a blank); nullopt when absent or malformed.
std::optional<std::string> query_param(const std::string& query, std::string_view name);

// The deepest nesting and the longest text the daemon reads as JSON, whatever its source: a request body, an
// answer of a web or MCP server, a market or catalog file, its own stores.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;
inline constexpr std::size_t MAX_JSON_BYTES = 32 * 1024 * 1024;

// The one way the daemon reads JSON: a discarded value for text that is not JSON, is nested deeper than
// MAX_JSON_DEPTH or is longer than `max_bytes`, with the reason in `why` when given.
Json parse_json_text(std::string_view text, std::string* why = nullptr, std::size_t max_bytes = MAX_JSON_BYTES);
// Whether `text` opens more than MAX_JSON_DEPTH arrays and objects inside one another (counted outside strings,
// in one pass).
bool nested_too_deeply(std::string_view text);
inline constexpr const char* JSON_TOO_DEEP_TEXT = "JSON nested deeper than 512 levels";

// The body as a JSON object (an empty body is {}); nullopt when it is anything else.
std::optional<Json> body_object(const Request& req);

// A text member of an object: absent or null reads as empty, anything but a text is nullopt.
std::optional<std::string> text_member(const Json& object, const char* name);

// A text value from the body, else from the query.
std::optional<std::string> text_param(const Request& req, const Json& body, std::string_view name);

bool same_secret(const std::string& a, const std::string& b);

// The refusal of an administrator call whose X-Admin-Key is missing or not `admin_key` (compared in constant
// time), or nothing; a daemon started without a key lets nobody in.
std::optional<Response> admin_refusal(const Request& req, const std::string& admin_key);

// The 401/403 refusal of a request without the right token, or nothing.
std::optional<Response> token_refusal(const Request& req, const std::string& token);

// The workspace a tool request names (body, else query), else the daemon's own; opened, or the refusal.
struct OpenedWorkspace {
  Workspace ws;
  std::optional<Response> refusal;
};
OpenedWorkspace request_workspace(const Request& req, const Json& body, const std::string& fallback);

// The refusal for a path that cannot be used, in the tool's own words ("[read_file] a.txt: …").
Response path_refusal(std::string_view tool, std::string_view path, const PathFailure& f);

// Whether the client on a request's `peer_fd` has closed its side; -1 is never gone.
bool peer_gone(int fd);

// `wait=true` and `timeout_ms` (30000 when absent, at most 120000) of a read that may wait for a job or a
// terminal; the refusal of a time that is not a number from 1 on.
std::optional<Response> wait_params(const Request& req, bool& wait, int& timeout_ms);

// The byte `offset` of an output read (0 when absent); the refusal of anything but a number from 0 on.
std::optional<Response> offset_param(const Request& req, std::size_t& offset);

// The length of `s` without a UTF-8 sequence cut at its end, so output read by byte offset never splits a
// character between two reads.
std::size_t whole_utf8_prefix(std::string_view s);

// The whole file at `path`; nullopt when it cannot be opened.
std::optional<std::string> file_text(const std::string& path);

// Writes `text` to `path` (mode 0600, its folder made when missing) through a temporary file that is synced
// and renamed over it, so a crash leaves the old file or the new one, never half of one.
bool write_atomically(const std::string& path, const std::string& text);

// Renames a store file that could not be read to "<path>.unreadable-<ms>", so the next save does not
// overwrite what it held.
void keep_aside(const std::string& path);

// An id the daemon made (letters, digits, "-" and "_", 1 to `max_chars` long), safe in a path or a file name.
bool is_plain_id(std::string_view id, std::size_t max_chars);

// Standard base64 (RFC 4648), line breaks allowed; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

using quor::sha256_hex;

// One plain path segment (letters, digits, ".", "_" and "-", 1 to `max_chars` long, not starting with "."), so
// never "." or "..", never a hidden name and never a path.
bool is_plain_name(std::string_view name, std::size_t max_chars);

// A 16-byte random identifier in hex.
std::string random_id();

// ISO 8601 UTC time with milliseconds of a wall-clock millisecond count.
std::string iso_time(long long epoch_ms);
// Milliseconds since the Unix epoch by the wall clock.
long long now_ms();

// Sends all of `data` on a socket, again after a signal; a peer that went away ends it with false rather
// than a SIGPIPE.
bool send_all(int fd, std::string_view data);

}  // namespace quord
