// The one atomic file write of the host: every stored file is replaced through here. Temporary files are
// made and renamed relative to the descriptor of the folder that was opened, so a folder swapped for a
// link on the way cannot send them elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quor/session_store/fs.hpp"
#include "quor/session_store/store_roots.hpp"

namespace quor::session_store {

StagedFile::StagedFile(int dirfd, std::string folder, std::string temp_name, std::string target_name)
    : dirfd_(dirfd), folder_(std::move(folder)), temp_name_(std::move(temp_name)), target_name_(std::move(target_name)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dirfd_(other.dirfd_),
      folder_(std::move(other.folder_)),
      temp_name_(std::move(other.temp_name_)),
      target_name_(std::move(other.target_name_)) {
  other.dirfd_ = -1;
  other.temp_name_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    if (dirfd_ >= 0) ::close(dirfd_);
    dirfd_ = other.dirfd_;
    folder_ = std::move(other.folder_);
    temp_name_ = std::move(other.temp_name_);
    target_name_ = std::move(other.target_name_);
    other.dirfd_ = -1;
    other.temp_name_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
  if (dirfd_ >= 0) ::close(dirfd_);
}

std::string StagedFile::temp() const { return join_path(folder_, temp_name_); }
std::string StagedFile::target() const { return join_path(folder_, target_name_); }

void StagedFile::discard() {
  // Best effort: the old target is untouched either way.
  if (!temp_name_.empty() && dirfd_ >= 0) ::unlinkat(dirfd_, temp_name_.c_str(), 0);
  temp_name_.clear();
}

namespace {

void sync_folder(int dirfd) {
  // Best effort: the new name is already visible; some file systems refuse to flush a folder.
  while (::fsync(dirfd) != 0 && errno == EINTR) {
  }
}

// Writes everything and flushes; the error text on failure.
std::optional<std::string> write_all_and_sync(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error_text(errno);
  }
  return std::nullopt;
}

}  // namespace

Outcome<StagedFile> stage_file_at(int dirfd, const std::string& folder, const std::string& name, std::string_view bytes,
                                  std::atomic<std::uint64_t>& counter) {
  int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return store_io_error("cannot create " + join_path(folder, name) + ": " + os_error_text(errno));
  std::string temp;
  int fd = -1;
  // A name already taken can only be a leftover of an earlier process that had our pid and died
  // mid-write (our own counter never repeats): it is removed and one fresh name is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    temp = temp_file_name(name, static_cast<long>(::getpid()), counter.fetch_add(1));
    fd = ::openat(own, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoredFileMode);
    if (fd >= 0) break;
    int err = errno;
    ::unlinkat(own, temp.c_str(), 0);
    if (err != EEXIST || attempt == 1) {
      ::close(own);
      return store_io_error("cannot create " + join_path(folder, temp) + ": " + os_error_text(err));
    }
  }
  StagedFile staged(own, folder, temp, name);  // from here on every failure removes the temporary file

  while (::fchmod(fd, kStoredFileMode) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return store_io_error("cannot create " + staged.temp() + ": " + os_error_text(err));
  }
  if (auto err = write_all_and_sync(fd, bytes)) {
    ::close(fd);
    return store_io_error("cannot write " + staged.temp() + ": " + *err);
  }
  ::close(fd);
  return Outcome<StagedFile>(std::move(staged));
}

Outcome<StagedFile> stage_file(const std::string& target, std::string_view bytes, std::atomic<std::uint64_t>& counter) {
  auto parent = parent_path(target);
  if (!parent) return store_io_error(target + " has no parent directory");
  if (auto made = create_private_dir(*parent); !made) return made.error();
  int dirfd = ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return store_io_error("cannot create " + *parent + ": " + os_error_text(errno));
  auto staged = stage_file_at(dirfd, *parent, file_name(target), bytes, counter);
  ::close(dirfd);
  return staged;
}

Outcome<Done> StagedFile::commit(bool flush_folder) {
  if (temp_name_.empty()) return store_io_error("cannot replace " + target() + ": nothing was staged");
  if (::renameat(dirfd_, temp_name_.c_str(), dirfd_, target_name_.c_str()) != 0) {
    int err = errno;
    discard();
    return store_io_error("cannot replace " + target() + ": " + os_error_text(err));
  }
  temp_name_.clear();
  if (flush_folder) sync_folder(dirfd_);
  return Done{};
}

Outcome<Done> atomic_write_file(const std::string& target, std::string_view bytes,
                                std::atomic<std::uint64_t>& counter) {
  auto staged = stage_file(target, bytes, counter);
  if (!staged) return staged.error();
  return staged.value().commit();
}

Outcome<Done> atomic_write_file_at(int dirfd, const std::string& folder, const std::string& name,
                                   std::string_view bytes, std::atomic<std::uint64_t>& counter) {
  auto staged = stage_file_at(dirfd, folder, name, bytes, counter);
  if (!staged) return staged.error();
  return staged.value().commit();
}

std::optional<long> temp_file_pid(std::string_view name) {
  // ".{target}.{pid}.{counter}.tmp"
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 2 || name[0] != '.' || name.size() <= kSuffix.size() ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  auto numeric = [](std::string_view s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || !numeric(rest.substr(dot + 1))) return std::nullopt;
  rest = rest.substr(0, dot);
  dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !numeric(rest.substr(dot + 1))) return std::nullopt;
  return std::strtol(std::string(rest.substr(dot + 1)).c_str(), nullptr, 10);
}

void remove_stale_temp_files(int dirfd) {
  int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return;
  }
  const long self = static_cast<long>(::getpid());
  while (dirent* entry = ::readdir(dir)) {
    auto pid = temp_file_pid(entry->d_name);
    if (!pid || *pid == self || *pid <= 0) continue;
    // Only a writer that no longer exists: a live one (or a pid taken over since) keeps its file.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace quor::session_store
