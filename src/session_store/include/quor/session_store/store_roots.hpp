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

// A store's file operation failed: the code every such failure reaches the page with.
inline StoreError store_io_error(std::string message) { return StoreError{"store_io", std::move(message)}; }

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
// The same inside an open folder (`folder` is its path, for messages).
Outcome<Done> ensure_gitignore_at(int dirfd, const std::string& folder, std::atomic<std::uint64_t>& counter);

// One counter of temporary names per store, so names never repeat inside a process.
std::atomic<std::uint64_t>& session_temp_counter();

// ".{name}.{pid}.{counter}.tmp"; "entry" stands in for a missing or non-UTF-8 file name.
std::string temp_file_name(std::string_view target, long pid, std::uint64_t counter);

// The writer's pid in a temporary file name of the form above; nothing for any other name.
std::optional<long> temp_file_pid(std::string_view name);

// Removes the temporary files in the folder whose writer process no longer exists (it was killed
// mid-write); files of this process and of live processes stay.
void remove_stale_temp_files(int dirfd);

// A complete, flushed temporary file beside its target, not yet visible under the target's name. It
// holds its own descriptor of the folder: the rename happens in the folder that was opened.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(int dirfd, std::string folder, std::string temp_name, std::string target_name);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();  // removes the temporary file unless committed

  // Renames the temporary file over the target, then flushes the folder so the new name survives a
  // power cut; a caller renaming several files in one folder flushes only with the last.
  Outcome<Done> commit(bool flush_folder = true);
  std::string temp() const;
  std::string target() const;

 private:
  void discard();
  int dirfd_ = -1;
  std::string folder_;  // for messages only
  std::string temp_name_;
  std::string target_name_;
};

// Steps up to the flush: private parent folder, exclusive 0600 temporary file, whole content, fsync.
Outcome<StagedFile> stage_file(const std::string& target, std::string_view bytes, std::atomic<std::uint64_t>& counter);

// The same inside an open folder (`folder` is its path, for messages); the folder is not created.
Outcome<StagedFile> stage_file_at(int dirfd, const std::string& folder, const std::string& name, std::string_view bytes,
                                  std::atomic<std::uint64_t>& counter);

// Replaces target with exactly bytes; readers see the old or the new file, never a part.
Outcome<Done> atomic_write_file(const std::string& target, std::string_view bytes, std::atomic<std::uint64_t>& counter);
Outcome<Done> atomic_write_file_at(int dirfd, const std::string& folder, const std::string& name,
                                   std::string_view bytes, std::atomic<std::uint64_t>& counter);

}  // namespace quor::session_store
