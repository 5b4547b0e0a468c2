#pragma once
// GET requests of the web tools to outside servers (libcurl): http and https only, no user info, every
// redirect checked again, the connected address checked against a policy, a size cap and a deadline.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_rules.hpp"

namespace quord {

inline constexpr std::size_t MAX_FETCH_BYTES = 5 * 1024 * 1024;
inline constexpr int MAX_FETCH_REDIRECTS = 5;

// Why a text is not a URL the web tools may request.
enum class UrlProblem { None, NotAbsolute, NotWeb, UserInfo };

// The URL in its normalised form when it is an absolute http(s) URL with a host and no user info.
std::optional<std::string> web_url(std::string_view text, UrlProblem& problem);

struct FetchRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  AddressPolicy policy = AddressPolicy::PublicOnly;
  std::size_t max_bytes = MAX_FETCH_BYTES;
  std::chrono::milliseconds deadline{20000};
  int max_redirects = MAX_FETCH_REDIRECTS;
};

enum class FetchFailure { None, BadUrl, AddressRefused, TooManyRedirects, Timeout, Network };

struct FetchResult {
  FetchFailure failure = FetchFailure::None;
  UrlProblem url_problem = UrlProblem::None;  // with BadUrl: of the first URL or of a redirect target
  std::string detail;                         // the refused address, or the transfer's error text
  long status = 0;
  std::string content_type;  // as sent, parameters included
  std::string url;           // after the redirects
  std::string body;
  bool truncated = false;  // the body stopped at max_bytes
};

FetchResult fetch_url(const FetchRequest& request);

// A header value the daemon may pass on: visible ASCII, no line breaks.
bool is_header_value(std::string_view value);

// Percent-encoding of one query value (RFC 3986 unreserved characters kept).
std::string url_encode(std::string_view value);

}  // namespace quord
