/*
 * Shared helpers for the request handlers: they read parameters and JSON bodies, check keys, open
 * the workspace, shape answers, and handle small files, ids and sockets. Checks that may refuse a
 * request return an optional Response, where nullopt means carry on and a value is the answer to
 * send. Parsing helpers use nullopt or a discarded Json for unusable input instead of throwing. A
 * handler typically reads the body first, takes its values from the body or the query, and turns
 * any failure into an answer through tool_error.
 */
#include "service.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "approvals.hpp"
#include "quor/clock.hpp"
#include "quor/fd_write.hpp"
#include "quor/hex.hpp"
#include "quor/text.hpp"

namespace quord {

// The replace handler matters: dump throws on invalid UTF-8 by default, and answers may carry
// bytes that came from files or requests.
Response json_answer(int status, const Json& j) {
  return Response::json(status, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response tool_error(int status, std::string_view code, std::string_view message) {
  return json_answer(status, Json{{"error", message}, {"code", code}, {"isError", true}});
}

Response approvals_full() {
  return tool_error(429, "APPROVALS_FULL",
                    "Слишком много операций ждут решения (" + std::to_string(ApprovalStore::MAX_HELD) +
                        "): решите или отклоните ожидающие и повторите.");
}

Response invalid(std::string_view message) { return tool_error(400, "INVALID_ARGUMENT", message); }

// The first pair with the name wins: in "a=1&b&a=2", a is "1", b is empty and c is nullopt. A
// value that cannot be decoded also gives nullopt, so callers see it as absent; a key that cannot
// be decoded is passed over.
std::optional<std::string> query_param(const std::string& query, std::string_view name) {
  std::string_view rest(query);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    if (key && *key == name) {
      return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    }
  }
  return std::nullopt;
}

// Scans the raw text before parsing, so an over-deep tree is never built; dump, for one, recurses
// once per level. It does not check that the JSON is well formed: brackets need not match, and
// surplus closing ones leave the depth at zero.
bool nested_too_deeply(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside a string do not count. The escape flag covers one character, so in "a\"["
    // the quote after the backslash does not end the string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly MAX_JSON_DEPTH levels still pass.
      if (++depth > MAX_JSON_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Failure is a discarded Json, to be tested with is_discarded. The length is checked first, so the
// depth scan is bounded too; `why` is written only on failure.
Json parse_json_text(std::string_view text, std::string* why, std::size_t max_bytes) {
  auto refuse = [&](const char* reason) {
    if (why != nullptr) *why = reason;
    return Json(Json::value_t::discarded);
  };
  if (text.size() > max_bytes) return refuse("JSON text too long");
  if (nested_too_deeply(text)) return refuse(JSON_TOO_DEEP_TEXT);
  // The false turns parse exceptions off, which is why the result is tested instead of caught.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return refuse("not JSON");
  return j;
}

std::optional<Json> body_object(const Request& req) {
  // A blank body counts as an empty object, so a request may give its parameters in the query
  // alone.
  if (quor::text::trim(quor::text::lossy_utf8(req.body)).empty()) return Json::object();
  Json j = parse_json_text(req.body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Missing and null both give an empty text, which the caller cannot tell from one that was sent;
// nullopt is kept for a value of another type.
std::optional<std::string> text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return quor::text::lossy_utf8(it->get<std::string>());
}

// The body takes precedence over the query, but a body member that is not a text is passed over
// and the query is tried.
std::optional<std::string> text_param(const Request& req, const Json& body, std::string_view name) {
  auto it = body.find(std::string(name));
  if (it != body.end() && it->is_string()) return it->get<std::string>();
  return query_param(req.query, name);
}

// A timeout of 0 makes this a check that does not wait. POLLRDHUP also reports a peer that has
// only closed its sending side, so that counts as gone; a negative fd means there is no peer to
// watch.
bool peer_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::optional<Response> wait_params(const Request& req, bool& wait, int& timeout_ms) {
  constexpr int DEFAULT_WAIT_MS = 30000;
  constexpr int MAX_WAIT_MS = 120000;
  wait = query_param(req.query, "wait").value_or("") == "true";
  timeout_ms = DEFAULT_WAIT_MS;
  if (auto t = query_param(req.query, "timeout_ms"); t && !t->empty()) {
    char* end = nullptr;
    double v = std::strtod(t->c_str(), &end);
    // The end pointer must reach the end of the text, so "10s" is refused while "1e3" is read as
    // 1000.
    if (end != t->c_str() + t->size() || !std::isfinite(v) || v < 1) {
      return invalid("timeout_ms должен быть числом от 1 до 120000.");
    }
    // The cap is applied while the value is still a double, so a huge number cannot overflow the
    // int: 200000 becomes 120000 and is not refused.
    timeout_ms = static_cast<int>(std::min<double>(std::round(v), MAX_WAIT_MS));
  }
  return std::nullopt;
}

std::optional<Response> offset_param(const Request& req, std::size_t& offset) {
  offset = 0;
  if (auto o = query_param(req.query, "offset"); o && !o->empty()) {
    char* end = nullptr;
    double v = std::strtod(o->c_str(), &end);
    if (end != o->c_str() + o->size() || !std::isfinite(v) || v < 0) {
      return invalid("offset должен быть неотрицательным числом.");
    }
    // Fractions are cut off: 12.9 becomes 12.
    offset = static_cast<std::size_t>(std::floor(v));
  }
  return std::nullopt;
}

// Length of the text without a character cut off at its end. For "a" followed by E2 82, one
// continuation byte is stepped over, the lead E2 needs 3 bytes and only 2 are there, so the result
// is 1. Other invalid bytes are left in place.
std::size_t whole_utf8_prefix(std::string_view s) {
  std::size_t n = s.size();
  std::size_t back = 0;
  while (back < 4 && back < n && (static_cast<unsigned char>(s[n - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back < n) {
    unsigned char lead = static_cast<unsigned char>(s[n - 1 - back]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1 && lead >= 0xC0) return n - 1 - back;
  }
  return n;
}

// Differences are gathered over the whole length with no early exit, so the time taken does not
// tell how many leading bytes matched. Texts of different length are told apart at once.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<Response> admin_refusal(const Request& req, const std::string& admin_key) {
  // With no key configured every call is refused, whatever the header holds.
  if (admin_key.empty()) {
    return tool_error(403, "ADMIN_KEY_NOT_CONFIGURED", "the daemon was started without $QUOR_ADMIN_KEY; administrator calls are refused");
  }
  const std::string* sent = req.header("x-admin-key");
  if (sent == nullptr || sent->empty()) return tool_error(403, "ADMIN_KEY_REQUIRED", "the X-Admin-Key header is required");
  if (!same_secret(*sent, admin_key)) return tool_error(403, "ADMIN_KEY_INVALID", "the X-Admin-Key header does not match");
  return std::nullopt;
}

std::optional<Response> token_refusal(const Request& req, const std::string& token) {
  // Must come before the comparison: an empty header would equal an empty token.
  if (token.empty()) {
    return Response::error(403, "DAEMON_TOKEN_NOT_CONFIGURED", "the daemon has no token configured");
  }
  const std::string* sent = req.header("x-quor-token");
  if (sent == nullptr || !same_secret(*sent, token)) {
    return Response::error(401, "DAEMON_TOKEN_INVALID", "the x-quor-token header does not match");
  }
  return std::nullopt;
}

// Fills either the workspace or the refusal. The folder named in the request goes before the
// fallback.
OpenedWorkspace request_workspace(const Request& req, const Json& body, const std::string& fallback) {
  OpenedWorkspace out;
  std::string folder = text_param(req, body, "workspace").value_or("");
  // Trimming serves only the blank test; the folder is opened exactly as it was sent.
  if (quor::text::trim(quor::text::lossy_utf8(folder)).empty()) folder = fallback;
  if (folder.empty()) {
    out.refusal = tool_error(400, "WORKSPACE_REQUIRED", "the request names no workspace folder");
    return out;
  }
  PathFailure f;
  out.ws = Workspace::open(folder, f);
  if (!out.ws) {
    std::string why = f.kind == PathError::Invalid ? "is not an absolute path"
                      : f.kind == PathError::NotFound ? "does not exist"
                      : f.kind == PathError::NotADirectory ? "is not a folder"
                                                           : "cannot be opened";
    out.refusal = tool_error(f.kind == PathError::NotFound ? 404 : 400, "WORKSPACE_UNAVAILABLE",
                             "the workspace " + quor::text::quoted_form(folder) + " " + why);
  }
  return out;
}

Response path_refusal(std::string_view tool, std::string_view path, const PathFailure& f) {
  std::string at = "[" + std::string(tool) + "] " + std::string(path) + ": ";
  switch (f.kind) {
    case PathError::Invalid: return invalid("path должен быть непустой строкой без NUL.");
    case PathError::Outside:
      return tool_error(403, "PATH_OUTSIDE_WORKSPACE", at + "путь выходит за пределы рабочей папки; ничего не сделано.");
    case PathError::Link:
      return tool_error(403, "PATH_OUTSIDE_WORKSPACE",
                        at + "путь проходит через ссылку, которая не остаётся внутри рабочей папки; ничего не сделано.");
    case PathError::NotFound: return tool_error(404, "FILE_NOT_FOUND", at + "файл не найден.");
    case PathError::NotADirectory: return tool_error(400, "NOT_A_DIRECTORY", at + "часть пути не является папкой.");
    case PathError::IsADirectory: return tool_error(400, "IS_A_DIRECTORY", at + "это папка, а не файл.");
    case PathError::NotAFile: return tool_error(400, "NOT_A_FILE", at + "это не обычный файл.");
    case PathError::Io:
    case PathError::None: break;
  }
  // Only Io and None get this far, and the stored errno then separates a denied access from other
  // failures.
  if (f.err == EACCES || f.err == EPERM) return tool_error(403, "FORBIDDEN", at + "нет доступа.");
  return tool_error(500, "IO_ERROR", at + "ошибка ввода-вывода (" + std::strerror(f.err) + ").");
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  // Streaming an empty file sets the fail bit on `text`, but str() still gives an empty text, so
  // an empty file is not mistaken for an unreadable one.
  text << in.rdbuf();
  return text.str();
}

// Readers see either the old file or the whole new one, because the text goes to a temporary file
// beside the target and rename replaces the target in one step.
bool write_atomically(const std::string& path, const std::string& text) {
  const std::size_t slash = path.rfind('/');
  // Creates only the last folder of the path. The result is ignored because the folder usually
  // exists; if it is really missing, the open below fails.
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
  const std::string tmp = path + "." + random_id().substr(0, 8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Synced before the rename, so a crash cannot leave the final name on data that never reached
  // the disk.
  bool ok = quor::write_all(fd, text) && fsync(fd) == 0;
  // close stands first so that it runs even after a failed write; its own error also counts as
  // failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// The time in the new name keeps files set aside at different moments apart.
void keep_aside(const std::string& path) {
  std::rename(path.c_str(), (path + ".unreadable-" + std::to_string(now_ms())).c_str());
}

// Bytes and characters are the same here, as only ASCII is accepted. Dots and slashes are refused,
// so an id cannot lead to another folder.
bool is_plain_id(std::string_view id, std::size_t max_chars) {
  if (id.empty() || id.size() > max_chars) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// Dots are allowed except in front, which rules out ".", ".." and hidden names; a slash is never
// accepted.
bool is_plain_name(std::string_view name, std::size_t max_chars) {
  if (name.empty() || name.size() > max_chars || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
    clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  // Padding may stand only at the end, two signs at most: "TQ==" passes, "T=Q=" does not.
  if (clean.find('=') < clean.size() - pad) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields 3, and taking off the 2 padding
  // signs leaves the single byte "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// 16 random bytes as 32 hex digits; callers may cut it shorter. getrandom may be interrupted or
// deliver fewer bytes than asked, hence the loop.
std::string random_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: an identifier that could be guessed is worse than stopping
    got += static_cast<std::size_t>(n);
  }
  return quor::hex_lower(b);
}

long long now_ms() { return static_cast<long long>(quor::wall_clock_millis()); }

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed connection into
// an error return instead of SIGPIPE. After false, some of the data may already have been sent.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// UTC with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z. gmtime_r fills a local struct, so
// concurrent requests do not share a buffer.
std::string iso_time(long long epoch_ms) {
  std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(epoch_ms % 1000));
  return buf;
}

}  // namespace quord
