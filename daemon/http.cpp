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

Response Response::error(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json j{{"error", message}, {"code", code}};
  return json(status, j.dump());
}

std::size_t max_body_bytes(std::string_view path) {
  return path == "/context/extract" || path == "/market/install-remote" ? MAX_UPLOAD_BODY_BYTES : MAX_BODY_BYTES;
}

ParseResult parse_request(std::string_view data, Request& out, int& error_status) {
  std::size_t head_end = data.find("\r\n\r\n");
  std::size_t body_start = head_end == std::string_view::npos ? head_end : head_end + 4;
  if (head_end == std::string_view::npos) {
    head_end = data.find("\n\n");
    body_start = head_end == std::string_view::npos ? head_end : head_end + 2;
  }
  if (head_end == std::string_view::npos) {
    if (data.size() > MAX_HEADER_BYTES) {
      error_status = 431;
      return ParseResult::TooLarge;
    }
    return ParseResult::NeedMore;
  }
  std::string_view head = data.substr(0, head_end);
  Request req;
  std::size_t line_end = head.find('\n');
  std::string_view line = trim_ows(head.substr(0, line_end));
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.substr(sp2 + 1).substr(0, 7) != "HTTP/1.") {
    error_status = 400;
    return ParseResult::Invalid;
  }
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.empty() || req.path.front() != '/') {
    error_status = 400;
    return ParseResult::Invalid;
  }
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 1);
  while (!rest.empty()) {
    std::size_t e = rest.find('\n');
    std::string_view h = trim_ows(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
    if (h.empty()) continue;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      error_status = 400;
      return ParseResult::Invalid;
    }
    std::string name = quor::text::ascii_lower(h.substr(0, colon));
    // Two Host headers could name two different servers; such a request is not guessed at.
    if (name == "host" && req.headers.count(name) != 0) {
      error_status = 400;
      return ParseResult::Invalid;
    }
    req.headers[name] = std::string(trim_ows(h.substr(colon + 1)));
  }
  if (req.header("transfer-encoding") != nullptr) {
    error_status = 501;  // one request per connection, no chunked bodies
    return ParseResult::Invalid;
  }
  std::size_t length = 0;
  if (const std::string* cl = req.header("content-length")) {
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    if (ec != std::errc() || p != cl->data() + cl->size()) {
      error_status = 400;
      return ParseResult::Invalid;
    }
    if (length > max_body_bytes(req.path)) {
      error_status = 413;
      return ParseResult::TooLarge;
    }
  }
  if (data.size() - body_start < length) return ParseResult::NeedMore;
  req.body = std::string(data.substr(body_start, length));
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
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string serialize_response(const Response& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  if (!r.body.empty() || r.status != 204) out += "Content-Type: " + r.content_type + "\r\n";
  if (!r.stream) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

void Router::add(std::string method, std::string path, Handler h) {
  routes_[std::move(path)][std::move(method)] = std::move(h);
}

namespace {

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
  std::vector<std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") {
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
  if (params.empty()) return m->second(req);
  Request with_params = req;
  with_params.params = std::move(params);
  return m->second(with_params);
}

}  // namespace quord
