#pragma once
// How a failed HTTP exchange is described and whether a download tries again after it.

#include <string>
#include <string_view>

#include "quor/updates/url_rules.hpp"

namespace quor::updates {

struct TransportError {
  int curl_code = 0;           // libcurl's CURLcode
  bool after_headers = false;  // the response head had arrived: the failure hit the body
  std::string text;            // libcurl's own words
};

// Time-outs (connect, read, overall) are Timeout; name resolution, TCP connect, TLS handshake and
// proxy set-up are Connection; anything that breaks the body after the head is Transfer; the rest
// (sending, a reply that never came, a malformed head) is Request. Downloads retry all but Request.
TransportKind classify_transport_error(int curl_code, bool after_headers);

// format_transport_error(url_label(url), kind, text).
std::string describe_transport_error(const TransportError& error, std::string_view url);

}  // namespace quor::updates
