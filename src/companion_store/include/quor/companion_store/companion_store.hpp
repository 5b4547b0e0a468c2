#pragma once
// The three companion store commands over ~/.quorbench/companion.json. The host never parses the
// content; it only keeps it whole, private and within its size limit.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "quor/command_error.hpp"
#include "quor/session_store/store_roots.hpp"

namespace quor::companion_store {

using quor::session_store::StoreRoots;

inline constexpr std::uint64_t MAX_COMPANION_BYTES = 16384;
inline constexpr std::string_view kCompanionFileName = "companion.json";
inline constexpr std::string_view kCompanionTaskFailedPrefix = "companion store task failed: ";

// What the dispatcher answers when the blocking job itself failed.
quor::CommandError companion_task_failed(std::string_view error);

// This store's own counter of temporary names.
std::atomic<std::uint64_t>& companion_temp_counter();

// companion.json in the home store folder.
Outcome<std::string> companion_path(const StoreRoots& roots);

// The stored text as a JSON string, or null when there is no file.
Outcome<Json> companion_store_read(const StoreRoots& roots);
// null; a refused or failed write leaves the previous file as it was.
Outcome<Json> companion_store_write(const StoreRoots& roots, const std::string& json);
// true when the file was removed, false when there was none.
Outcome<Json> companion_store_clear(const StoreRoots& roots);

}  // namespace quor::companion_store
