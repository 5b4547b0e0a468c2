#pragma once
// The daemon's loopback HTTP/1.1 with persistent connections: requests follow one another on a connection
// until the client asks to close or stays idle. A small router maps method and path to a handler, so later
// endpoints are one `add` each.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quord {

inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// A 1 MiB file written as JSON text can take several times its size.
inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;
// An attached file of up to 10 MiB, or a market artifact of up to 8 MiB, arrives as base64 inside JSON.
inline constexpr std::size_t MAX_UPLOAD_BODY_BYTES = 16 * 1024 * 1024;
// The largest body accepted for a path: the two upload endpoints take more than the rest.
std::size_t max_body_bytes(std::string_view path);

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', undecoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;          // HTTP/1.1 without "Connection: close"
  std::vector<std::string> params;  // the "{}" segments of a pattern route, percent-decoded
  int peer_fd = -1;                 // the client's socket, so long handlers notice a client that went away

  const std::string* header(std::string_view lower_name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::optional<std::string> raw;     // sent as is instead of the serialised form (test misbehaviours)
  std::function<void()> after_close;  // runs once the answer is sent and the connection closed
  // A body written as it comes (server-sent events): the head goes out without a length, then this writes
  // to the client's socket until it returns, and the connection closes.
  std::function<void(int fd)> stream;


  static Response json(int status, std::string body);
  static Response error(int status, std::string_view code, std::string_view message);
};

enum class ParseResult { Complete, NeedMore, Invalid, TooLarge };

// Reads the head of a request from the bytes received so far; when Complete, `out` holds everything but the
// body, `head_bytes` is where the body starts and `body_bytes` its announced length.
ParseResult parse_head(std::string_view data, Request& out, std::size_t& head_bytes, std::size_t& body_bytes,
                       int& error_status);
// Reads a whole request (head and body) from the bytes received so far; `out` is filled when Complete and
// `used` tells how many bytes it took.
ParseResult parse_request(std::string_view data, Request& out, int& error_status, std::size_t* used = nullptr);

// `keep_open` announces that the connection stays open for the next request.
std::string serialize_response(const Response& r, bool keep_open = false);
const char* reason_phrase(int status);

class Router {
 public:
  using Handler = std::function<Response(const Request&)>;
  // A path may hold "{}" segments ("/jobs/{}/output"); each matches one non-empty segment, handed over in
  // Request::params.
  void add(std::string method, std::string path, Handler h);
  // 404 for an unknown path, 405 (with Allow) for a known path under another method.
  Response route(const Request& req) const;

 private:
  std::map<std::string, std::map<std::string, Handler>> routes_;  // path -> method -> handler
};

// Percent-decoding of one URL part ('+' is a blank only when `plus_is_space`); nullopt when malformed.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

}  // namespace quord
