/*
 * Turns bytes from a client into a Request, picks a handler for it and turns the Response back
 * into bytes. parse_request relies on parse_head for the request line and headers and adds the
 * body; neither keeps state between calls, so after NeedMore the caller passes the same bytes
 * again with more behind them. The path stays percent-encoded in the Request, and Router decodes
 * just the segments that a "{}" captures. The route table has no lock, so add must not run while
 * another thread is in route.
 */
#include "http.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "quor/text.hpp"

namespace quord {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string* Request::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// ordered_json keeps "error" ahead of "code" in the text. dump() throws on a string that is not
// valid UTF-8, so message has to be valid UTF-8 already.
Response Response::error(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json j{{"error", message}, {"code", code}};
  return json(status, j.dump());
}

std::size_t max_body_bytes(std::string_view path) {
  // The routes open to callers without the token take no body worth the name.
  if (path == "/health" || path.rfind("/daemon/", 0) == 0) return 64 * 1024;
  return path == "/context/extract" || path == "/market/install-remote" ? MAX_UPLOAD_BODY_BYTES : MAX_BODY_BYTES;
}

namespace {

// Looks for one word in a comma-separated header value, ignoring case and blanks: "Keep-Alive,
// Close" holds "close". word must be given in lower case, as only the list is folded.
bool has_token(std::string_view list, std::string_view word) {
  std::string lower = quor::text::ascii_lower(list);
  std::string_view rest(lower);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    if (trim_ows(rest.substr(0, comma)) == word) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

ParseResult invalid_request(int& error_status, int status = 400) {
  error_status = status;
  return ParseResult::Invalid;
}

}  // namespace

// Works on a local Request and fills the output arguments at the very end, so on NeedMore, Invalid
// or TooLarge out, head_bytes and body_bytes keep their old values. error_status is set only for
// Invalid and TooLarge.
ParseResult parse_head(std::string_view data, Request& out, std::size_t& head_bytes, std::size_t& body_bytes,
                       int& error_status) {
  std::size_t head_end = data.find("\r\n\r\n");
  std::size_t body_start = head_end == std::string_view::npos ? head_end : head_end + 4;
  std::size_t lf_end = data.find("\n\n");
  // Lines may end in a bare LF, and the earlier of the two blank-line forms ends the head:
  // otherwise a head closed by "\n\n" could run on into a body that happens to hold "\r\n\r\n".
  // The body starts 4 bytes after the end of the head for CRLF, 2 for LF.
  if (lf_end != std::string_view::npos && (head_end == std::string_view::npos || lf_end < head_end)) {
    head_end = lf_end;
    body_start = lf_end + 2;
  }
  if (head_end == std::string_view::npos || head_end > MAX_HEADER_BYTES) {
    if (data.size() > MAX_HEADER_BYTES) {
      error_status = 431;
      return ParseResult::TooLarge;
    }
    return ParseResult::NeedMore;
  }
  std::string_view head = data.substr(0, head_end);
  Request req;
  std::size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return invalid_request(error_status);
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return invalid_request(error_status);
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.empty() || req.path.front() != '/') return invalid_request(error_status);
  // Paths name endpoints and ids: bytes that are not text, raw or percent-encoded, name nothing.
  auto decoded_path = percent_decode(req.path, false);
  // The raw path is checked as well because route() puts it into JSON error texts. "%FF" is plain
  // text when raw but decodes to a byte that is not UTF-8, so only the last check catches it.
  if (!quor::text::is_valid_utf8(req.path) || !decoded_path || !quor::text::is_valid_utf8(*decoded_path)) {
    return invalid_request(error_status);
  }
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 1);
  while (!rest.empty()) {
    std::size_t e = rest.find('\n');
    std::string_view h = trim_ows(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
    if (h.empty()) continue;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return invalid_request(error_status);
    std::string name = quor::text::ascii_lower(h.substr(0, colon));
    std::string value(trim_ows(h.substr(colon + 1)));
    // Two Host headers could name two different servers, two lengths two different bodies; such a request
    // is not guessed at.
    if ((name == "host" || name == "content-length") && req.headers.count(name) != 0 && req.headers[name] != value) {
      return invalid_request(error_status);
    }
    // The test above lets an equal repeat through, which is enough for Content-Length; a second
    // Host is refused even when equal. Other repeated headers keep the last value.
    if (name == "host" && req.headers.count(name) != 0) return invalid_request(error_status);
    req.headers[name] = std::move(value);
  }
  if (req.header("transfer-encoding") != nullptr) return invalid_request(error_status, 501);  // no chunked bodies
  std::size_t length = 0;
  if (const std::string* cl = req.header("content-length")) {
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    // from_chars takes neither a plus sign nor blanks and reports overflow, and p must reach the
    // end, so "+5", "12a" and "5, 5" all give 400.
    if (cl->empty() || ec != std::errc() || p != cl->data() + cl->size()) return invalid_request(error_status);
    if (length > max_body_bytes(req.path)) {
      error_status = 413;
      return ParseResult::TooLarge;
    }
  }
  const std::string* connection = req.header("connection");
  req.keep_alive = version == "HTTP/1.1" && (connection == nullptr || !has_token(*connection, "close"));
  head_bytes = body_start;
  body_bytes = length;
  out = std::move(req);
  return ParseResult::Complete;
}

ParseResult parse_request(std::string_view data, Request& out, int& error_status, std::size_t* used) {
  Request req;
  std::size_t head_bytes = 0;
  std::size_t length = 0;
  ParseResult head = parse_head(data, req, head_bytes, length, error_status);
  if (head != ParseResult::Complete) return head;
  // The subtraction cannot wrap, as head_bytes lies within data. With a 40-byte head and a length
  // of 10, 50 bytes complete the request and used becomes 50; what follows belongs to the next
  // request.
  if (data.size() - head_bytes < length) return ParseResult::NeedMore;
  req.body = std::string(data.substr(head_bytes, length));
  if (used != nullptr) *used = head_bytes + length;
  out = std::move(req);
  return ParseResult::Complete;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string serialize_response(const Response& r, bool keep_open) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  if (!r.body.empty() || r.status != 204) out += "Content-Type: " + r.content_type + "\r\n";
  // A stream has no known length, so the client can tell its end only by the close; that is why
  // keep_open is overruled for it on the next line.
  if (!r.stream) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keep_open && !r.stream ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

void Router::add(std::string method, std::string path, Handler h) {
  routes_[std::move(path)][std::move(method)] = std::move(h);
}

namespace {

// Starts behind the leading slash, and a trailing slash yields an empty last segment: "/jobs/7"
// gives two segments, "/jobs/7/" gives three, so the two cannot match the same route.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Matches a request path against a route with "{}" segments; fills the decoded segments.
bool matches(std::string_view route, std::string_view path, std::vector<std::string>& params) {
  if (route.find("{}") == std::string_view::npos) return route == path;
  auto want = segments(route);
  auto have = segments(path);
  if (want.size() != have.size()) return false;
  // Collected apart from params, so a route that fails halfway leaves nothing behind for the next
  // candidate.
  std::vector<std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") {
      // Decoding after the split keeps an encoded slash inside its segment: "a%2Fb" arrives as the
      // single value "a/b".
      auto decoded = percent_decode(have[i], false);
      if (have[i].empty() || !decoded) return false;
      found.push_back(std::move(*decoded));
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits are bounds-checked, so a cut escape such as "%4" is malformed. "%41" gives 4 *
      // 16 + 1 = 65, the letter A.
      int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Response Router::route(const Request& req) const {
  const std::map<std::string, Handler>* methods = nullptr;
  std::vector<std::string> params;
  if (auto exact = routes_.find(req.path); exact != routes_.end()) {
    methods = &exact->second;
  } else {
    // Patterns are tried in the map's key order and the first match decides, for the 405 too:
    // methods of a later route that also fits are not looked at.
    for (const auto& [route, handlers] : routes_) {
      if (matches(route, req.path, params)) {
        methods = &handlers;
        break;
      }
    }
  }
  if (methods == nullptr) return Response::error(404, "NOT_FOUND", "no such endpoint: " + req.path);
  auto m = methods->find(req.method);
  if (m == methods->end()) {
    std::string allow;
    for (const auto& [method, _] : *methods) allow += (allow.empty() ? "" : ", ") + method;
    Response r = Response::error(405, "METHOD_NOT_ALLOWED", req.method + " is not allowed on " + req.path);
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  // req is const, so captured segments travel in a copy; without them the request goes on as it is
  // and its body is not copied.
  if (params.empty()) return m->second(req);
  Request with_params = req;
  with_params.params = std::move(params);
  return m->second(with_params);
}

}  // namespace quord
