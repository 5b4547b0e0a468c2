#pragma once
// The host's own blocking HTTP/1.1 client for its daemon on 127.0.0.1: one request per connection, the
// whole answer read into memory (at most a little over 1 MiB), no TLS, proxy, redirect or keep-alive.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor/text.hpp"
#include <utility>
#include <variant>
#include <vector>

namespace quor::sidecar {

// A system error: the errno (0 for the client's own errors) and its text.
struct SysError {
  int code = 0;
  std::string message;
};

// "Connection refused (os error 111)".
using text::os_error_text;
SysError os_error(int err);

template <class T>
class SysResult {
 public:
  SysResult(T v) : v_(std::move(v)) {}          // NOLINT(google-explicit-constructor)
  SysResult(SysError e) : v_(std::move(e)) {}   // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const SysError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SysError> v_;
};

inline constexpr std::size_t MAX_HTTP_ANSWER_BYTES = 1024 * 1024;

struct HttpResponse {
  std::uint16_t status = 0;
  std::string text;  // status line, headers and body, as UTF-8 with invalid sequences replaced
};

using Headers = std::vector<std::pair<std::string, std::string>>;

SysResult<HttpResponse> loopback_http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                              const Headers& headers, const std::optional<std::string>& body,
                                              std::chrono::milliseconds timeout);

struct Compatible {};
struct Incompatible {
  std::string reason;
};
struct Unreachable {};
using ProbeOutcome = std::variant<Compatible, Incompatible, Unreachable>;

// GET /health. The answer must be 200 with a strict JSON object whose `ok` and `sessionAppend` are true and
// whose `instanceId` equals the expected id (when one is expected).
ProbeOutcome probe_health(std::uint16_t port, std::string_view expected_instance_id,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2'000));

// The preferred port when it can be bound on 127.0.0.1 (0: none), otherwise one the system picks.
SysResult<std::uint16_t> choose_loopback_port(std::uint16_t preferred);

// True when a listener can be bound on 127.0.0.1:port right now (it is released at once).
bool loopback_port_free(std::uint16_t port);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) { return text::lossy_utf8(bytes); }

// The text in double quotes with backslash escapes, as a debugger shows a string.
inline std::string debug_quote(std::string_view s) { return text::quoted_form(s); }

}  // namespace quor::sidecar
