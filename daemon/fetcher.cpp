#include "fetcher.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quord {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long CONNECT_TIMEOUT_MS = 10000;
constexpr const char* USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) quor-web-fetch/1";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// One transfer's state, shared with libcurl's callbacks.
struct Hop {
  AddressPolicy policy = AddressPolicy::PublicOnly;
  std::size_t max_bytes = 0;
  std::string* body = nullptr;
  bool truncated = false;
  std::string refused;  // the first address the policy refused
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t len = size * n;
  std::size_t room = hop->max_bytes - std::min(hop->max_bytes, hop->body->size());
  if (len > room) {
    hop->body->append(data, room);
    hop->truncated = true;
    return 0;  // ends the transfer; what arrived is kept
  }
  hop->body->append(data, len);
  return len;
}

// Every connection, to each address a name resolved to, passes here: the place where a name that
// resolves (or is rebound) to a private address is stopped.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  const auto* sa = reinterpret_cast<const sockaddr*>(&address->addr);
  if (!address_allowed(address_kind(sa), hop->policy)) {
    if (hop->refused.empty()) hop->refused = address_text(sa);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> web_url(std::string_view text, UrlProblem& problem) {
  problem = UrlProblem::NotAbsolute;
  if (text.empty() || text.size() > 8192) return std::nullopt;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  Url u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(), [](unsigned char c) { return std::tolower(c); });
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
  auto full = part(u.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  problem = UrlProblem::None;
  return full;
}

bool is_header_value(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string url_encode(std::string_view value) {
  global_init();
  char* out = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

FetchResult fetch_url(const FetchRequest& request) {
  global_init();
  FetchResult result;
  const auto deadline = Clock::now() + request.deadline;
  auto target = web_url(request.url, result.url_problem);
  if (!target) {
    result.failure = FetchFailure::BadUrl;
    return result;
  }
  curl_slist* list = nullptr;
  for (const std::string& h : request.headers) {
    curl_slist* grown = curl_slist_append(list, h.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      result.failure = FetchFailure::Network;
      result.detail = "out of memory";
      return result;
    }
    list = grown;
  }
  Slist headers(list);
  for (int redirects = 0;; ++redirects) {
    Easy curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
      result.failure = FetchFailure::Network;
      result.detail = "libcurl could not create a transfer";
      return result;
    }
    long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) {
      result.failure = FetchFailure::Timeout;
      return result;
    }
    result.body.clear();
    Hop hop{request.policy, request.max_bytes, &result.body};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, target->c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // each redirect is checked here before it is followed
    curl_easy_setopt(h, CURLOPT_PROXY, "");           // no proxy from the environment: the address check must see the peer
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(left, CONNECT_TIMEOUT_MS));
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    result.truncated = hop.truncated;
    if (!hop.refused.empty() && rc != CURLE_OK) {
      result.failure = FetchFailure::AddressRefused;
      result.detail = hop.refused;
      return result;
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.truncated)) {
      result.failure = rc == CURLE_OPERATION_TIMEDOUT ? FetchFailure::Timeout : FetchFailure::Network;
      result.detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return result;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    result.url = *target;
    char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    result.content_type = type != nullptr ? type : "";
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (!is_redirect(result.status) || next == nullptr) return result;
    if (redirects >= request.max_redirects) {
      result.failure = FetchFailure::TooManyRedirects;
      return result;
    }
    target = web_url(next, result.url_problem);
    if (!target) {
      result.failure = FetchFailure::BadUrl;
      result.detail = next;
      return result;
    }
  }
}

}  // namespace quord
