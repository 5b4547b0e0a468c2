/*
 * Downloads an update package over HTTPS, checks its SHA-256 and stores it in the update cache
 * folder. fetch_update_package validates the request, then loops over attempts that collect the
 * body in one memory buffer; the two callbacks given to http::perform judge each response head and
 * chunk, and leave their verdict in a shared Action. What is known about the partial body outlives
 * an attempt, so a later one can resume it with a Range request. Nothing goes to disk until the
 * digest matches; then write_package_file puts the file in place and its identity is recorded in
 * the runtime state.
 */
#include "quor/updates/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "file_util.hpp"
#include "http_client.hpp"
#include "quor/text.hpp"
#include "quor/updates/text_forms.hpp"
#include "quor/updates/transport.hpp"
#include "quor/updates/url_rules.hpp"

namespace quor::updates {

namespace fs = std::filesystem;

namespace {

// Counts the first try too. The attempt number starts at 1 and a retry needs it to be below 3, so
// there are at most two retries.
constexpr int kDownloadAttempts = 3;
constexpr std::uint64_t kMaxPreallocation = 64ull << 20;  // 64 MiB, whatever the server announces

// Success and failure share one shape: path and detail are null when absent rather than left out,
// so a reader can rely on the keys.
Json download_reply(bool ok, std::string code, std::optional<std::string> path, std::uint64_t size, std::string sha,
                    std::optional<std::string> detail) {
  Json r = Json::object();
  r["ok"] = ok;
  r["code"] = std::move(code);
  r["path"] = path ? Json(*path) : Json(nullptr);
  r["size"] = size;
  r["sha256"] = std::move(sha);
  r["detail"] = detail ? Json(*detail) : Json(nullptr);
  return r;
}

// For failures before a digest exists, hence size 0 and an empty sha256. Later failures call
// download_reply directly to report what was measured.
Json download_failure(std::string code, std::string detail) {
  return download_reply(false, std::move(code), std::nullopt, 0, "", std::move(detail));
}

}  // namespace

// Gives an error from outside fetch_update_package the same reply shape. The text goes through
// redact_urls before it enters the detail.
Json download_task_failed(std::string_view error) {
  return download_failure("network", "the package download task failed: " + redact_urls(error));
}

namespace {

// Accepts decimal digits with spaces or tabs around them. Empty text, other characters and values
// beyond 64 bits give nullopt rather than a partial number.
std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 still fits
    // and gives exactly UINT64_MAX, while 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Never sleeps past the deadline, so a long backoff cannot delay the timeout answer.
void sleep_until_deadline(std::chrono::milliseconds backoff, http::Clock::time_point deadline) {
  auto now = http::Clock::now();
  if (backoff.count() <= 0 || now >= deadline) return;
  std::this_thread::sleep_for(std::min<http::Clock::duration>(backoff, deadline - now));
}

// What one response head asked the download loop to do.
enum class Action { None, Read, BadRange, RangeNotSatisfiable, RetryStatus, FinalStatus, TooLarge };

}  // namespace

// A null pointer means the header was absent. The search ignores case, so "Bytes" counts and
// "none" does not.
bool accepts_byte_ranges(const std::string* accept_ranges) {
  if (accept_ranges == nullptr || !http::is_visible_ascii(*accept_ranges)) return false;
  return ascii_lower(*accept_ranges).find("bytes") != std::string::npos;
}

std::optional<ContentRange> parse_content_range(std::string_view t) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
  std::size_t ws = 0;
  while (ws < t.size() && !is_ws(t[ws])) ++ws;
  if (ws == t.size() || ascii_lower(t.substr(0, ws)) != "bytes") return std::nullopt;
  std::string_view rest = t.substr(ws);
  while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = rest.substr(0, slash), total = rest.substr(slash + 1);
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_u64(range.substr(0, dash), true), end = parse_u64(range.substr(dash + 1), true);
  auto whole = parse_u64(total, true);
  // The end is inclusive, so it must be below the total: the last byte of a 1000-byte file is 999.
  if (!start || !end || !whole || *start > *end || *end >= *whole) return std::nullopt;
  return ContentRange{*start, *end, *whole};
}

// Writes to a temporary file and renames it over the target, so the final name never shows a
// half-written package. Failures come back as text in w.error.
WrittenPackage write_package_file(const fs::path& folder, const std::string& name, std::string_view bytes) {
  WrittenPackage w;
  const fs::path target = folder / name;
  const std::string shown_folder = lossy_utf8(folder.native()), shown_target = lossy_utf8(target.native());

  // Every folder made here is private to the user: the packages in it go to a root process.
  std::error_code ec;
  fs::path partial;
  for (const auto& part : folder) {
    // Creates the path one level at a time. EEXIST is accepted even if a plain file is in the way;
    // for the last component, O_DIRECTORY in the open below catches that.
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      w.error = "could not create " + shown_folder + ": " + fileutil::errno_text(errno);
      return w;
    }
  }
  // O_NOFOLLOW refuses a symbolic link as the last component. The checks, the create and the
  // rename all go through this descriptor, so they concern the same folder even if the path is
  // changed meanwhile.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    w.error = "could not create " + shown_folder + ": " + fileutil::errno_text(errno);
    return w;
  }
  struct stat dst {};
  if (::fstat(dir, &dst) != 0 || dst.st_uid != ::geteuid()) {
    ::close(dir);
    w.error = "could not create " + shown_folder + ": the folder belongs to another user";
    return w;
  }
  // Needed for a folder that existed before with wider permissions, since mkdir leaves its mode
  // alone.
  if ((dst.st_mode & 07777) != 0700) ::fchmod(dir, 0700);

  // Lies in the target folder so that the rename stays within one file system and can be atomic.
  const std::string temp = "." + name + ".part-" + fileutil::random_suffix();
  // O_EXCL makes the call fail if the name is already taken, instead of writing into that file.
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Callers build the message first, so errno is read before the cleanup calls here can change it.
  auto fail = [&](std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    ::close(dir);
    w.error = std::move(text);
    return w;
  };
  if (fd < 0) return fail("could not write " + shown_target + ": " + fileutil::errno_text(errno));
  if (!fileutil::write_all(fd, bytes)) return fail("could not write " + shown_target + ": " + fileutil::errno_text(errno));
  // The mode given to openat is cut by the umask; fchmod sets exactly 0644.
  if (::fchmod(fd, 0644) != 0) return fail("could not set 0o644 on " + shown_target + ": " + fileutil::errno_text(errno));
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("could not write " + shown_target + ": " + fileutil::errno_text(errno));
  struct stat st {};
  // Taken from the open descriptor, so the identity describes the file just written. The rename
  // keeps its device and inode.
  if (::fstat(fd, &st) != 0) return fail("could not write " + shown_target + ": " + fileutil::errno_text(errno));
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return fail("could not write " + shown_target + ": " + fileutil::errno_text(errno));
  }
  ::close(fd);
  // The folder is synced next because the rename is a change to the folder, which the sync of the
  // file does not cover.
  fd = -1;
  ::fsync(dir);
  ::close(dir);

  fs::path canonical = fs::canonical(target, ec);
  if (ec) {
    w.error = "could not canonicalize " + shown_target + ": " + ec.message();
    return w;
  }
  w.ok = true;
  w.path = canonical;
  w.identity.device = st.st_dev;
  w.identity.inode = st.st_ino;
  w.identity.size = static_cast<std::uint64_t>(st.st_size);
  return w;
}

// Every outcome, good or bad, is returned as a reply object. Only interruptions that may pass lead
// to another attempt: transport errors, status 429 or 5xx, unusable ranges and incomplete bodies.
Json fetch_update_package(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view file_name,
                          std::string_view url, std::string_view sha256) {
  PackageValidation v = validate_package_download(file_name, url, sha256, env.allowed_hosts);
  if (!v.request) return download_failure(v.failure.code, v.failure.detail);
  const ValidatedPackageRequest& req = *v.request;

  // One deadline spans all attempts, their redirects and the pauses between them.
  const auto deadline = http::Clock::now() + env.timeouts.download_deadline;
  const std::string label = url_label(url);
  const std::uint64_t limit = env.limits.max_package_bytes;
  const std::string deadline_text = format_transport_error(label, TransportKind::Timeout, "total transfer timeout exceeded");

  // These variables describe the partial body and survive from one attempt to the next. They must
  // change together: a total or validator from one response must not be applied to the bytes of
  // another.
  std::string buffer;
  bool total_known = false;
  std::uint64_t total = 0;
  bool accepts_ranges = false;
  std::optional<std::string> validator;
  int attempt = 1;

  auto forget_all = [&] {
    buffer.clear();
    total_known = false;
    total = 0;
    accepts_ranges = false;
    validator.reset();
  };
  auto may_retry = [&] { return attempt < kDownloadAttempts && http::Clock::now() < deadline; };
  auto wait_and_advance = [&] {
    // The pause grows with the attempt number: with a step of one second it is 1 s, then 2 s.
    sleep_until_deadline(env.timeouts.backoff_step * attempt, deadline);
    ++attempt;
  };
  auto too_large_text = [&] {
    return label + ": the package is larger than the limit of " + std::to_string(limit) + " bytes";
  };

  for (;;) {
    if (http::Clock::now() >= deadline) return download_failure("network", deadline_text);
    // Without range support the bytes already held are useless, because the server would send the
    // file from the start again.
    const bool resume = !buffer.empty() && accepts_ranges;
    if (!resume) {
      buffer.clear();
      total_known = false;
      total = 0;
    }
    http::Options options;
    // Later attempts use HTTP/1.1, so a fault in the HTTP/2 path does not repeat.
    options.http2 = attempt == 1;
    options.connect_timeout = env.timeouts.download_connect;
    options.read_timeout = env.timeouts.download_read;
    options.tcp_keepalive = env.timeouts.tcp_keepalive;
    options.abort_deadline = deadline;
    // Identity encoding keeps the byte counts for ranges, the length check and the digest in terms
    // of the package file itself.
    options.headers = {"Accept: application/octet-stream", "Accept-Encoding: identity"};
    if (resume) {
      // Offsets start at 0, so with 1000 bytes held the first missing one is byte 1000.
      options.headers.push_back("Range: bytes=" + std::to_string(buffer.size()) + "-");
      // If the file has changed since, If-Range makes the server answer 200 with the whole new
      // file instead of a part that does not fit.
      if (validator) options.headers.push_back("If-Range: " + *validator);
    }

    // The callbacks write this and the code after perform reads it. None remains when no final
    // head arrived.
    Action action = Action::None;
    long status = 0;
    // Returning false makes perform end with End::Stopped, and action then says why.
    auto on_headers = [&](const http::Response& r) {
      status = r.status;
      // A 200 carries the whole file even if a range was asked for, so the bytes already held must
      // go or they would be doubled.
      if (status == 200) {
        buffer.clear();
        total_known = false;
        total = 0;
        if (const std::string* cl = r.header("content-length")) {
          // An unreadable length leaves the total unknown; the length check is then skipped and
          // the digest alone decides.
          if (auto n = parse_u64(*cl, false)) {
            total_known = true;
            total = *n;
          }
        }
        accepts_ranges = accepts_byte_ranges(r.header("accept-ranges"));
        validator.reset();
        if (const std::string* etag = r.header("etag"); etag != nullptr && http::is_visible_ascii(*etag)) {
          std::string t = text::trim(*etag);
          if (!t.empty()) validator = t;
        }
        if (total_known && total > limit) {
          action = Action::TooLarge;
          return false;
        }
        // Reserves no more than the cap on the strength of a header; a larger package still grows
        // the buffer as its data arrives.
        if (total_known) buffer.reserve(static_cast<std::size_t>(std::min(total, kMaxPreallocation)));
        action = Action::Read;
        return true;
      }
      if (status == 206 && resume) {
        const std::string* cr = r.header("content-range");
        std::optional<ContentRange> range;
        if (cr != nullptr && http::is_visible_ascii(*cr)) range = parse_content_range(*cr);
        // The part must join on exactly. With 1000 bytes held, "bytes 1000-4999/5000" fits, while
        // a start of 999 would repeat a byte. A different total points to another file.
        if (range && range->start == buffer.size() && (!total_known || range->total == total)) {
          total_known = true;
          total = range->total;
          if (total > limit) {
            action = Action::TooLarge;
            return false;
          }
          action = Action::Read;
          return true;
        }
        action = Action::BadRange;
        return false;
      }
      if (status == 416 && resume) {
        action = Action::RangeNotSatisfiable;
        return false;
      }
      action = (status == 429 || (status >= 500 && status <= 599)) ? Action::RetryStatus : Action::FinalStatus;
      return false;
    };
    auto on_chunk = [&](std::string_view chunk) {
      // Checked before appending, so the buffer stays within the limit even when no length was
      // announced or the announced one was too small.
      if (buffer.size() + chunk.size() > limit) {
        action = Action::TooLarge;
        return false;
      }
      buffer.append(chunk);
      return true;
    };

    http::Exchange ex = http::perform(env, req.url.href, options, on_headers, on_chunk);
    const std::string http_text = "the package URL answered HTTP " + std::to_string(status);

    if (ex.end == http::End::ClientFailed) {
      return download_failure("network", std::string(attempt == 1 ? "the HTTP client could not be built: "
                                                                  : "the HTTP/1.1 fallback client could not be built: ") +
                                             ex.error.text);
    }
    if (ex.end == http::End::Deadline) return download_failure("network", deadline_text);

    if (ex.end == http::End::Stopped) {
      // Each continue here goes on with the attempt loop. The default case takes the statuses that
      // are not worth repeating, such as 404.
      switch (action) {
        case Action::TooLarge:
          return download_failure("network", too_large_text());
        case Action::BadRange:
          forget_all();
          if (!may_retry()) {
            return download_failure("network", format_transport_error(label, TransportKind::Transfer,
                                                                      "unexpected Content-Range on resumed download"));
          }
          wait_and_advance();
          continue;
        case Action::RangeNotSatisfiable:
          forget_all();
          if (!may_retry()) return download_failure("http", http_text);
          wait_and_advance();
          continue;
        case Action::RetryStatus:
          // The held part is kept only if the server takes ranges; the next attempt then resumes
          // it.
          if (!accepts_ranges) buffer.clear();
          if (!may_retry()) return download_failure("http", http_text);
          wait_and_advance();
          continue;
        default:
          return download_failure("http", http_text);
      }
    }

    if (ex.end == http::End::Transport) {
      TransportKind kind = classify_transport_error(ex.error.curl_code, ex.error.after_headers);
      // Errors classed as Request end the download at once, even when attempts remain.
      if (kind != TransportKind::Request && may_retry()) {
        if (!accepts_ranges) buffer.clear();
        wait_and_advance();
        continue;
      }
      return download_failure("network", describe_transport_error(ex.error, url));
    }

    // The body ended cleanly.
    if (action != Action::Read) return download_failure("http", http_text);
    if (total_known && buffer.size() != total) {
      const std::string short_text = format_transport_error(
          label, TransportKind::Transfer,
          "incomplete download: got " + std::to_string(buffer.size()) + " of " + std::to_string(total) + " bytes");
      // Too many bytes cannot be repaired by a resume, so everything is forgotten. Too few are
      // kept for a resume if ranges are accepted.
      if (buffer.size() > total) {
        forget_all();
      } else if (!accepts_ranges) {
        buffer.clear();
        total_known = false;
        total = 0;
      }
      if (!may_retry()) return download_failure("network", short_text);
      wait_and_advance();
      continue;
    }
    break;
  }

  const std::string measured = sha256_hex(buffer);
  const std::uint64_t size = buffer.size();
  // Covers the joined body, so pieces from several attempts that do not belong together are caught
  // here as well.
  if (measured != req.sha256) {
    return download_reply(false, "checksum-mismatch", std::nullopt, size, measured,
                          "the measured sha256 " + measured + " does not match the announced " + req.sha256 +
                              "; nothing was written");
  }
  if (!env.app_cache_dir_error.empty() || env.app_cache_dir.empty()) {
    std::string why = env.app_cache_dir_error.empty() ? "no cache folder is known" : env.app_cache_dir_error;
    return download_reply(false, "write-failed", std::nullopt, size, measured, "the app cache directory is unavailable: " + why);
  }
  WrittenPackage written = write_package_file(updates_cache_dir(env), req.file_name, buffer);
  if (!written.ok) return download_reply(false, "write-failed", std::nullopt, size, measured, written.error);
  if (state == nullptr) {
    return download_reply(false, "write-failed", std::nullopt, size, measured, "the update runtime state was not registered");
  }
  // Recorded only now, after the digest has matched and the file is in place, and under its
  // canonical path.
  written.identity.sha256 = measured;
  record_verified_package(*state, written.path, written.identity);
  return download_reply(true, "ok", lossy_utf8(written.path.native()), size, measured, std::nullopt);
}

}  // namespace quor::updates
