#pragma once
// JSON-RPC 2.0 with one MCP server: newline-delimited messages over a child's stdin and stdout, or POSTs to a
// streamable HTTP address. Every request has a deadline and every answer a size bound; a server that ends
// (or an HTTP session that breaks) fails what is pending and reports why once.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service.hpp"

namespace quord {

// Largest single message a server may send (one stdio line, one HTTP answer).
inline constexpr std::size_t MCP_MAX_MESSAGE_BYTES = 4 * 1024 * 1024;

// Splits a byte stream into newline-delimited JSON messages. Blank lines are skipped; a line that is not a
// JSON object (a server logging to stdout) is counted and skipped; a line longer than the bound is dropped
// up to its end and reported, so one huge answer cannot grow memory without limit.
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = MCP_MAX_MESSAGE_BYTES) : max_line_(max_line) {}

  struct Frame {
    enum class Kind { Message, NotJson, Oversized, TooDeep } kind;
    Json message;  // for Message
  };
  std::vector<Frame> feed(std::string_view bytes);

 private:
  std::size_t max_line_;
  std::string line_;
  bool skipping_ = false;  // inside an oversized line, until its end
};

// The JSON messages of a text/event-stream body: each event's "data:" lines joined by line breaks.
// `too_deep` tells whether an event was dropped for its nesting.
std::vector<Json> sse_messages(std::string_view body, bool* too_deep = nullptr);

// The failure text of a message nested deeper than the daemon reads.
inline constexpr const char* MCP_TOO_DEEP_TEXT = "MCP-сервер прислал JSON глубже 512 уровней; сообщение отброшено";

// One answer to one request: the `result`, or a failure text (a JSON-RPC error, a time-out, a dead server).
struct RpcReply {
  std::optional<Json> result;
  std::string failure;
  bool timed_out = false;
  bool misbehaved = false;  // the server sent what no MCP server may (a message nested too deeply)
};

class RpcSession {
 public:
  virtual ~RpcSession() = default;
  virtual RpcReply request(const std::string& method, const Json& params, std::chrono::milliseconds deadline) = 0;
  virtual void notify(const std::string& method, const Json& params) = 0;
  // Ends the session (the child's whole process group); no end report follows a close.
  virtual void close() = 0;
  // The last line the server wrote to its error output (stdio only).
  virtual std::string last_error_line() const { return {}; }
  // The protocol version initialize agreed on; an HTTP session sends it on every later request.
  virtual void set_protocol_version(const std::string&) {}
};

// Called once, from the session's own thread, when the server ends without being closed.
using SessionEnded = std::function<void(const std::string& why)>;

struct StdioLaunch {
  std::string command;  // looked up on PATH like a shell would, but never run through one
  std::vector<std::string> args;
  std::string cwd;
};

// Starts the server in a process group of its own, without the daemon's token in its environment; its
// error output is kept in a bounded log. Nullptr with `error` when it could not start.
std::shared_ptr<RpcSession> start_stdio_session(const StdioLaunch& launch, SessionEnded ended, std::string& error);

// A streamable HTTP session with `url`; it keeps the server's Mcp-Session-Id and protocol version.
std::shared_ptr<RpcSession> start_http_session(const std::string& url);

}  // namespace quord
