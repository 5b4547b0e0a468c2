/*
 * Checks web addresses and fetches them, following redirects one hop at a time. fetch_url passes
 * the first address and each redirect target through web_url before handing it to transfer, so the
 * same rules hold for the whole chain. One deadline covers all hops, and the result describes the
 * last hop that answered, together with a failure kind if the chain could not be finished.
 */
#include "fetcher.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "transfer.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) quor-web-fetch/1";

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  // libcurl allocates the text, so it is copied and then released with curl_free.
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> web_url(std::string_view text, UrlProblem& problem) {
  // Set in advance so that the early returns below report it; the more specific problems overwrite
  // it.
  problem = UrlProblem::NotAbsolute;
  if (text.empty() || text.size() > 8192) return std::nullopt;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  Url u(curl_url(), curl_url_cleanup);
  // Schemes libcurl does not support are let through the parser, so that they are reported below
  // as NotWeb and not as a malformed address.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  *scheme = quor::text::ascii_lower(*scheme);
  if (*scheme != "http" && *scheme != "https") {
    problem = UrlProblem::NotWeb;
    return std::nullopt;
  }
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD)) {
    problem = UrlProblem::UserInfo;
    return std::nullopt;
  }
  // The result is the address as libcurl puts it back together, which may differ in form from the
  // text given.
  auto full = part(u.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  problem = UrlProblem::None;
  return full;
}

bool is_header_value(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string url_encode(std::string_view value) {
  curl_ready();
  char* out = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

FetchResult fetch_url(const FetchRequest& request) {
  FetchResult result;
  const auto deadline = Clock::now() + request.deadline;
  auto target = web_url(request.url, result.url_problem);
  if (!target) {
    result.failure = FetchFailure::BadUrl;
    return result;
  }
  TransferRequest hop;
  hop.headers = request.headers;
  hop.policy = request.policy;
  hop.max_bytes = request.max_bytes;
  hop.user_agent = USER_AGENT;
  hop.compressed = true;
  for (int redirects = 0;; ++redirects) {
    hop.url = *target;
    // Each hop gets only what is left: with 10 seconds in all and 4 spent on the first hop, the
    // second has 6.
    hop.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    TransferResult r = transfer(hop);
    result.truncated = r.end == TransferEnd::Truncated;
    switch (r.end) {
      case TransferEnd::Complete:
      case TransferEnd::Truncated:
      case TransferEnd::Enough: break;
      case TransferEnd::Refused:
        result.failure = FetchFailure::AddressRefused;
        result.detail = r.refused;
        return result;
      case TransferEnd::Timeout:
        result.failure = FetchFailure::Timeout;
        result.detail = r.error;
        return result;
      case TransferEnd::Failed:
      case TransferEnd::NotStarted:
        result.failure = FetchFailure::Network;
        result.detail = r.error;
        return result;
    }
    result.status = r.status;
    result.url = *target;
    result.content_type = std::move(r.content_type);
    result.body = std::move(r.body);
    // A redirect status without a target is an ordinary answer and is returned as it is.
    if (!is_redirect(result.status) || r.redirect_url.empty()) return result;
    // With a limit of 2, the first two redirects are followed and a third fails, keeping its
    // status and body in the result; with 0 the first one fails.
    if (redirects >= request.max_redirects) {
      result.failure = FetchFailure::TooManyRedirects;
      return result;
    }
    target = web_url(r.redirect_url, result.url_problem);
    if (!target) {
      result.failure = FetchFailure::BadUrl;
      result.detail = r.redirect_url;
      return result;
    }
  }
}

}  // namespace quord
