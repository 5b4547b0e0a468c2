#pragma once
// fetch_update_package: a verified package download with retries and resume.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quor/command_error.hpp"
#include "quor/updates/env.hpp"
#include "quor/updates/runtime_state.hpp"

namespace quor::updates {

// {"ok","code","path","size","sha256","detail"}. Only a body whose SHA-256 matches is written to the
// updates cache and recorded in the registry. Blocking (waits, file write): run it on the blocking pool.
Json fetch_update_package(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view file_name,
                          std::string_view url, std::string_view sha256);

// The reply when the blocking task itself failed (`error`: what escaped it, URLs redacted).
Json download_task_failed(std::string_view error);

bool accepts_byte_ranges(const std::string* accept_ranges);

struct ContentRange {
  std::uint64_t start = 0, end = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

struct WrittenPackage {
  bool ok = false;
  std::filesystem::path path;  // canonical
  PackageIdentity identity;
  std::string error;
};

// Writes through a temporary file made exclusively in `folder` (created 0700, never followed as a
// link), synced and renamed over `name`; the file ends up 0644.
WrittenPackage write_package_file(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);

}  // namespace quor::updates
