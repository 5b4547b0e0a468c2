#pragma once
// One HTTPS exchange over libcurl with the update rules built in: https only, fresh connection, no
// automatic redirects (each hop is checked against the allowed hosts), the test seams of the env.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor/updates/env.hpp"
#include "quor/updates/transport.hpp"

namespace quor::updates::http {

using Clock = std::chrono::steady_clock;

struct Options {
  bool http2 = true;  // negotiate HTTP/2 by ALPN; false: HTTP/1.1 only
  std::chrono::milliseconds connect_timeout{20'000};
  // libcurl has no read time-out: a transfer slower than 1 byte/s for this long is a time-out.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> tcp_keepalive;
  // libcurl's own overall limit (a time-out error when it passes).
  std::optional<Clock::time_point> overall_deadline;
  // Checked by the transfer callbacks: passing it ends the exchange with End::Deadline.
  std::optional<Clock::time_point> abort_deadline;
  std::vector<std::string> headers;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-cased names, trimmed values
  const std::string* header(std::string_view name) const;
};

enum class End { Complete, Stopped, Deadline, Transport, ClientFailed };

struct Exchange {
  End end = End::Transport;
  bool got_headers = false;
  Response response;
  TransportError error;  // End::Transport; End::ClientFailed carries the text only
};

// `on_headers` sees the head of the final response (after redirects) and returns false to stop
// before the body; `on_chunk` sees each chunk of the body and returns false to stop.
Exchange perform(const UpdateEnv& env, const std::string& url, const Options& options,
                 const std::function<bool(const Response&)>& on_headers,
                 const std::function<bool(std::string_view)>& on_chunk);

// Printable ASCII (space to tilde) and tabs only.
bool is_visible_ascii(std::string_view value);

}  // namespace quor::updates::http
