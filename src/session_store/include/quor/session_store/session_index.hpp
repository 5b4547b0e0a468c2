#pragma once
// The home index of all saved sessions: its record, timestamp texts and sort key, loading with
// validation and quarantine, normalisation, saving, and the lock around every read-modify-write.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/session_store/store_roots.hpp"

namespace quor::session_store {

inline constexpr std::string_view kIndexFileName = "sessions-index.json";
inline constexpr std::uint64_t MAX_INDEX_BYTES = 16777216;
inline constexpr std::size_t MAX_INDEX_ENTRIES = 2000;
inline constexpr std::uint64_t MAX_ENTRY_COUNT = 4294967295u;

struct SessionIndexEntry {
  std::string id;
  std::string title;
  std::string workspace_id;
  std::string cwd;
  std::string model;
  std::string created_at;
  std::string updated_at;
  std::uint32_t message_count = 0;
  std::uint32_t trajectory_steps = 0;
  std::uint32_t plan_items = 0;
  std::string app_version;

  bool operator==(const SessionIndexEntry&) const = default;
};

// The eleven keys, always all of them, in the index's order.
Json entry_to_json(const SessionIndexEntry& entry);
Json entries_to_json(const std::vector<SessionIndexEntry>& entries);

// Reads a meta record (or an index element); `fallback_id` is used when "id" is not a non-empty string.
SessionIndexEntry entry_from_meta(const Json& meta, const std::string& fallback_id);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, proleptic Gregorian.
std::string format_epoch_ms_utc(std::uint64_t ms);

// Milliseconds read from a timestamp text (RFC 3339-like or a bare integer); 0 for anything unreadable.
std::uint64_t timestamp_sort_key(std::string_view text);

struct LoadedSessionIndex {
  std::vector<SessionIndexEntry> entries;
  std::optional<std::string> quarantined_to;
  std::size_t pruned = 0;
};

struct NormalisedEntries {
  std::vector<SessionIndexEntry> entries;
  std::size_t pruned = 0;
};

std::string index_path(const std::string& index_root);

Outcome<LoadedSessionIndex> load_session_index(const std::string& index_root);

// Moves a damaged index aside as "sessions-index.json.corrupt-{now}[-n]" and reports it on stderr.
Outcome<LoadedSessionIndex> quarantine_index(const std::string& path, const std::string& reason, std::uint64_t now_ms);

// Stable newest-first order, empty and repeated ids dropped, capped at MAX_INDEX_ENTRIES.
NormalisedEntries normalise_index_entries(std::vector<SessionIndexEntry> entries);
NormalisedEntries session_index_upsert(const std::vector<SessionIndexEntry>& entries, SessionIndexEntry entry);
// Stable newest-first order only (what a delete leaves).
void sort_entries_newest_first(std::vector<SessionIndexEntry>& entries);

Outcome<Done> save_session_index(const std::string& index_root, const std::vector<SessionIndexEntry>& entries);

// Bodies of session_store_index and session_store_search; both take the index lock.
Outcome<NormalisedEntries> read_session_index(const std::string& index_root);
Outcome<std::vector<SessionIndexEntry>> search_session_index(const std::string& index_root, const std::string& query);

// Full Unicode lower-casing (what the search compares).
std::string unicode_lower(std::string_view text);

// Held from the load to the end of the save in every read-modify-write of the index.
std::mutex& session_index_lock();

}  // namespace quor::session_store
