/*
 * Keeps one small text file in the home store folder and offers read, write and clear on it. Each
 * public command runs a static body function and passes its outcome through shown, which makes
 * error text valid UTF-8. The bodies resolve the path anew on every call, so the only state held
 * in memory is the counter used for temporary file names. Content is checked for size and, on
 * reading, for encoding, but its JSON is not parsed.
 */
#include "quor/companion_store/companion_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quor/session_store/fs.hpp"
#include "quor/text.hpp"

namespace quor::companion_store {
namespace ss = quor::session_store;

namespace {

quor::CommandError corrupt(std::string message) { return quor::CommandError{"store_corrupt", std::move(message)}; }

}  // namespace

quor::CommandError companion_task_failed(std::string_view error) {
  // The error text may hold arbitrary bytes, so it is repaired here; this reply does not pass
  // through shown.
  return quor::CommandError{"store_io", ss::utf8_lossy(std::string(kCompanionTaskFailedPrefix) + std::string(error))};
}

std::atomic<std::uint64_t>& companion_temp_counter() {
  // A function-local static is initialised once, even when threads race to the first call, and all
  // later writes share it.
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

Outcome<std::string> companion_path(const StoreRoots& roots) {
  auto store = ss::resolve_store_roots(roots);
  if (!store) return store;
  return ss::join_path(store.value(), kCompanionFileName);
}

static Outcome<Json> companion_store_read_body(const StoreRoots& roots) {
  auto path = companion_path(roots);
  if (!path) return path.error();
  const std::string& p = path.value();
  const std::string limit = std::to_string(MAX_COMPANION_BYTES);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // A missing file, or a missing store folder, is the normal state before the first write, so it
    // reads as null and not as an error.
    if (errno == ENOENT) return Json(nullptr);
    return ss::store_io_error("cannot stat " + p + ": " + ss::os_error_text(errno));
  }
  // stat follows symbolic links, so a link to a regular file is accepted, while a folder, FIFO or
  // device is refused before it is opened.
  if (!S_ISREG(st.st_mode)) return corrupt(p + " is not a regular file");
  // The limit is inclusive: 16384 bytes pass and 16385 are refused, without reading any content.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_COMPANION_BYTES) {
    return corrupt(p + " is " + std::to_string(st.st_size) + " bytes; the limit is " + limit);
  }
  // Non-blocking so a FIFO swapped in after the check cannot hang the blocking pool.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ss::store_io_error("cannot open " + p + ": " + ss::os_error_text(errno));
  auto read = ss::read_limited_fd(fd, p, MAX_COMPANION_BYTES);
  if (!read) return read.error();
  // Grew after the size check.
  if (read.value().too_large) return corrupt(p + " exceeds the " + limit + "-byte limit");
  std::string& bytes = read.value().bytes;
  // The text is returned inside a JSON reply, so bad bytes are reported as corruption and not
  // silently replaced.
  if (!quor::text::is_valid_utf8(bytes)) return corrupt(p + " is not valid UTF-8");
  return Json(std::move(bytes));
}

static Outcome<Json> companion_store_write_body(const StoreRoots& roots, const std::string& json) {
  // Checked before the path is resolved or a folder made, so an oversized payload leaves the disk
  // untouched. The size counts bytes, not characters.
  if (json.size() > MAX_COMPANION_BYTES) {
    return quor::CommandError{"payload_too_large", "companion payload is " + std::to_string(json.size()) +
                                                       " bytes; the limit is " + std::to_string(MAX_COMPANION_BYTES)};
  }
  auto path = companion_path(roots);
  if (!path) return path.error();
  auto folder = ss::parent_path(path.value());
  if (!folder) return ss::store_io_error("companion store path has no parent directory");
  // The folder must exist before the write, because the first write in a new home finds none.
  if (auto made = ss::create_private_dir(*folder); !made) return made.error();
  if (auto written = ss::atomic_write_file(path.value(), json, companion_temp_counter()); !written) {
    return written.error();
  }
  return Json(nullptr);
}

static Outcome<Json> companion_store_clear_body(const StoreRoots& roots) {
  auto path = companion_path(roots);
  if (!path) return path.error();
  // Removing without looking first leaves no gap between a check and the removal; errno then tells
  // an absent file from a real failure.
  if (::unlink(path.value().c_str()) == 0) return Json(true);
  if (errno == ENOENT) return Json(false);
  return ss::store_io_error("cannot remove " + path.value() + ": " + ss::os_error_text(errno));
}

// A path from HOME may hold bytes that are not UTF-8; the reply must be text.
static Outcome<Json> shown(Outcome<Json> result) {
  // Only errors need this: the success values are null, a boolean, or text that the read has
  // already checked.
  if (!result) result.error().message = ss::utf8_lossy(result.error().message);
  return result;
}

Outcome<Json> companion_store_read(const StoreRoots& roots) { return shown(companion_store_read_body(roots)); }

Outcome<Json> companion_store_write(const StoreRoots& roots, const std::string& json) {
  return shown(companion_store_write_body(roots, json));
}

Outcome<Json> companion_store_clear(const StoreRoots& roots) { return shown(companion_store_clear_body(roots)); }

}  // namespace quor::companion_store
