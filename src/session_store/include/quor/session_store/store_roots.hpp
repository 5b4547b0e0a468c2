#pragma once
// Where the stores live, private folders, the .gitignore marker, and the one atomic file write that
// every stored file goes through.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quor/command_error.hpp"

namespace quor::session_store {

// Store failures cross to the page unchanged as the command error object.
using StoreError = quor::CommandError;
using Done = std::monostate;

inline constexpr std::string_view kStoreDirName = ".quorbench";
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kStoredFileMode = 0600;
inline constexpr std::string_view kGitignoreContent = "*\n!.gitignore\n";

// The home folder as the platform reported it, or why it could not be found.
struct StoreRoots {
  std::optional<std::string> home;
  std::string home_error;
};

// HOME when it is set and not empty (kept as given, so a relative value is reported, not replaced),
// else the user database's entry for the current user.
StoreRoots store_roots_from_environment();

// home + ".quorbench"; nothing is created.
Outcome<std::string> resolve_store_roots(const StoreRoots& roots);
// The folder holding the home store folder: the home folder itself.
Outcome<std::string> resolve_index_root(const StoreRoots& roots);

// Creates `path` and missing ancestors (0700 under the umask), then sets `path` itself to exactly 0700.
Outcome<Done> create_private_dir(const std::string& path);

// Writes the marker only when nothing at all (not even a dangling link) has the name.
Outcome<Done> ensure_gitignore(const std::string& folder, std::atomic<std::uint64_t>& counter);

// One counter of temporary names per store, so names never repeat inside a process.
std::atomic<std::uint64_t>& session_temp_counter();

// ".{name}.{pid}.{counter}.tmp"; "entry" stands in for a missing or non-UTF-8 file name.
std::string temp_file_name(std::string_view target, long pid, std::uint64_t counter);

// A complete, flushed temporary file beside its target, not yet visible under the target's name.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(std::string temp, std::string target) : temp_(std::move(temp)), target_(std::move(target)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();  // removes the temporary file unless committed

  // Renames the temporary file over the target, then flushes the folder so the new name survives a
  // power cut; a caller renaming several files in one folder flushes only with the last.
  Outcome<Done> commit(bool flush_folder = true);
  const std::string& temp() const { return temp_; }
  const std::string& target() const { return target_; }

 private:
  void discard();
  std::string temp_;
  std::string target_;
};

// Steps up to the flush: private parent folder, exclusive 0600 temporary file, whole content, fsync.
Outcome<StagedFile> stage_file(const std::string& target, std::string_view bytes, std::atomic<std::uint64_t>& counter);

// Replaces target with exactly bytes; readers see the old or the new file, never a part.
Outcome<Done> atomic_write_file(const std::string& target, std::string_view bytes, std::atomic<std::uint64_t>& counter);

}  // namespace quor::session_store
