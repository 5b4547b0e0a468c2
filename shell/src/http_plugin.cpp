// "plugin:http|…": HTTP requests on the page's behalf, limited to the addresses of the command's scope.
//
// fetch {method, url, headers: [[name, value]…], body: base64 | null, maxRedirects, timeoutMs, maxBytes}
//   checks the request and its address, answers the request id;
// fetch_send {rid} sends it and answers {status, statusText, url, headers, rid} once the final response's
//   headers are in (redirects are followed here, each hop checked against the scope);
// fetch_read_body {rid} answers {data: base64, done} with the next bytes of the body;
// fetch_cancel / fetch_cancel_body {rid} stop the request or drop its body;
// a fetch outside the scope waits, when the application gave a consent, for its answer about that origin.
//
// All transfers run on one libcurl multi loop, a job on the runtime's blocking pool that lives while
// transfers exist; handlers only queue work for it and park the page's reply until there is an answer.

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http_url.hpp"
#include "shell/http_scope.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

using http_detail::UrlHandle;

// A request holds its place from fetch until the page has been told its end or has cancelled it,
// so a body left unread still counts.
constexpr std::size_t kMaxOpenRequests = 128;
// Bounds one reply to the page: 262144 bytes become 349528 characters of base64.
constexpr std::size_t kMaxReadChunkBytes = 256 * 1024;
// Body bytes held for a reader that is behind: above the high mark the transfer pauses, below the low mark
// it resumes.
constexpr std::size_t kBodyBufferHighWater = 1024 * 1024;
// The gap keeps the transfer from stopping and starting on each read: with exactly 1 MiB held,
// reads of 256 KiB leave 768, 512 and then 256 KiB, and only the third one resumes it.
constexpr std::size_t kBodyBufferLowWater = 256 * 1024;
constexpr long kMaxRedirects = 20;
constexpr long kConnectTimeoutMs = 30000;
constexpr std::int64_t kMaxTimeoutMs = 24LL * 3600 * 1000;
// The longest sleep of the loop when no socket stirs; curl_multi_wakeup ends it sooner.
constexpr int kLoopPollMs = 1000;

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---- text helpers -------------------------------------------------------------------------------------

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters ('A' 0x41 becomes 0x61); bytes from 0x80 up
  // keep their high bit and fall outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty text is not a token, so neither an empty method nor an empty header name gets through.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Changes ASCII letters only and ignores the locale, so header names compare the same on every
// machine.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header values are byte strings; the page writes each byte as the code point of the same number, the way
// the browser's own fetch does. Nothing for a character above U+00FF or for malformed UTF-8.
std::optional<std::string> utf8_to_bytes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // The two bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, one byte of the header value.
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      // Below 0x80 means an overlong form, such as C1 81 for "A"; above 0xFF, such as C4 80 for
      // U+0100, there is no single byte to stand for it.
      if (cp < 0x80 || cp > 0xFF) return std::nullopt;
      out += static_cast<char>(cp);
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The inverse of utf8_to_bytes, for headers on their way to the page: byte 0xE9 becomes C3 A9. It
// cannot fail, since every byte value has a code point.
std::string bytes_to_utf8(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The check comes before decoding because g_base64_decode skips characters outside its alphabet
// instead of reporting them. "QQ==" passes, "Q=Q=" fails on its early padding, and an empty text
// passes as an empty body.
bool strict_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      ++pad;
      if (i + 2 < s.size()) return false;  // padding only in the last two places
    } else if (pad != 0 || !(g_ascii_isalnum(c) || c == '+' || c == '/')) {
      return false;
    }
  }
  return pad <= 2;
}

std::string base64(std::string_view bytes) {
  if (bytes.empty()) return "";
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b);
  g_free(b);
  return out;
}

// Expects text that strict_base64 has accepted. The length comes from the decoder, so zero bytes
// in the body are kept.
std::string unbase64(const std::string& text) {
  if (text.empty()) return "";
  gsize len = 0;
  guchar* data = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(data), len);
  g_free(data);
  return out;
}

// fetch() recognises a scope refusal by the opening words "url not allowed", so a change of
// wording here has to be made there too, or the consent is no longer asked.
std::string scope_refusal(const UrlParts& url) { return "url not allowed on the configured scope: " + display_url(url); }

// An address the scope does not allow passes when its origin was granted and no deny entry matches it.
bool url_reachable(const UrlParts& url, const CommandScope* scope, const std::set<std::string>& granted) {
  if (url_allowed_by_scope(url, scope)) return true;
  // A deny entry outranks a grant, so consent can widen the allowed addresses but not lift a
  // prohibition.
  return granted.count(origin_of(url)) > 0 && !url_denied_by_scope(url, scope);
}

// ---- the request --------------------------------------------------------------------------------------

struct RequestSpec {
  // next_hop rewrites the address, method, body and headers as redirects are followed, so after
  // the first hop these fields describe the current request and not the one the page wrote.
  std::string method = "GET";
  UrlHandle url;
  HeaderList headers;  // names as given, values as bytes
  std::optional<std::string> body;
  long max_redirects = kMaxRedirects;
  // Covers the whole request, with all its hops and the body, counted from fetch_send. Unset means
  // no overall limit.
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::uint64_t> max_bytes;
};

// Headers the transport writes itself; a page value for them would desynchronise the message.
bool transport_header(const std::string& lower_name) {
  // Names are in small letters because the caller passes a lowered name.
  static const char* const kNames[] = {"host",    "content-length", "transfer-encoding", "connection", "keep-alive",
                                       "upgrade", "te",             "trailer",           "expect"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return lower_name == n; });
}

// Has three outcomes: an error for a bad value, an empty optional for a missing or null key, so
// that the caller keeps its default, and otherwise the number.
Result<std::optional<std::int64_t>> whole_number(const Json& args, const char* key, std::int64_t max) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::int64_t>();
  // A value of another type, such as 1.5 or "5", becomes -1 and so fails the range check below
  // with the same message.
  std::int64_t v = it->is_number_integer() ? it->get<std::int64_t>() : -1;
  if (v < 0 || v > max) {
    return Error{std::string("plugin:http|fetch: `") + key + "` must be a whole number from 0 to " + std::to_string(max)};
  }
  return std::optional<std::int64_t>(v);
}

// Checks the address and its scope before the method, headers and body, so a scope refusal is the
// first thing reported once the address is well formed. It leaves `inv` untouched, because fetch()
// may still hand it to ask_consent and decode it again after the answer.
Result<RequestSpec> decode_request(const Invocation& inv, const CommandScope* scope, const std::set<std::string>& granted) {
  if (inv.is_bytes() || !inv.args().is_object()) return Error{"plugin:http|fetch needs an arguments object"};
  const Json& a = inv.args();
  RequestSpec r;
  auto url = a.find("url");
  if (url == a.end() || !url->is_string()) return Error{"plugin:http|fetch needs a text `url`"};
  r.url = http_detail::parse_url_handle(url->get<std::string>());
  if (!r.url) return Error{"plugin:http|fetch: `url` is not an absolute http or https address"};
  auto parts = http_detail::url_parts(r.url.get());
  // The fragment never leaves the page.
  curl_url_set(r.url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (!url_reachable(*parts, scope, granted)) return Error{scope_refusal(*parts)};

  if (auto m = a.find("method"); m != a.end() && !m->is_null()) {
    if (!m->is_string() || !is_token(m->get<std::string>())) return Error{"plugin:http|fetch: `method` is not a method name"};
    r.method = m->get<std::string>();
    // The usual methods are written in capitals whatever the page wrote, as fetch does.
    std::string upper = r.method;
    for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
    for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"}) {
      if (upper == known) r.method = upper;
    }
    // Compared in capitals, so "connect" is refused as well as "CONNECT".
    if (upper == "CONNECT" || upper == "TRACE" || upper == "TRACK") {
      return Error{"plugin:http|fetch: the method " + upper + " is not allowed"};
    }
  }
  if (auto h = a.find("headers"); h != a.end() && !h->is_null()) {
    if (!h->is_array()) return Error{"plugin:http|fetch: `headers` must be a list of [name, value] pairs"};
    for (const auto& pair : *h) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return Error{"plugin:http|fetch: `headers` must be a list of [name, value] pairs"};
      }
      std::string name = pair[0].get<std::string>();
      if (!is_token(name)) return Error{"plugin:http|fetch: `" + name + "` is not a header name"};
      auto value = utf8_to_bytes(trim_http_space(pair[1].get<std::string>()));
      // The explicit length 3 brings the zero byte into the set. A line break inside a value would
      // start a new header line in the message.
      if (!value || value->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return Error{"plugin:http|fetch: the value of header `" + name + "` is not a valid header value"};
      }
      // Dropped without an error, but only after the checks above, so a malformed one is still
      // reported.
      if (transport_header(ascii_lower(name))) continue;
      r.headers.emplace_back(std::move(name), std::move(*value));
    }
  }
  if (auto b = a.find("body"); b != a.end() && !b->is_null()) {
    if (!b->is_string() || !strict_base64(b->get<std::string>())) {
      return Error{"plugin:http|fetch: `body` must be base64 text or null"};
    }
    // Relies on the method having been put in capitals above; otherwise "get" with a body would
    // pass.
    if (r.method == "GET" || r.method == "HEAD") return Error{"plugin:http|fetch: a GET or HEAD request cannot have a body"};
    r.body = unbase64(b->get<std::string>());
  }
  auto redirects = whole_number(a, "maxRedirects", kMaxRedirects);
  if (!redirects) return Error{redirects.error()};
  // Zero is allowed and means that a redirect response goes to the page as it is, instead of being
  // followed.
  if (redirects.value()) r.max_redirects = static_cast<long>(*redirects.value());
  auto timeout = whole_number(a, "timeoutMs", kMaxTimeoutMs);
  if (!timeout) return Error{timeout.error()};
  // start_hop would find a deadline of zero already passed, so it is refused here with a clearer
  // message.
  if (timeout.value() && *timeout.value() == 0) return Error{"plugin:http|fetch: `timeoutMs` must be above 0"};
  r.timeout_ms = timeout.value();
  auto max_bytes = whole_number(a, "maxBytes", INT64_C(1) << 50);
  if (!max_bytes) return Error{max_bytes.error()};
  if (max_bytes.value()) r.max_bytes = static_cast<std::uint64_t>(*max_bytes.value());
  return r;
}

// ---- one request's life -------------------------------------------------------------------------------

enum class Phase { Created, Sending, Streaming };

class HttpPlugin;

// One request from fetch to the end of its body. It is shared: transfers_ holds it while the page
// can name it, active_ while libcurl works on it, and the queues in between. Leaving transfers_
// therefore does not destroy a transfer that the loop still uses.
struct Transfer {
  // Leads the static libcurl callbacks back to the plug-in.
  HttpPlugin* owner = nullptr;
  std::uint64_t id = 0;
  RequestSpec req;
  // A copy, so that redirects can be checked on the loop thread long after the command has
  // returned.
  CommandScope scope;
  std::set<std::string> granted;  // origins granted when the request was made
  std::optional<Clock::time_point> deadline;

  // Loop thread only.
  CURL* easy = nullptr;
  // libcurl keeps the pointer and does not copy the list, so it must live until the easy handle is
  // gone; detach() frees it last.
  curl_slist* header_list = nullptr;
  long hops = 0;
  long hop_status = 0;
  std::string hop_reason;
  HeaderList hop_headers;
  // Set once the final response has been taken; header lines after that are trailers.
  bool headers_done = false;
  // Tells finished() that this hop was broken off on purpose, so the error code libcurl reports
  // for it is not a failure.
  bool redirecting = false;
  // libcurl writes here for as long as the handle lives, so the buffer sits in the transfer and
  // not on a stack.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Guarded by the plug-in's mutex.
  Phase phase = Phase::Created;
  // Set by fail_locked, after which no more replies are due. The loop sees it, drops the handle
  // and ignores late callbacks.
  bool cancelled = false;
  // The network side is done; bytes may still be waiting in `chunks`.
  bool eof = false;
  bool paused = false;
  std::optional<std::string> error;  // the body's failure, told to the reader after the bytes before it
  // Both replies are present exactly while the page waits for them; each is cleared when its
  // answer is queued, so none is answered twice.
  std::optional<ReplyChannel> send_reply;
  std::optional<ReplyChannel> read_reply;
  std::deque<std::string> chunks;
  // The sum of the sizes in `chunks`; it falls as the page reads.
  std::size_t buffered = 0;
  // All body bytes accepted so far. Unlike `buffered` it does not fall when the page reads, so it
  // is what max_bytes is compared with.
  std::uint64_t received = 0;
};

using TransferPtr = std::shared_ptr<Transfer>;

// A reply decided under the lock and sent after it.
struct Outgoing {
  ReplyChannel channel;
  bool ok;
  Json value;
};

// Meant to run once mu_ is released. The values are moved out and the list is left empty.
void send_all(std::vector<Outgoing>& out) {
  for (auto& o : out) {
    if (o.ok) o.channel.resolve(std::move(o.value));
    else o.channel.reject(std::move(o.value));
  }
  out.clear();
}

// Joins whole pieces and splits the last one when needed. With pieces of 200 and 100 KiB and a max
// of 256 KiB, it returns 200 + 56 and leaves 44 in the queue. The caller holds mu_.
std::string take_bytes(Transfer& t, std::size_t max) {
  std::string out;
  while (!t.chunks.empty() && out.size() < max) {
    std::string& front = t.chunks.front();
    std::size_t n = std::min(front.size(), max - out.size());
    if (n == front.size()) {
      out += front;
      t.chunks.pop_front();
    } else {
      out.append(front, 0, n);
      front.erase(0, n);
    }
  }
  t.buffered -= out.size();
  return out;
}

Json chunk_reply(std::string_view bytes, bool done) {
  Json r = Json::object();
  r["data"] = base64(bytes);
  r["done"] = done;
  return r;
}

// 300 and 304 are left out, so they reach the page as ordinary responses.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Returns the first match when a header is repeated. `lower_name` must already be in small
// letters, as only the stored name is lowered.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view lower_name) {
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == lower_name) return v;
  }
  return std::nullopt;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.protocol == b.protocol && a.hostname == b.hostname && a.port == b.port;
}

// Handlers and the loop thread meet in this class. Handlers change the shared state under mu_,
// park the page's reply in the transfer and wake the loop; only the loop touches easy handles.
// libcurl calls back into header_line and body_bytes on that thread, and they answer the parked
// replies. finished() then starts the next redirect hop or records the end. Methods ending in
// _locked need mu_ held and only collect replies, which send_all delivers afterwards.
class HttpPlugin : public Plugin {
 public:
  HttpPlugin(OriginConsent consent, RememberedOrigins remembered)
      : consent_(std::move(consent)), remembered_(std::move(remembered)) {}
  // The loop uses multi_ without a lock, so it must have ended by the time the object is
  // destroyed.
  ~HttpPlugin() override {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  std::string name() const override { return "http"; }

  Status initialize(App& app) override {
    ensure_curl();
    if (remembered_.load) {
      // `load` is called with mu_ held. The mutex is not recursive, so `load` must not come back
      // into a method here that locks it.
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& origin : remembered_.load(app)) granted_.insert(std::move(origin));
    }
    return ok_status();
  }

  // Lets the page withdraw an origin. A refusal is forgotten too, so the next fetch to that origin
  // asks again. Requests already made carry their own copy of the grants and are not affected.
  void page_event(App& app, const std::string& event, const Json& payload) override {
    if (remembered_.forget_event.empty() || event != remembered_.forget_event || !payload.is_object()) return;
    auto url = payload.find("url");
    if (url == payload.end() || !url->is_string()) return;
    auto parts = parse_http_url(url->get<std::string>());
    if (!parts) return;
    const std::string origin = origin_of(*parts);
    bool was_granted = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_granted = granted_.erase(origin) > 0;
      refused_.erase(origin);
    }
    // Refusals are not stored, so dropping one leaves nothing to save.
    if (was_granted) save_granted(app);
  }

  void release(App&) override {
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the same lock that fetch and send take, so no request can be added or sent after
      // the table is cleared.
      stopping_ = true;
      for (auto& [id, t] : transfers_) fail_locked(*t, "the application is shutting down", out);
      // Transfers that are running stay alive through active_ until the loop has removed their
      // handles.
      transfers_.clear();
    }
    send_all(out);
    // Without this the loop could sleep up to kLoopPollMs before it drops the connections.
    wake();
  }

  // Only lets new requests in again; those ended by release() do not come back.
  void reacquire(App&) override {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }

  // Only fetch needs the scope. The later commands name a transfer by its id, and the transfer
  // carries its own copy.
  bool handle(App& app, const std::string& cmd, Invocation& inv, const CommandScope* scope) override {
    if (cmd == "fetch") fetch(app, inv, scope);
    else if (cmd == "fetch_send") send(app, inv);
    else if (cmd == "fetch_read_body") read_body(inv);
    else if (cmd == "fetch_cancel" || cmd == "fetch_cancel_body") cancel(inv);
    else return false;
    return true;
  }

 private:
  void ensure_curl() {
    // Static, so several plug-in objects in one process still set libcurl up once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // Locks mu_ itself, so it must not be called with the lock held; send() calls curl_multi_wakeup
  // directly for that reason.
  void wake() {
    std::lock_guard<std::mutex> lock(mu_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  static std::optional<std::uint64_t> rid_of(const Invocation& inv) {
    if (inv.is_bytes() || !inv.args().is_object()) return std::nullopt;
    auto it = inv.args().find("rid");
    // A negative number is refused before the unsigned read, which would turn -1 into a huge id.
    if (it == inv.args().end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
  }

  // The origin to ask the consent about when `inv` names an address outside the scope that may be added:
  // https, or plain http to this machine; no credentials in the address; not denied; not refused before.
  std::optional<std::string> consent_candidate(const Invocation& inv, const CommandScope* scope) {
    if (!consent_ || inv.is_bytes() || !inv.args().is_object()) return std::nullopt;
    auto url = inv.args().find("url");
    if (url == inv.args().end() || !url->is_string()) return std::nullopt;
    auto parts = parse_http_url(url->get<std::string>());
    if (!parts || !parts->username.empty() || !parts->password.empty()) return std::nullopt;
    if (parts->protocol == "http" && !loopback_host(parts->hostname)) return std::nullopt;
    // Asking about a denied address would be pointless, as url_reachable refuses it even with a
    // grant.
    if (url_denied_by_scope(*parts, scope)) return std::nullopt;
    std::string origin = origin_of(*parts);
    std::lock_guard<std::mutex> lock(mu_);
    // A refused origin is not asked about again until page_event forgets it or the process ends.
    if (granted_.count(origin) > 0 || refused_.count(origin) > 0) return std::nullopt;
    return origin;
  }

  // Holds the request until the consent answers for its origin (one question per origin), then makes it
  // or refuses it as out of scope.
  void ask_consent(App& app, Invocation inv, const CommandScope* scope, const std::string& origin) {
    std::string label;
    if (auto l = inv.args().find("consentLabel"); l != inv.args().end() && l->is_string()) {
      // This is the page's own text, cut to 200 bytes; a missing or non-text label stays empty.
      label = l->get<std::string>().substr(0, 200);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& waiting = asking_[origin];
      // From here the invocation, with its unanswered reply, belongs to the waiting list.
      waiting.push_back(Held{std::move(inv), scope});
      // Only the first request for an origin goes on to ask. Three fetches in quick succession
      // give one question and three held requests.
      if (waiting.size() > 1) return;
    }
    // The window is looked up now, while the first request is surely still in the list, and
    // outside the lock because asking_window takes it. The plug-in and `app` are captured by
    // address and must outlive the answer.
    app.run_on_main([this, &app, window = asking_window(origin), origin, label] {
      consent_(app, window, origin, label, [this, &app, origin](bool yes) {
        std::vector<Held> held;
        {
          std::lock_guard<std::mutex> lock(mu_);
          (yes ? granted_ : refused_).insert(origin);
          // The answer is recorded and the list emptied under one lock, so no request can join a
          // list that has already been served.
          held = std::move(asking_[origin]);
          asking_.erase(origin);
        }
        if (yes) save_granted(app);
        // Each held request runs through fetch() from the start. After a yes the grant lets its
        // address through; after a no consent_candidate finds the refusal and the page gets the
        // scope error.
        for (auto& h : held) fetch(app, h.inv, h.scope);
      });
    });
  }

  // Passes on the whole set each time, not just the change. The copy is made under the lock and
  // `save` runs outside it, so slow storage does not hold up transfers.
  void save_granted(App& app) {
    if (!remembered_.save) return;
    std::vector<std::string> origins;
    {
      std::lock_guard<std::mutex> lock(mu_);
      origins.assign(granted_.begin(), granted_.end());
    }
    remembered_.save(app, origins);
  }

  // Gives the window of the request that opened the question, or an empty text when none is
  // waiting.
  std::string asking_window(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = asking_.find(origin);
    return it == asking_.end() || it->second.empty() ? std::string() : it->second.front().inv.window_label;
  }

  // Only registers the request and answers its id; nothing goes onto the network before
  // fetch_send. It also runs a second time for requests that were held for consent.
  void fetch(App& app, Invocation& inv, const CommandScope* scope) {
    ensure_curl();
    std::set<std::string> granted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // This one copy serves both the address check here and the later redirects, so a request
      // keeps the grants it started with.
      granted = granted_;
    }
    auto spec = decode_request(inv, scope, granted);
    if (!spec) {
      // A question is asked only when the address itself was the problem; a bad header or body is
      // reported straight away.
      if (auto origin = consent_candidate(inv, scope); origin && spec.error().rfind("url not allowed", 0) == 0) {
        ask_consent(app, std::move(inv), scope, *origin);
        return;
      }
      inv.reply.reject(Json(spec.error()));
      return;
    }
    auto t = std::make_shared<Transfer>();
    t->owner = this;
    t->req = std::move(spec.value());
    if (scope != nullptr) t->scope = *scope;
    t->granted = std::move(granted);
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        inv.reply.reject(Json("the application is shutting down"));
        return;
      }
      if (transfers_.size() >= kMaxOpenRequests) {
        inv.reply.reject(Json("too many open requests (" + std::to_string(kMaxOpenRequests) +
                              "); read or cancel the earlier ones first"));
        return;
      }
      // Ids count up from 1 and are not reused, so a late cancel cannot hit a newer request.
      id = t->id = next_id_++;
      transfers_.emplace(id, t);
    }
    inv.reply.resolve(Json(id));
  }

  // Hands the transfer to the loop and returns; the parked reply is answered by header_line when
  // the final headers arrive, or with an error.
  void send(App& app, Invocation& inv) {
    auto rid = rid_of(inv);
    if (!rid) {
      inv.reply.reject(Json("plugin:http|fetch_send needs a numeric `rid`"));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = transfers_.find(*rid);
      if (it == transfers_.end()) {
        inv.reply.reject(Json("no request with id " + std::to_string(*rid)));
        return;
      }
      Transfer& t = *it->second;
      // The phase only moves forward, so one id can be sent once.
      if (t.phase != Phase::Created) {
        inv.reply.reject(Json("request " + std::to_string(*rid) + " was already sent"));
        return;
      }
      if (stopping_) {
        inv.reply.reject(Json("the application is shutting down"));
        return;
      }
      t.phase = Phase::Sending;
      t.send_reply = inv.reply;
      // The clock starts here and not at fetch, so time the page spends between the two commands
      // costs nothing.
      if (t.req.timeout_ms) t.deadline = Clock::now() + std::chrono::milliseconds(*t.req.timeout_ms);
      starts_.push_back(it->second);
      // Created once and kept until the destructor, which lets later requests reuse open
      // connections.
      if (multi_ == nullptr) multi_ = curl_multi_init();
      // The flag and the queue change under one lock, and the loop ends only after finding the
      // queue empty under that same lock. So either the running loop takes this start or a new
      // loop is spawned.
      if (!loop_running_) {
        loop_running_ = true;
        app.runtime().spawn_blocking([this] { loop(); });
      }
      curl_multi_wakeup(multi_);
    }
  }

  // Parks the reply and answers it at once if bytes, an error or the end are already there.
  // Otherwise body_bytes or finished() answers it later.
  void read_body(Invocation& inv) {
    auto rid = rid_of(inv);
    if (!rid) {
      inv.reply.reject(Json("plugin:http|fetch_read_body needs a numeric `rid`"));
      return;
    }
    std::vector<Outgoing> out;
    bool resume = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = transfers_.find(*rid);
      if (it == transfers_.end()) {
        inv.reply.reject(Json("no response body with id " + std::to_string(*rid)));
        return;
      }
      TransferPtr keep = it->second;  // a delivered end forgets the table's reference
      Transfer& t = *keep;
      if (t.phase != Phase::Streaming) {
        inv.reply.reject(Json("the response of request " + std::to_string(*rid) + " has not arrived"));
        return;
      }
      // There is room for one parked read; a second would overwrite the first and leave it
      // unanswered.
      if (t.read_reply) {
        inv.reply.reject(Json("a read of response body " + std::to_string(*rid) + " is already waiting"));
        return;
      }
      t.read_reply = inv.reply;
      deliver_locked(t, out);
      // Checked after the delivery, because the bytes just handed out are what brings the buffer
      // down to the low mark.
      if (t.paused && t.buffered <= kBodyBufferLowWater) {
        t.paused = false;
        // The loop does the actual resuming, as an easy handle may be used by one thread at a
        // time.
        resumes_.push_back(keep);
        resume = true;
      }
    }
    send_all(out);
    if (resume) wake();
  }

  // Serves both cancel commands. The page side ends at once, while the wake lets the loop close
  // the connection soon after. The answer is null even for an unknown id.
  void cancel(Invocation& inv) {
    auto rid = rid_of(inv);
    if (!rid) {
      inv.reply.reject(Json("plugin:http|" + inv.command.substr(inv.command.find('|') + 1) + " needs a numeric `rid`"));
      return;
    }
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = transfers_.find(*rid);
      // Cancelling what has already ended is not an error: the page's abort may race the answer.
      if (it != transfers_.end()) {
        fail_locked(*it->second, "request cancelled", out);
        transfers_.erase(it);
      }
    }
    send_all(out);
    wake();
    inv.reply.resolve(Json(nullptr));
  }

  // Ends a transfer for the page: parked replies are rejected with `why`, the loop drops the handle.
  void fail_locked(Transfer& t, const std::string& why, std::vector<Outgoing>& out) {
    // The entry stays in transfers_ and the callers remove it: release() is walking that table
    // when it calls this, and an erase here would break its loop.
    t.cancelled = true;
    if (t.send_reply) out.push_back({*t.send_reply, false, Json(why)});
    if (t.read_reply) out.push_back({*t.read_reply, false, Json(why)});
    t.send_reply.reset();
    t.read_reply.reset();
    t.chunks.clear();
    t.buffered = 0;
  }

  // Answers a parked read if there is something to say; the body is forgotten once it is told its end.
  void deliver_locked(Transfer& t, std::vector<Outgoing>& out) {
    // With no read parked the bytes and the end stay stored, so nothing is lost when the page
    // reads late.
    if (!t.read_reply) return;
    if (t.buffered > 0) {
      std::string bytes = take_bytes(t, kMaxReadChunkBytes);
      // Computed after take_bytes has lowered `buffered`. The last bytes and the end go in one
      // reply, which saves the page a read. With an error pending `done` stays false, and the next
      // read gets the error.
      bool done = t.eof && t.buffered == 0 && !t.error;
      out.push_back({*t.read_reply, true, chunk_reply(bytes, done)});
      t.read_reply.reset();
      // This can drop the table's reference, so each caller must hold its own TransferPtr, or have
      // the loop hold one, while it still uses `t`.
      if (done) transfers_.erase(t.id);
    } else if (t.error) {
      out.push_back({*t.read_reply, false, Json(*t.error)});
      t.read_reply.reset();
      transfers_.erase(t.id);
    } else if (t.eof) {
      // Reached for an empty body, or when the last bytes were handed out before the end was
      // known.
      out.push_back({*t.read_reply, true, chunk_reply("", true)});
      t.read_reply.reset();
      transfers_.erase(t.id);
    }
  }

  // ---- the loop (one blocking-pool thread while transfers exist) ----

  void loop() {
    // Each round takes over the queued work, drops abandoned transfers, starts and resumes others,
    // lets libcurl work, collects finished hops and then sleeps. The lock is held only around the
    // queues, since libcurl's callbacks take it themselves.
    for (;;) {
      std::vector<TransferPtr> starts, resumes, dropped;
      {
        std::lock_guard<std::mutex> lock(mu_);
        starts.swap(starts_);
        resumes.swap(resumes_);
        // Transfers the page gave up on (or all of them, at shutdown) leave the multi handle here.
        for (auto& [easy, t] : active_) {
          // Collected first and removed below, since erasing from active_ during the walk would
          // invalidate the iterator.
          if (t->cancelled || stopping_) dropped.push_back(t);
        }
      }
      for (auto& t : dropped) {
        // Comes before detach(), which clears t->easy, the key of this entry.
        active_.erase(t->easy);
        detach(*t);
      }
      for (auto& t : starts) start_hop(t);
      for (auto& t : resumes) {
        // The hop may have ended since the resume was queued, so the handle is looked up again.
        // The call can run on_body before it returns, which is another reason not to hold mu_
        // here.
        if (t->easy != nullptr && active_.count(t->easy) != 0) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      if (active_.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        // A start queued since the swap above is seen here and taken in the next round. Otherwise
        // the flag is cleared under the lock, and the next send() spawns a new loop.
        if (starts_.empty()) {
          loop_running_ = false;
          return;
        }
        continue;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        // finished() removes the handle, which makes `m` invalid; both values are read from it
        // before the call.
        if (m->msg == CURLMSG_DONE) finished(m->easy_handle, m->data.result);
      }
      // A wakeup sent before the poll begins still counts, so work queued in the meantime does not
      // wait out the full time.
      curl_multi_poll(multi_, nullptr, 0, kLoopPollMs, nullptr);
    }
  }

  void detach(Transfer& t) {
    if (t.easy == nullptr) return;
    // The order matters: out of the multi handle, then cleanup, and only then the header list that
    // the handle still pointed to.
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.header_list != nullptr) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  // Ends a request whose response has not reached the page yet. A cancelled one has already been
  // answered, so it is left alone.
  void fail_send(const TransferPtr& t, const std::string& why) {
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (t->cancelled) return;
      fail_locked(*t, why, out);
      transfers_.erase(t->id);
    }
    send_all(out);
  }

  // Runs on the loop thread for the first request and for each redirect. Each hop gets a new easy
  // handle, so no option of the previous hop carries over.
  void start_hop(const TransferPtr& tp) {
    Transfer& t = *tp;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The page may have cancelled while the transfer was waiting in the queue.
      if (t.cancelled) return;
    }
    long remaining_ms = -1;
    if (t.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now()).count();
      if (left <= 0) {
        fail_send(tp, "request timed out after " + std::to_string(*t.req.timeout_ms) + " ms");
        return;
      }
      // Each hop gets only what is left: with a limit of 10000 ms and 4000 ms spent on a redirect,
      // the next one has 6000 ms.
      remaining_ms = static_cast<long>(left);
    }
    CURL* e = curl_easy_init();
    if (e == nullptr) {
      fail_send(tp, "request failed: the HTTP client could not be set up");
      return;
    }
    t.easy = e;
    t.hop_status = 0;
    t.hop_reason.clear();
    t.hop_headers.clear();
    t.headers_done = false;
    t.redirecting = false;
    t.errbuf[0] = '\0';
    // libcurl keeps using this URL handle, so next_hop may replace it only after the easy handle
    // has been detached.
    curl_easy_setopt(e, CURLOPT_CURLU, t.req.url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects must come back to next_hop, where the target is checked against the scope; libcurl
    // would follow them without that check.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // A proxy's answer to CONNECT would otherwise reach on_header and look like the response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpPlugin::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, tp.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpPlugin::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, tp.get());
    // The connect limit is shortened when the request has less time left than that.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, remaining_ms < 0 ? kConnectTimeoutMs : std::min(kConnectTimeoutMs, remaining_ms));
    if (remaining_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining_ms);

    bool has_content_type = header_value(t.req.headers, "content-type").has_value();
    if (t.req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (t.req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // libcurl does not copy the body, so it has to outlive the hop. The member empty_ lasts,
      // where a temporary empty string would not.
      const std::string& body = t.req.body ? *t.req.body : empty_;
      // POST and PUT without a body still say so with a zero length, as fetch does.
      if (t.req.body || t.req.method == "POST" || t.req.method == "PUT") {
        // The explicit size lets a body with zero bytes go out whole.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
      // Setting the body makes libcurl send POST; this replaces only the word, for PUT, PATCH,
      // DELETE and the page's own methods.
      if (t.req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& [n, v] : t.req.headers) {
      // In libcurl's list "Name;" sends a header with an empty value, while "Name:" would remove
      // the header.
      std::string line = v.empty() ? n + ";" : n + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
    // No "Expect: 100-continue" pause, and no form content type the page did not ask for.
    list = curl_slist_append(list, "Expect:");
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    t.header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    // Entered before the handle joins the multi, so the callbacks and finished() find the transfer
    // alive.
    active_.emplace(e, tp);
    curl_multi_add_handle(multi_, e);
  }

  // The callbacks get the transfer; it stays alive in active_ while its handle is in the multi.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Any count other than the one given makes libcurl abort the hop; this is how a redirect or a
    // cancel stops it.
    return t->owner->header_line(*t, std::string_view(data, size * n)) ? size * n : 0;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->owner->body_bytes(*t, std::string_view(data, size * n));
  }

  // Gets one header line per call and gathers them in the hop_ fields until the empty line that
  // ends the block. That line decides between waiting for the real response, following a redirect
  // and answering fetch_send. A false result aborts the hop.
  bool header_line(Transfer& t, std::string_view raw) {
    if (t.headers_done) return true;  // trailers after the body are not part of the response
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line starts a new block, so headers of an interim response do not mix with
      // the final ones.
      t.hop_headers.clear();
      t.hop_reason.clear();
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
        // Without a second space it stays empty.
        std::size_t sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) t.hop_reason = bytes_to_utf8(trim_http_space(line.substr(sp2 + 1)));
      }
      return true;
    }
    if (!line.empty()) {
      if ((line.front() == ' ' || line.front() == '\t') && !t.hop_headers.empty()) {
        // A line that starts with a blank continues the previous header's value and is joined to
        // it with one space.
        t.hop_headers.back().second += " " + bytes_to_utf8(trim_http_space(line));
        return true;
      }
      // The first colon divides name and value, so the colons inside a Location address stay in
      // the value.
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return true;
      t.hop_headers.emplace_back(bytes_to_utf8(line.substr(0, colon)), bytes_to_utf8(trim_http_space(line.substr(colon + 1))));
      return true;
    }
    // The end of a header block.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim response; the real one follows
    t.hop_status = status;
    // Without a Location header, or with maxRedirects at 0, the redirect is handed to the page
    // like any other response.
    if (is_redirect(status) && t.req.max_redirects > 0 && header_value(t.hop_headers, "location")) {
      t.redirecting = true;
      return false;  // stop this hop; finished() starts the next one
    }
    t.headers_done = true;
    Json response = Json::object();
    response["status"] = status;
    response["statusText"] = t.hop_reason;
    char* u = nullptr;
    std::string url;
    // This is the address of the last hop, without its fragment, so after redirects the page
    // learns where it ended up.
    if (curl_url_get(t.req.url.get(), CURLUPART_URL, &u, 0) == CURLUE_OK) url = u;
    curl_free(u);
    response["url"] = url;
    Json headers = Json::array();
    for (const auto& [n, v] : t.hop_headers) headers.push_back(Json::array({n, v}));
    response["headers"] = std::move(headers);
    response["rid"] = t.id;
    // Stays negative when the server does not declare a length; the cap is then enforced only by
    // body_bytes.
    curl_off_t declared = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);

    std::vector<Outgoing> out;
    bool keep_going = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (t.cancelled) return false;
      // Set before the reply goes out, so a read sent right after the answer is not told that the
      // response has not arrived.
      t.phase = Phase::Streaming;
      if (t.send_reply) out.push_back({*t.send_reply, true, std::move(response)});
      t.send_reply.reset();
      // A declared length above the cap fails the body before a byte of it is read.
      if (t.req.max_bytes && t.req.method != "HEAD" && declared >= 0 &&
          static_cast<std::uint64_t>(declared) > *t.req.max_bytes) {
        // fetch_send has still succeeded at this point; the reader gets this text on its read,
        // since finished() keeps an error that is already set. HEAD is exempt because its length
        // describes a body that is not sent.
        t.error = "response body exceeds the limit of " + std::to_string(*t.req.max_bytes) + " bytes";
        keep_going = false;
      }
    }
    send_all(out);
    return keep_going;
  }

  // Stores the bytes and answers a parked read. The return value steers libcurl: the full size
  // goes on, 0 for a non-empty block aborts, and the pause code stops until the loop resumes.
  size_t body_bytes(Transfer& t, std::string_view bytes) {
    std::vector<Outgoing> out;
    size_t taken = bytes.size();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (t.cancelled || t.error || t.redirecting) return 0;
      if (t.buffered >= kBodyBufferHighWater) {
        t.paused = true;
        // libcurl keeps this block and offers it again after the resume, so it must not be stored
        // or counted here. As the check comes before storing, the buffer can pass the high mark by
        // one block.
        return CURL_WRITEFUNC_PAUSE;
      }
      if (t.req.max_bytes && t.received + bytes.size() > *t.req.max_bytes) {
        t.error = "response body exceeds the limit of " + std::to_string(*t.req.max_bytes) + " bytes";
        // The block is refused as a whole: with a cap of 1000 and 900 received, a block of 200 is
        // dropped, and the reader gets the 900 bytes and then the error.
        taken = 0;
      } else {
        t.chunks.emplace_back(bytes);
        t.buffered += bytes.size();
        t.received += bytes.size();
      }
      deliver_locked(t, out);
    }
    send_all(out);
    return taken;
  }

  std::string describe_failure(const Transfer& t, CURLcode rc) const {
    if (rc == CURLE_OPERATION_TIMEDOUT && t.req.timeout_ms) {
      return "request timed out after " + std::to_string(*t.req.timeout_ms) + " ms";
    }
    std::string text = curl_easy_strerror(rc);
    // The buffer holds libcurl's detail on this failure and may be empty, in which case the
    // general text stands alone.
    if (t.errbuf[0] != '\0') text += " (" + std::string(t.errbuf) + ")";
    return "request failed: " + text;
  }

  // Called on the loop thread for each hop that libcurl reports as done. A redirect goes on to
  // next_hop; anything else ends the transfer with either the end of the body or an error.
  void finished(CURL* easy, CURLcode rc) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    // Keeps the transfer alive past the erase, which may drop the last other reference.
    TransferPtr tp = it->second;
    active_.erase(it);
    Transfer& t = *tp;
    std::string failure = rc == CURLE_OK ? std::string() : describe_failure(t, rc);
    bool redirect = t.redirecting;
    detach(t);
    if (redirect) {
      next_hop(tp);
      return;
    }
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (t.cancelled) return;
      if (rc == CURLE_OK) {
        t.eof = true;
      } else if (!t.error) {
        t.error = failure;
      }
      if (t.send_reply) {
        // It ended before a complete response arrived.
        out.push_back({*t.send_reply, false, Json(t.error ? *t.error : std::string("request failed: no response"))});
        t.send_reply.reset();
        transfers_.erase(t.id);
      } else {
        // Serves a waiting read with the end or the failure. With no read waiting the transfer
        // stays in the table until the page asks.
        deliver_locked(t, out);
      }
    }
    send_all(out);
  }

  // Builds the next request from the redirect and starts it under the same id and deadline. Each
  // refusal goes to the page as the failure of fetch_send.
  void next_hop(const TransferPtr& tp) {
    Transfer& t = *tp;
    auto location = header_value(t.hop_headers, "location");
    auto previous = http_detail::url_parts(t.req.url.get());
    // A relative Location is resolved against the address of the hop that sent it.
    UrlHandle next = location ? http_detail::parse_url_handle(*location, t.req.url.get()) : nullptr;
    if (!next || !previous) {
      fail_send(tp, "request failed: the redirect goes to an address that is not http or https");
      return;
    }
    curl_url_set(next.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto parts = http_detail::url_parts(next.get());
    // With a maximum of 2, the third redirect raises the count to 3 and fails.
    if (++t.hops > t.req.max_redirects) {
      fail_send(tp, "request failed: too many redirects (more than " + std::to_string(t.req.max_redirects) + ")");
      return;
    }
    // Checked on each hop, as an allowed address may redirect to one outside the scope.
    if (!url_reachable(*parts, &t.scope, t.granted)) {
      fail_send(tp, scope_refusal(*parts));
      return;
    }
    // The browser's rules: 303 turns anything but HEAD into GET; 301 and 302 turn POST into GET.
    if ((t.hop_status == 303 && t.req.method != "HEAD") ||
        ((t.hop_status == 301 || t.hop_status == 302) && t.req.method == "POST")) {
      t.req.method = "GET";
      // The body goes together with the headers that describe it, since a GET with a content type
      // but no content would be wrong.
      t.req.body.reset();
      std::erase_if(t.req.headers, [](const auto& h) {
        std::string n = ascii_lower(h.first);
        return n == "content-type" || n == "content-encoding" || n == "content-language" || n == "content-location";
      });
    }
    // Credentials meant for one origin do not follow the request to another.
    if (!same_origin(*previous, *parts)) {
      // The headers are erased from the request itself, so they do not come back if a later hop
      // returns to the first origin.
      std::erase_if(t.req.headers, [](const auto& h) {
        std::string n = ascii_lower(h.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
      });
    }
    // The old address is no longer in use, as finished() has already detached its handle.
    t.req.url = std::move(next);
    start_hop(tp);
  }

  // Guards what handlers and the loop share: the tables, the queues, the consent sets, the flags
  // and the second group of fields in Transfer. It is not recursive.
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  bool loop_running_ = false;
  bool stopping_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, TransferPtr> transfers_;  // what the page can still name
  // Work passed from the handlers to the loop, which swaps both lists out at the start of each
  // round.
  std::vector<TransferPtr> starts_, resumes_;
  std::map<CURL*, TransferPtr> active_;  // in the multi handle; changed by the loop thread only
  const std::string empty_;
  struct Held {
    // Still carries the page's unanswered reply.
    Invocation inv;
    const CommandScope* scope;  // the permission tables' own, alive as long as the application
  };
  OriginConsent consent_;
  RememberedOrigins remembered_;
  std::set<std::string> granted_, refused_;             // origins the consent answered, for the process's life
  // An entry exists while a question about its origin is open, which is how later requests know to
  // wait and not ask again.
  std::map<std::string, std::vector<Held>> asking_;      // origin -> requests waiting for the consent
};

}  // namespace

// An empty consent means that out-of-scope requests are refused without a question; empty load and
// save functions mean that grants last only for the process.
std::unique_ptr<Plugin> http(OriginConsent consent, RememberedOrigins remembered) {
  return std::make_unique<HttpPlugin>(std::move(consent), std::move(remembered));
}

}  // namespace shell::plugins
