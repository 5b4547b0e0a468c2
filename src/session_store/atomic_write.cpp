// The one atomic file write of the host: every stored file is replaced through here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quor/session_store/fs.hpp"
#include "quor/session_store/store_roots.hpp"

namespace quor::session_store {

StagedFile::StagedFile(StagedFile&& other) noexcept : temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  other.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    other.temp_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (!temp_.empty()) ::unlink(temp_.c_str());  // best effort: the old target is untouched either way
  temp_.clear();
}

namespace {

void sync_folder(const std::string& folder) {
  // Best effort: the new name is already visible; some file systems refuse to flush a folder.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

StoreError io(std::string message) { return StoreError{"store_io", std::move(message)}; }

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

Outcome<StagedFile> stage_file(const std::string& target, std::string_view bytes, std::atomic<std::uint64_t>& counter) {
  auto parent = parent_path(target);
  if (!parent) return io(target + " has no parent directory");
  if (auto made = create_private_dir(*parent); !made) return made.error();

  std::string temp;
  int fd = -1;
  // A name already taken can only be a leftover of an earlier process that had our pid and died
  // mid-write (our own counter never repeats): it is removed and one fresh name is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    temp = join_path(*parent, temp_file_name(target, static_cast<long>(::getpid()), counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoredFileMode);
    if (fd >= 0) break;
    int err = errno;
    ::unlink(temp.c_str());
    if (err != EEXIST || attempt == 1) return io("cannot create " + temp + ": " + os_error_text(err));
  }
  StagedFile staged(temp, target);  // from here on every failure removes the temporary file

  while (::fchmod(fd, kStoredFileMode) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return io("cannot create " + temp + ": " + os_error_text(err));
  }
  if (auto err = write_all_and_sync(fd, bytes)) {
    ::close(fd);
    return io("cannot write " + temp + ": " + *err);
  }
  ::close(fd);
  return Outcome<StagedFile>(std::move(staged));
}

Outcome<Done> StagedFile::commit(bool flush_folder) {
  if (temp_.empty()) return io("cannot replace " + target_ + ": nothing was staged");
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    return io("cannot replace " + target_ + ": " + os_error_text(err));
  }
  temp_.clear();
  if (flush_folder) {
    if (auto parent = parent_path(target_)) sync_folder(*parent);
  }
  return Done{};
}

Outcome<Done> atomic_write_file(const std::string& target, std::string_view bytes,
                                std::atomic<std::uint64_t>& counter) {
  auto staged = stage_file(target, bytes, counter);
  if (!staged) return staged.error();
  return staged.value().commit();
}

}  // namespace quor::session_store
