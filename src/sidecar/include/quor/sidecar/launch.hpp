#pragma once
// Finding the daemon executable, spawning one child, and the daemon log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/sidecar/child.hpp"
#include "quor/sidecar/loopback.hpp"
#include "quor/sidecar/policy.hpp"

namespace quor::sidecar {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t MAX_SIDECAR_LOG_BYTES = 5 * 1024 * 1024;  // rotated past this before a spawn
inline constexpr const char* SIDECAR_LOG_NAME = "daemon.log";

// The build's target triple; blank where the host is built for a platform without a daemon suffix.
#if defined(__x86_64__) && defined(__linux__)
inline constexpr const char* SIDECAR_TARGET_TRIPLE = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__)
inline constexpr const char* SIDECAR_TARGET_TRIPLE = "aarch64-unknown-linux-gnu";
#else
inline constexpr const char* SIDECAR_TARGET_TRIPLE = "";
#endif

fs::path sidecar_log_path(const fs::path& log_dir);

// "[quor-sidecar {unix_ms}] {message}" and a line feed.
std::string sidecar_log_line(std::string_view message);

// Appends one host line to daemon.log; failures are ignored.
void append_sidecar_log(const fs::path& log_dir, std::string_view message);

// A development checkout's root holds the core library's build manifest, quor-core/CMakeLists.txt.
bool is_source_checkout(const fs::path& dir);

// The first checkout root at or above the executable folder, else at or above the current folder.
std::optional<fs::path> find_source_checkout(const fs::path& exe_dir, const fs::path& cwd);

// Where the daemon may be, in order: beside the executable (plain name, then with the target triple), then
// in a checkout's release build (<checkout>/build/quor) and debug build (<checkout>/build-debug/quor).
std::vector<fs::path> daemon_candidates(const fs::path& exe_dir, const std::optional<fs::path>& checkout);

// The first candidate that is a regular file once links are followed.
std::optional<fs::path> find_daemon_program(const std::vector<fs::path>& candidates);

// Starts one daemon child: log prepared (folder 0700, file 0600, rotated above 5 MiB), command line and
// environment built before the fork, the child in its own session with a parent-death signal.
SysResult<std::unique_ptr<SidecarChild>> spawn_sidecar_child(const SidecarLaunch& launch, const SidecarPolicy& policy);

// Creates the missing folders of `dir` with mode 0700 and makes `dir` itself private when it is ours.
SysResult<bool> ensure_private_dir(const fs::path& dir);

}  // namespace quor::sidecar
