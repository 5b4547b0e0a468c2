#pragma once
// One HTTP exchange of the daemon with another server (libcurl): http and https only, redirects never followed
// by libcurl itself, a time limit, a bound on the answer's size, the answer headers a caller asks for, and,
// when the caller names an address policy, every connection checked against it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "address_rules.hpp"

namespace quord {

struct TransferResult;

struct TransferRequest {
  std::string method = "GET";  // GET, POST (sends `body`) or another verb without a body (DELETE)
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{0};  // the whole exchange; none left ends it as timed out before it starts
  std::size_t max_bytes = 0;             // of the answer's body
  // Checked on each address a name resolved to, as the connection opens; no proxy from the environment then,
  // so the check sees the peer. Without one any address the URL names is reached, as the environment says.
  std::optional<AddressPolicy> policy;
  const char* user_agent = nullptr;
  bool compressed = false;              // asks for and decodes the encodings libcurl knows
  std::vector<std::string> keep_headers;  // lower-case names of the answer headers to keep
  // Asked after each piece of the body that arrived (`before`: the body's size until then); true ends the
  // transfer there, with what arrived.
  std::function<bool(const TransferResult& so_far, std::size_t before)> enough;
};

enum class TransferEnd {
  Complete,
  Truncated,   // the body reached max_bytes; what fitted is kept
  Enough,      // `enough` ended it
  Refused,     // the policy refused the address (`refused`) and nothing else could be reached
  Timeout,
  Failed,      // no answer: `error`, `error_name`
  NotStarted,  // libcurl could not set the transfer up: `error`
};

struct TransferResult {
  TransferEnd end = TransferEnd::Complete;
  std::string error;       // libcurl's own account of this failure, or the code's short text
  std::string error_name;  // the code's short text ("Couldn't connect to server")
  std::string refused;     // the first address the policy refused
  long status = 0;
  std::string content_type;  // as libcurl read it, parameters included
  std::string redirect_url;  // the absolute target of a redirect answer
  std::map<std::string, std::string> headers;  // the kept ones, by lower-case name, trimmed
  std::string body;

  std::string header(const std::string& lower_name) const;
};

TransferResult transfer(const TransferRequest& request);

// libcurl's one-time set-up, for the pieces that use its helpers without a transfer.
void curl_ready();

}  // namespace quord
