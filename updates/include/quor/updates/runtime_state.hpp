#pragma once
// The application-wide update record: AppImage progress as independent atomics, and the registry of
// package files this process downloaded and verified.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

#include "quor/command_error.hpp"
#include "quor/updates/env.hpp"

namespace quor::updates {

enum class AppImageUpdatePhase : std::uint8_t { Idle = 0, Downloading = 1, Installing = 2, Done = 3, Failed = 4 };

// The page's name of a phase byte; a byte outside 1..4 reads "idle".
const char* phase_name(std::uint8_t phase);

// What was verified, kept with the path: a different file put under the same path is not admitted.
struct PackageIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::string sha256;
  // The file's change and modification times when its content was last hashed and found equal: while
  // both stay the same the content has not been written since, so a package is hashed once, not at
  // every plan, install and launch.
  bool hashed = false;
  timespec ctime{}, mtime{};
};

struct UpdateRuntimeState {
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint8_t> phase{0};
  std::atomic<bool> in_flight{false};

  // "verified update packages mutex": held only to copy the registry or to insert one entry.
  std::mutex verified_mutex;
  std::map<std::filesystem::path, PackageIdentity> verified_packages;
};

void record_verified_package(UpdateRuntimeState& state, const std::filesystem::path& canonical,
                             PackageIdentity identity);

struct ResolvedPackage {
  bool ok = false;
  std::filesystem::path path;  // canonical, when ok
  std::string code;            // file-missing, untrusted-path, unverified-package
  std::string detail;
};

// Admits only a regular file directly inside the updates cache folder whose canonical path this
// process recorded, and whose device, inode, size and SHA-256 are still the recorded ones.
// `state` is null when the state was not registered. Blocking file-system work (it hashes the file).
ResolvedPackage resolve_verified_package(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view path);

// The updates cache folder: the application cache folder joined with "updates".
std::filesystem::path updates_cache_dir(const UpdateEnv& env);

// {"phase","downloaded","total"}: three separate loads, no lock.
Json appimage_update_progress(const UpdateRuntimeState& state);

}  // namespace quor::updates
