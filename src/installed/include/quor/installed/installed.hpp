#pragma once
// installed_update_state: which version the package database holds for this application, and
// whether the running executable is out of date.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/command_error.hpp"

namespace quor::installed {

inline constexpr const char* kPackageName = "quor-bench";

// The version this build runs (the configuration's version).
std::string_view app_version();

struct PackageVersion {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> release;
};

// "[epoch:]n(.n)*" with revision and build suffixes after "-" or "+" ignored; nothing otherwise.
std::optional<PackageVersion> parse_package_version(std::string_view text);
// Epoch first, then release numbers pairwise, a missing number counting as 0.
int compare_package_versions(const PackageVersion& a, const PackageVersion& b);

// Runs `program` (found on PATH) with stdin and stderr on /dev/null; answers its trimmed stdout when
// it exits 0 within `limit` with valid, non-empty UTF-8. A child past the limit is killed and reaped.
std::optional<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

enum class Replaced { Yes, No, Unknown };

// Whether the file behind `exe_link` (a /proc/<pid>/exe link) is no longer the running one.
Replaced running_binary_replaced(const std::filesystem::path& exe_link = "/proc/self/exe");

// {"running","installed","needs_restart","source"}. Blocking (two probes of at most 2 s each).
Json installed_update_state(std::string_view running_version = app_version(),
                            const std::filesystem::path& exe_link = "/proc/self/exe");

// The answer when the blocking job itself failed.
Json installed_state_unknown(std::string_view running_version = app_version());

}  // namespace quor::installed
