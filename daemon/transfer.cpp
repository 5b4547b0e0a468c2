/*
 * Runs one blocking libcurl exchange per call of transfer() and reduces its outcome to a single
 * TransferEnd. Each call has its own easy handle and an Exchange on the stack, through which the
 * callbacks read the request's limits and fill the result. A callback that stops the transfer
 * leaves its reason in that shared state, because libcurl reports only a general error code. After
 * the transfer, code and marks are read together to tell the endings apart.
 */
#include "transfer.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "quor/text.hpp"

namespace quord {
namespace {

constexpr long CONNECT_TIMEOUT_MS = 10000;

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One transfer's state, shared with libcurl's callbacks.
struct Exchange {
  const TransferRequest* request = nullptr;
  TransferResult* result = nullptr;
  bool truncated = false;
  bool enough = false;
};

// libcurl ends a transfer with CURLE_WRITE_ERROR when this returns another count than it was
// given, so 0 is the stop signal. With max_bytes 10, a body of 8 and a piece of 5, room is 2: two
// bytes are added and the body counts as truncated. A body of exactly max_bytes is complete.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string& body = x->result->body;
  const std::size_t len = size * n;
  const std::size_t room = x->request->max_bytes - std::min(x->request->max_bytes, body.size());
  if (len > room) {
    body.append(data, room);
    x->truncated = true;
    return 0;  // ends the transfer; what arrived is kept
  }
  const std::size_t before = body.size();
  body.append(data, len);
  if (x->request->enough && x->request->enough(*x->result, before)) {
    x->enough = true;
    return 0;
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  std::size_t colon = line.find(':');
  // The status line and the blank line after the headers arrive here too; returning the full size
  // lets the transfer go on.
  if (colon == std::string_view::npos) return size * n;
  std::string name = quor::text::ascii_lower(line.substr(0, colon));
  const auto& keep = x->request->keep_headers;
  if (std::find(keep.begin(), keep.end(), name) != keep.end()) {
    // A header sent twice keeps its last value. The split is at the first colon, so later colons
    // stay in the value.
    x->result->headers[name] = quor::text::trim(quor::text::lossy_utf8(line.substr(colon + 1)));
  }
  return size * n;
}

// Every connection, to each address a name resolved to, passes here: the place where a name that
// resolves (or is rebound) to a refused address is stopped.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(user);
  const auto* sa = reinterpret_cast<const sockaddr*>(&address->addr);
  if (!address_allowed(address_kind(sa), *x->request->policy)) {
    // libcurl may try the name's next address after a refusal, so this can be set even when the
    // exchange succeeds.
    if (x->result->refused.empty()) x->result->refused = address_text(sa);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

TransferResult not_started(CURLcode code, std::string why) {
  TransferResult r;
  r.end = TransferEnd::NotStarted;
  r.error = std::move(why);
  r.error_name = curl_easy_strerror(code);
  return r;
}

}  // namespace

std::string TransferResult::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransferResult transfer(const TransferRequest& request) {
  curl_ready();
  // libcurl reads a timeout of 0 as no limit, so a used-up budget has to end here.
  if (request.timeout.count() <= 0) {
    TransferResult r;
    r.end = TransferEnd::Timeout;
    return r;
  }
  curl_slist* list = nullptr;
  for (const std::string& h : request.headers) {
    // On failure curl_slist_append returns null and leaves the old list as it was, still to be
    // freed by hand.
    curl_slist* grown = curl_slist_append(list, h.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return not_started(CURLE_OUT_OF_MEMORY, "out of memory");
    }
    list = grown;
  }
  // libcurl does not copy the header list, so it has to live until curl_easy_perform returns.
  Slist headers(list);
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return not_started(CURLE_FAILED_INIT, "libcurl could not create a transfer");

  TransferResult result;
  Exchange x{&request, &result};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout = static_cast<long>(request.timeout.count());
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is the caller's to check and follow
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "POST") {
    // POSTFIELDS keeps only a pointer to the body; the explicit size lets a body with zero bytes
    // go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.user_agent != nullptr) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
  // With 20000 ms in all, connecting may take 10000; with 3000, it may take 3000.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, CONNECT_TIMEOUT_MS));
  if (request.policy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (!request.keep_headers.empty()) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);

  // Read whatever the code says, since a transfer stopped by on_body still has a status and a
  // type.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  // The handle owns this string and the next one, so both are copied before it is cleaned up.
  result.content_type = type != nullptr ? type : "";
  char* next = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
  result.redirect_url = next != nullptr ? next : "";

  // A refusal counts only if the exchange failed; another address of the same name may have
  // answered.
  if (!result.refused.empty() && rc != CURLE_OK) {
    result.end = TransferEnd::Refused;
  } else if (rc == CURLE_WRITE_ERROR && x.enough) {
    result.end = TransferEnd::Enough;
  } else if (rc == CURLE_WRITE_ERROR && x.truncated) {
    result.end = TransferEnd::Truncated;
  } else if (rc != CURLE_OK) {
    result.end = rc == CURLE_OPERATION_TIMEDOUT ? TransferEnd::Timeout : TransferEnd::Failed;
    result.error_name = curl_easy_strerror(rc);
    result.error = errbuf[0] != '\0' ? errbuf : result.error_name;
  }
  return result;
}

}  // namespace quord
