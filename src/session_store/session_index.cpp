/*
 * Loads, normalises, searches and saves the JSON index that lists sessions newest first. Loading
 * moves a file it cannot interpret aside and goes on with an empty index, whereas failures of the
 * file system itself are returned as errors. Entries from disk and from an upsert pass through one
 * normalising step that sorts, removes repeated ids and applies the cap. Loading and saving take
 * no lock themselves: a caller holds session_index_lock() across both, or one of two simultaneous
 * updates could be lost.
 */
#include "quor/session_store/session_index.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "quor/clock.hpp"
#include "quor/session_store/fs.hpp"
#include "quor/session_store/json_shape.hpp"
#include "quor/text.hpp"

namespace quor::session_store {
namespace {

// A negative integer gives no value, just like a value of another type.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;  // fractions and exponents (5.0, 1e0) are floats, not integers
}

// A missing member and one of the wrong type both give an empty string, so a malformed field does
// not reject the entry.
std::string text_member(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Integers are taken as milliseconds since the epoch and formatted as text. A string that is not
// blank is kept exactly as it is, and anything else, such as a negative number or null, gives an
// empty string.
std::string timestamp_member(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end()) return {};
  if (auto ms = non_negative_integer(*it)) return format_epoch_ms_utc(*ms);
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (!quor::text::trim(s).empty()) return s;
  }
  return {};
}

std::uint32_t count_member(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end()) return 0;
  auto v = non_negative_integer(*it);
  if (!v) return 0;
  // The cap is applied while the value is still 64 bits wide. Narrowing first would wrap, turning
  // 4294967301 into 5.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, MAX_ENTRY_COUNT));
}

// Stable newest-first order on the sort key of updatedAt; keys are computed once per entry.
void stable_sort_by_key(std::vector<SessionIndexEntry>& entries) {
  // Sorts pairs of key and position, then moves each entry once. Keys 10, 30, 10 at positions 0,
  // 1, 2 give the order 1, 0, 2.
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keyed.emplace_back(timestamp_sort_key(entries[i].updated_at), i);
  // Equal keys must keep their input order: session_index_upsert relies on it to rank a new entry
  // ahead of others with the same time.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SessionIndexEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keyed) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

LoadedSessionIndex empty_index() { return LoadedSessionIndex{}; }

}  // namespace

// entry_from_meta reads these same member names when the index is loaded, so a name changed here
// has to change there too.
Json entry_to_json(const SessionIndexEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["title"] = e.title;
  j["workspaceId"] = e.workspace_id;
  j["cwd"] = e.cwd;
  j["model"] = e.model;
  j["createdAt"] = e.created_at;
  j["updatedAt"] = e.updated_at;
  j["messageCount"] = e.message_count;
  j["trajectorySteps"] = e.trajectory_steps;
  j["planItems"] = e.plan_items;
  j["appVersion"] = e.app_version;
  return j;
}

Json entries_to_json(const std::vector<SessionIndexEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(entry_to_json(e));
  return out;
}

// Does not reject input: unusable members become empty or zero. A value that is not an object
// gives an entry with nothing but the fallback id.
SessionIndexEntry entry_from_meta(const Json& meta, const std::string& fallback_id) {
  SessionIndexEntry e;
  if (!meta.is_object()) {
    e.id = fallback_id;
    return e;
  }
  e.id = text_member(meta, "id");
  if (e.id.empty()) e.id = fallback_id;
  e.title = text_member(meta, "title");
  e.workspace_id = text_member(meta, "workspaceId");
  e.cwd = text_member(meta, "cwd");
  e.model = text_member(meta, "model");
  e.created_at = timestamp_member(meta, "createdAt");
  e.updated_at = timestamp_member(meta, "updatedAt");
  e.message_count = count_member(meta, "messageCount");
  e.trajectory_steps = count_member(meta, "trajectorySteps");
  e.plan_items = count_member(meta, "planItems");
  e.app_version = text_member(meta, "appVersion");
  return e;
}

std::string index_path(const std::string& index_root) {
  return join_path(join_path(index_root, kStoreDirName), kIndexFileName);
}

// Renames the file instead of deleting it, so its content can still be inspected. The result is an
// empty index with quarantined_to set, by which callers can tell it from an index that never
// existed.
Outcome<LoadedSessionIndex> quarantine_index(const std::string& path, const std::string& reason, std::uint64_t now_ms) {
  auto folder = parent_path(path);
  if (!folder) return store_io_error("the session index has no parent directory");
  std::string base = join_path(*folder, file_name(path) + ".corrupt-" + std::to_string(now_ms));
  std::string candidate = base;
  struct stat st {};
  // rename would replace an existing file, so a free name is looked for: after ".corrupt-1000"
  // come ".corrupt-1000-1", ".corrupt-1000-2" and so on.
  for (std::uint64_t n = 1; ::stat(candidate.c_str(), &st) == 0; ++n) candidate = base + "-" + std::to_string(n);
  // If the move fails, the caller gets an error and not an empty index, which a later save would
  // write over the file.
  if (::rename(path.c_str(), candidate.c_str()) != 0) {
    return store_io_error("cannot quarantine " + path + ": " + os_error_text(errno));
  }
  std::fprintf(stderr, "[quor] session index %s is unreadable (%s); moved to %s and starting from an empty index\n",
               path.c_str(), reason.c_str(), candidate.c_str());
  LoadedSessionIndex out;
  out.quarantined_to = candidate;
  return out;
}

Outcome<LoadedSessionIndex> load_session_index(const std::string& index_root) {
  const std::string path = index_path(index_root);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return empty_index();
    return store_io_error("cannot stat " + path + ": " + os_error_text(errno));
  }
  auto quarantine = [&](const std::string& reason) { return quarantine_index(path, reason, wall_clock_millis()); };
  if (!S_ISREG(st.st_mode)) return quarantine("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > MAX_INDEX_BYTES) {
    return quarantine("it is " + std::to_string(st.st_size) + " bytes; the cap is " + std::to_string(MAX_INDEX_BYTES));
  }
  auto read = read_limited(path, MAX_INDEX_BYTES);
  // A failed read says nothing about the content, so the file stays where it is.
  if (!read) return read.error();
  if (const auto grown = read.value().too_large) {  // grew after the size check
    return quarantine("it is " + std::to_string(*grown) + " bytes; the cap is " + std::to_string(MAX_INDEX_BYTES));
  }

  ParsedJson parsed = parse_strict_json(read.value().bytes);
  if (!parsed.ok) return quarantine("it is not valid JSON: " + parsed.error);
  const Json& doc = parsed.value;
  if (!doc.is_object()) return quarantine("the top level is not an object");
  auto version_it = doc.find("version");
  std::optional<std::uint64_t> version;
  if (version_it != doc.end()) version = non_negative_integer(*version_it);
  // A version given as the string "1" or as 1.0 ends up here too, because only integers are
  // accepted.
  if (!version) return quarantine("the version field is missing or not a number");
  if (*version != 1) return quarantine("it declares unsupported version " + std::to_string(*version));
  auto entries_it = doc.find("entries");
  if (entries_it == doc.end() || !entries_it->is_array()) {
    return quarantine("the entries field is missing or not an array");
  }

  std::vector<SessionIndexEntry> entries;
  entries.reserve(entries_it->size());
  for (const auto& element : *entries_it) {
    // Elements that are not objects are dropped and do not count as pruned. The empty fallback
    // leaves entries without an id recognisable, and normalising removes them.
    if (element.is_object()) entries.push_back(entry_from_meta(element, ""));
  }
  auto normalised = normalise_index_entries(std::move(entries));
  LoadedSessionIndex out;
  out.entries = std::move(normalised.entries);
  out.pruned = normalised.pruned;
  return out;
}

void sort_entries_newest_first(std::vector<SessionIndexEntry>& entries) { stable_sort_by_key(entries); }

// The order of the steps matters: sorting first means that the newest of several entries with one
// id survives, and that the cap cuts off the oldest.
NormalisedEntries normalise_index_entries(std::vector<SessionIndexEntry> entries) {
  stable_sort_by_key(entries);
  NormalisedEntries out;
  std::unordered_set<std::string> seen;
  for (auto& e : entries) {
    if (e.id.empty() || !seen.insert(e.id).second) continue;
    out.entries.push_back(std::move(e));
  }
  if (out.entries.size() > MAX_INDEX_ENTRIES) {
    // Counts only what the cap removes, not repeated or empty ids. With three entries too many,
    // pruned is 3 and the last three go.
    out.pruned = out.entries.size() - MAX_INDEX_ENTRIES;
    out.entries.resize(MAX_INDEX_ENTRIES);
  }
  return out;
}

NormalisedEntries session_index_upsert(const std::vector<SessionIndexEntry>& entries, SessionIndexEntry entry) {
  std::vector<SessionIndexEntry> list;
  list.reserve(entries.size() + 1);
  // Placed in front so that it wins a tie in time. `entry` has been moved from here on, which is
  // why its id is read through list.front().
  list.push_back(std::move(entry));
  for (const auto& e : entries) {
    // The old entry with this id goes whatever its time, so an update carrying an earlier
    // updatedAt still replaces it.
    if (e.id != list.front().id) list.push_back(e);
  }
  return normalise_index_entries(std::move(list));
}

Outcome<Done> save_session_index(const std::string& index_root, const std::vector<SessionIndexEntry>& entries) {
  const std::string folder = join_path(index_root, kStoreDirName);
  if (auto made = create_private_dir(folder); !made) return made;
  if (auto marker = ensure_gitignore(folder, session_temp_counter()); !marker) return marker;
  // A writer killed mid-write left its temporary file here; like a session folder's write, this one sweeps
  // those whose writer is gone.
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    remove_stale_temp_files(fd);
    ::close(fd);
  }
  std::string bytes;
  // The whole text is built in memory before the index file is touched, so a failure to serialise
  // leaves the existing file as it was.
  try {
    Json doc = Json::object();
    // Must stay equal to the version load_session_index accepts, or the next load would move the
    // file aside.
    doc["version"] = 1;
    doc["updatedAt"] = wall_clock_millis();
    doc["entries"] = entries_to_json(entries);
    bytes = doc.dump();
  } catch (const Json::exception& e) {
    return store_io_error(std::string("cannot serialise the session index: ") + e.what());
  }
  return atomic_write_file(join_path(folder, kIndexFileName), bytes, session_temp_counter());
}

// The mutex is not recursive. read_session_index and search_session_index take it themselves and
// must not be called while it is held.
std::mutex& session_index_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Loads under the caller's lock and writes back only what the cap dropped.
Outcome<LoadedSessionIndex> load_and_settle(const std::string& index_root) {
  auto loaded = load_session_index(index_root);
  if (!loaded) return loaded;
  // Saving the shortened list means the same entries are not reported as pruned again by the next
  // load.
  if (loaded.value().pruned > 0 && !loaded.value().quarantined_to) {
    if (auto saved = save_session_index(index_root, loaded.value().entries); !saved) return saved.error();
  }
  return loaded;
}

}  // namespace

Outcome<NormalisedEntries> read_session_index(const std::string& index_root) {
  std::lock_guard guard(session_index_lock());
  auto loaded = load_and_settle(index_root);
  if (!loaded) return loaded.error();
  return NormalisedEntries{std::move(loaded.value().entries), loaded.value().pruned};
}

// Invalid UTF-8 is repaired first, because g_utf8_strdown expects valid text.
std::string unicode_lower(std::string_view text) {
  std::string valid = quor::text::is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  // GLib answers NUL-terminated text, so a NUL inside the input is carried over segment by segment.
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = valid.find('\0', start);
    // For "A", NUL, "B" the first round lowers one byte and appends the NUL, and the second starts
    // at 2, finds no further NUL and returns after adding "b".
    std::size_t len = (end == std::string::npos ? valid.size() : end) - start;
    gchar* lowered = g_utf8_strdown(valid.data() + start, static_cast<gssize>(len));
    out += lowered;
    g_free(lowered);
    if (end == std::string::npos) return out;
    out += '\0';
    start = end + 1;
  }
}

// Matches the query as a substring of the title or cwd, ignoring case, and keeps the newest-first
// order. An empty query matches every entry, since an empty string is found in any text.
Outcome<std::vector<SessionIndexEntry>> search_session_index(const std::string& index_root, const std::string& query) {
  std::lock_guard guard(session_index_lock());
  auto loaded = load_and_settle(index_root);
  if (!loaded) return loaded.error();
  const std::string needle = unicode_lower(query);
  std::vector<SessionIndexEntry> matches;
  for (auto& e : loaded.value().entries) {
    if (unicode_lower(e.title).find(needle) != std::string::npos ||
        unicode_lower(e.cwd).find(needle) != std::string::npos) {
      matches.push_back(std::move(e));
    }
  }
  return matches;
}

}  // namespace quor::session_store
