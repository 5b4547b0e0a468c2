#include "quor/sidecar/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "quor/json_parse.hpp"
#include "quor/text.hpp"

namespace quor::sidecar {
namespace {

constexpr std::size_t READ_CHUNK = 8192;
// The JSON reader quotes what it last read; from a 1-MiB answer that would flood the status and the log.
constexpr std::size_t MAX_READER_ERROR_CODE_POINTS = 200;
using Clock = std::chrono::steady_clock;

// Closes the descriptor on each way out of a function. Copying is disabled because two owners
// would close the same number twice, possibly hitting a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

SysError timed_out(const char* what) { return SysError{ETIMEDOUT, std::string(what) + " timed out"}; }

// Connects in non-blocking mode, because a blocking connect would not keep to the caller's limit.
// The flags are put back at the end, since the sends and reads that follow rely on blocking calls
// with socket timeouts.
SysResult<bool> connect_with_timeout(int fd, std::uint16_t port, std::chrono::milliseconds timeout) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return os_error(errno);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    // A fixed deadline, so polls interrupted by signals do not extend the wait. The remainder is
    // cut to whole milliseconds, and less than one counts as timed out.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return timed_out("connecting");
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return os_error(errno);
      if (r == 0) return timed_out("connecting");
      break;
    }
    // poll also reports a socket as writable when the connection was refused; SO_ERROR holds the
    // real outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  if (fcntl(fd, F_SETFL, flags) < 0) return os_error(errno);
  return true;
}

SysResult<bool> set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // Splits the limit into seconds and microseconds: 1500 ms is 1,500,000 us, giving 1 s and
  // 500,000 us. It bounds each send or recv separately, not the whole exchange.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (us <= 0) us = 1;  // a zero timeval would mean "block forever"
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  return true;
}

std::string build_request(std::uint16_t port, std::string_view method, std::string_view path, const Headers& headers,
                          const std::optional<std::string>& body) {
  std::string req;
  req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  // The read loop takes the peer's close as the end of the answer, so the server is asked not to
  // keep the connection open.
  req.append("Connection: close\r\n");
  for (const auto& [name, value] : headers) req.append(name).append(": ").append(value).append("\r\n");
  if (body) {
    req.append("Content-Type: application/json\r\n");
    // Counted in bytes, as HTTP requires, and sent for an empty body too; without a body neither
    // content header is written.
    req.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  req.append("\r\n");
  if (body) req.append(*body);
  return req;
}

// Takes the second word of the first line: "HTTP/1.1 200 OK" gives 200. The version word is
// skipped unchecked. "200x", a missing word or 70000 gives nothing.
std::optional<std::uint16_t> parse_status(const std::string& text) {
  std::string_view line(text);
  std::size_t lf = line.find('\n');
  if (lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;  // the version word
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  std::string_view word = line.substr(start, i - start);
  // from_chars does not accept a leading plus, so one is removed first.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || p != word.data() + word.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The members of the health answer this host reads; others are ignored.
std::optional<std::string> health_payload_error(const std::string& body, bool& ok, bool& session_append,
                                                std::optional<std::string>& instance_id) {
  // Returns the reason the body is refused, or nothing when it is acceptable. The outputs are
  // filled along the way, so they are complete only when nothing is returned.
  ParsedJson parsed = parse_json(body);
  if (!parsed.ok) return text::cut_with_ellipsis(parsed.error, MAX_READER_ERROR_CODE_POINTS);
  const Json& v = parsed.value;
  if (!v.is_object()) return "invalid type: " + json_type_phrase(v) + ", expected struct HealthPayload";
  // A repeated member that matters here is an error, so the verdict never depends on which of two
  // values the parser kept.
  for (const auto& name : duplicates_at(parsed.duplicates, "")) {
    if (name == "ok" || name == "sessionAppend" || name == "instanceId") return "duplicate field `" + name + "`";
  }
  auto it = v.find("ok");
  if (it == v.end()) return std::string("missing field `ok`");
  if (!it->is_boolean()) return "invalid type: " + json_type_phrase(*it) + ", expected a boolean for `ok`";
  ok = it->get<bool>();
  session_append = false;
  // Null counts as absent for the two optional members: sessionAppend becomes false, and
  // instanceId leaves the output as it came in.
  if (auto s = v.find("sessionAppend"); s != v.end() && !s->is_null()) {
    if (!s->is_boolean()) return "invalid type: " + json_type_phrase(*s) + ", expected a boolean for `sessionAppend`";
    session_append = s->get<bool>();
  }
  if (auto s = v.find("instanceId"); s != v.end() && !s->is_null()) {
    if (!s->is_string()) return "invalid type: " + json_type_phrase(*s) + ", expected a string for `instanceId`";
    instance_id = s->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace


SysError os_error(int err) { return SysError{err, os_error_text(err)}; }

SysResult<HttpResponse> loopback_http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                              const Headers& headers, const std::optional<std::string>& body,
                                              std::chrono::milliseconds timeout) {
  // The result's text is the whole answer, status line and headers included. A status such as 404
  // or 500 is still a success here; errors are for transport failures and answers without a
  // readable status.
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return os_error(errno);
  if (auto c = connect_with_timeout(sock.get(), port, timeout); !c) return c.error();
  if (auto t = set_timeouts(sock.get(), timeout); !t) return t.error();

  const std::string req = build_request(port, method, path, headers, body);
  std::size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL: a daemon that hung up must not take the host down with SIGPIPE.
    ssize_t n = ::send(sock.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // With a socket timeout set, an expired send shows up as EAGAIN; it is reported as ETIMEDOUT
    // so the message says what happened. The recv below does the same.
    if (n < 0) return os_error(errno == EAGAIN ? ETIMEDOUT : errno);
    if (n == 0) return SysError{0, "failed to write whole buffer"};
    sent += static_cast<std::size_t>(n);
  }

  std::string raw;
  char chunk[READ_CHUNK];
  // The size is checked before each read, so the text may pass the limit by up to one chunk of
  // 8192 bytes. A longer answer is cut there, not refused.
  while (raw.size() <= MAX_HTTP_ANSWER_BYTES) {
    ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) break;  // a reset after the answer reads like a close
    if (n < 0) return os_error(errno == EAGAIN ? ETIMEDOUT : errno);
    if (n == 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  HttpResponse resp;
  resp.text = utf8_lossy(raw);
  auto status = parse_status(resp.text);
  if (!status) return SysError{0, "no HTTP status line"};
  resp.status = *status;
  return resp;
}

ProbeOutcome probe_health(std::uint16_t port, std::string_view expected_instance_id, std::chrono::milliseconds timeout) {
  auto r = loopback_http_request(port, "GET", "/health", {}, std::nullopt, timeout);
  // Any transport failure, including an answer without a status line, counts as nobody there yet;
  // a readable but wrong answer becomes Incompatible with its reason.
  if (!r) return Unreachable{};
  const HttpResponse& resp = r.value();
  if (resp.status != 200) {
    return Incompatible{"/health returned HTTP " + std::to_string(resp.status) + ", expected 200"};
  }
  // The body starts after the first blank line: 4 bytes past a CRLF pair, or 2 past a bare "\n\n"
  // when no CRLF one exists.
  std::size_t sep = resp.text.find("\r\n\r\n");
  std::size_t body_at = sep == std::string::npos ? sep : sep + 4;
  if (sep == std::string::npos) {
    sep = resp.text.find("\n\n");
    body_at = sep == std::string::npos ? sep : sep + 2;
  }
  if (sep == std::string::npos) return Incompatible{"malformed HTTP health response"};
  bool ok = false, session_append = false;
  std::optional<std::string> instance_id;
  if (auto err = health_payload_error(resp.text.substr(body_at), ok, session_append, instance_id)) {
    return Incompatible{"health payload is not compatible JSON: " + *err};
  }
  if (!ok) return Incompatible{"health payload did not report ok: true"};
  if (!session_append) return Incompatible{"health payload is missing required sessionAppend capability"};
  // An empty expected id skips the identity check, so any healthy daemon passes.
  if (!expected_instance_id.empty()) {
    // Whatever answers on the port receives the token next, so only our own child may pass.
    if (!instance_id) {
      return Incompatible{"health payload reported no instanceId (expected " + debug_quote(expected_instance_id) + ")"};
    }
    if (*instance_id != expected_instance_id) {
      return Incompatible{"health payload reported foreign instanceId " + debug_quote(*instance_id) + " (expected " +
                          debug_quote(expected_instance_id) + ")"};
    }
  }
  return Compatible{};
}

namespace {

// On success the caller owns the listening descriptor and must close it. Port 0 lets the kernel
// choose.
SysResult<int> bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  // The same option the daemon listens with, so a port whose old connections linger is still "free".
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  // With SO_REUSEADDR, Linux may let two sockets bind the same port while neither listens, so
  // listen is part of the test.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return os_error(e);
  }
  return fd;
}

}  // namespace

// Tells only how things stood at the moment of the call: the test socket is closed again before
// returning, so the port is not reserved.
bool loopback_port_free(std::uint16_t port) {
  auto fd = bind_loopback(port);
  if (!fd) return false;
  ::close(fd.value());
  return true;
}

SysResult<std::uint16_t> choose_loopback_port(std::uint16_t preferred) {
  // Zero means no preference and goes straight to a port of the kernel's choosing. A taken
  // preferred port is not an error; it is noted on stderr and replaced.
  if (preferred != 0) {
    auto fd = bind_loopback(preferred);
    if (fd) {
      ::close(fd.value());
      return preferred;
    }
    std::string line = "[quor] loopback port " + std::to_string(preferred) + " is unavailable (" +
                       fd.error().message + "); using an ephemeral port\n";
    std::fputs(line.c_str(), stderr);
  }
  auto fd = bind_loopback(0);
  if (!fd) return fd.error();
  Fd guard(fd.value());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // The kernel picked the number during bind, so it has to be read back, in network byte order.
  // The guard then closes the socket, freeing the port for the daemon.
  if (::getsockname(guard.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error(errno);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}



}  // namespace quor::sidecar
