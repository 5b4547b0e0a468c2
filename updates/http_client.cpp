/*
 * Performs one HTTPS GET through libcurl and follows redirects itself, so that each target is
 * checked against the allowed hosts first. perform runs a fresh handle per hop; libcurl feeds
 * header lines and body data to static callbacks, which share a Hop and pass the final head and
 * its chunks to the caller's functions. A callback can only stop a transfer by making it fail, so
 * flags in the Hop record the true reason, and perform reads those before the curl result code.
 */
#include "http_client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "quor/updates/text_forms.hpp"
#include "quor/updates/url_rules.hpp"

namespace quor::updates::http {

namespace {

// Hop numbers start at 0, so ten redirects are followed. The eleventh request may not redirect
// again, and a 3xx there goes to the caller as an ordinary response.
constexpr int kMaxRedirects = 10;

// call_once keeps threads that start their first transfers together from initializing libcurl at
// the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Also drops the line ending, since libcurl passes header lines with it.
std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  // The pointers are borrowed from perform and its caller. A Hop lives for one request, so no
  // state leaks into the next redirect.
  const Options* options = nullptr;
  const std::function<bool(const Response&)>* on_headers = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  Response current;
  // Set only for the head that is given to on_headers, not for an interim 1xx head or a redirect
  // that is followed.
  bool got_headers = false;
  bool stopped = false;
  bool deadline = false;
  std::optional<std::string> redirect_to;
  std::string base_url;
  const std::vector<std::string>* allowed_hosts = nullptr;
  bool may_redirect = true;

  bool deadline_passed() const {
    return options->abort_deadline && Clock::now() >= *options->abort_deadline;
  }
};

// The target of a redirect, when it is an https URL on an allowed host.
std::optional<std::string> redirect_target(const Hop& hop, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, hop.base_url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return std::nullopt;
  char* joined = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK || joined == nullptr) return std::nullopt;
  std::string text(joined);
  curl_free(joined);
  auto parsed = parse_https_url(text);
  if (!parsed || !is_allowed_update_host(*parsed, *hop.allowed_hosts)) return std::nullopt;
  return parsed->href;
}

// Called once for each header line. Any return value other than the number of bytes received makes
// libcurl abort, which is how the zeros below end the transfer.
size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  // Trailers after a chunked body come through here too; the head was already decided on.
  if (hop->got_headers) return size * n;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a 1xx head before it is forgotten.
    hop->current = Response{};
    std::size_t sp = line.find(' ');
    // Reads the three digits after the first space, so "HTTP/1.1 206 Partial Content" and "HTTP/2
    // 206" both give 206.
    if (sp != std::string_view::npos) hop->current.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim head such as 100 ends with a blank line too; the real head is still to come.
    if (hop->current.status >= 100 && hop->current.status < 200) return size * n;
    if (hop->may_redirect && is_redirect(hop->current.status)) {
      if (const std::string* loc = hop->current.header("location")) {
        if (auto target = redirect_target(*hop, *loc)) {
          // Aborts before the redirect's body is read. If the target is missing or refused,
          // control falls through and the caller sees the 3xx itself.
          hop->redirect_to = *target;
          return 0;
        }
      }
    }
    hop->got_headers = true;
    if (!(*hop->on_headers)(hop->current)) {
      hop->stopped = true;
      return 0;
    }
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case because Response::header compares them exactly.
    hop->current.headers.emplace_back(ascii_lower(trim_ows(line.substr(0, colon))), trim_ows(line.substr(colon + 1)));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // The chunk goes to the caller before the deadline is looked at, so data that has already
  // arrived still counts.
  if (!(*hop->on_chunk)(std::string_view(data, size * n))) {
    hop->stopped = true;
    return 0;
  }
  if (hop->deadline_passed()) {
    hop->deadline = true;
    return 0;
  }
  return size * n;
}

// libcurl calls this at intervals even when no data flows, so the deadline also takes effect on a
// stalled connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->deadline_passed()) {
    hop->deadline = true;
    return 1;
  }
  return 0;
}

// A peer that hangs up mid-write must not end the process: SIGPIPE is held back on this thread for
// the transfer and a pending one is taken before the mask is restored. Process-wide dispositions
// stay untouched, so concurrent transfers on other threads are not affected.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Keeps the previous mask in old_, which the destructor needs both to restore it and to tell
    // whether SIGPIPE was blocked before.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending, pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // If the caller already had SIGPIPE blocked, a pending one may be the caller's own and is left
    // alone. Otherwise it must be taken here, or it would be delivered once the mask is restored.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && !sigismember(&old_, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

long millis_until(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  // At least 1 ms, because libcurl reads a timeout of 0 as no timeout at all.
  return static_cast<long>(std::max<long long>(left, 1));
}

}  // namespace

// The name must be given in lower case. The first match wins, and the pointer is valid only as
// long as the Response is left unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool is_visible_ascii(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

Exchange perform(const UpdateEnv& env, const std::string& url, const Options& options,
                 const std::function<bool(const Response&)>& on_headers,
                 const std::function<bool(std::string_view)>& on_chunk) {
  global_init();
  Exchange ex;
  std::string target = url;
  for (int hop_no = 0;; ++hop_no) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
      ex.end = End::ClientFailed;
      ex.error.text = "libcurl could not create a transfer handle";
      return ex;
    }
    CURL* h = curl.get();
    Hop hop;
    hop.options = &options;
    hop.on_headers = &on_headers;
    hop.on_chunk = &on_chunk;
    hop.base_url = target;
    hop.allowed_hosts = &env.allowed_hosts;
    hop.may_redirect = hop_no < kMaxRedirects;
    char errbuf[CURL_ERROR_SIZE] = {0};

    Slist headers;
    for (const auto& hd : options.headers) {
      curl_slist* next = curl_slist_append(headers.get(), hd.c_str());
      if (next == nullptr) {
        ex.end = End::ClientFailed;
        ex.error.text = "out of memory for the request headers";
        return ex;
      }
      (void)headers.release();
      // The unique_ptr has to let go first: append returns the head of the same list, and reset
      // would otherwise free the nodes it is about to own.
      headers.reset(next);
    }
    Slist resolve;
    for (const auto& r : env.resolve) {
      curl_slist* next = curl_slist_append(resolve.get(), r.c_str());
      if (next != nullptr) {
        (void)resolve.release();
        resolve.reset(next);
      }
    }

    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are left to on_header_line, since libcurl's own following would skip the host
    // check.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // Otherwise a proxy's reply to CONNECT would reach on_header_line and be taken for the
    // server's head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.read_timeout) {
      // The read timeout is a stall limit: the transfer fails after this long below one byte per
      // second. It counts in whole seconds with a minimum of one, so 2500 ms becomes 2 and 400 ms
      // becomes 1.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options.read_timeout->count() / 1000)));
    }
    if (options.tcp_keepalive) {
      long secs = std::max(1L, static_cast<long>(options.tcp_keepalive->count() / 1000));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
    }
    // Worked out anew for each hop from a fixed point in time, so redirects do not extend it.
    if (options.overall_deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis_until(*options.overall_deadline));
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    if (env.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, env.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // The progress callback runs only when this is off, and the deadline check depends on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

    CURLcode rc;
    {
      SigpipeGuard guard;
      rc = curl_easy_perform(h);
    }
    ex.got_headers = hop.got_headers;
    ex.response = hop.current;
    // Looked at before the result code, which reports a failure here only because the header
    // callback broke off the transfer.
    if (hop.redirect_to) {
      target = *hop.redirect_to;
      continue;
    }
    // The same holds for these two flags: rc is then an error that the callbacks caused
    // themselves. Only without them does it describe a real transport failure.
    if (hop.deadline) {
      ex.end = End::Deadline;
    } else if (hop.stopped) {
      ex.end = End::Stopped;
    } else if (rc == CURLE_OK) {
      ex.end = End::Complete;
    } else {
      ex.end = End::Transport;
      ex.error.curl_code = static_cast<int>(rc);
      ex.error.after_headers = hop.got_headers;
      // The buffer has the more specific message, but libcurl does not fill it for every error.
      ex.error.text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    return ex;
  }
}

}  // namespace quor::updates::http
