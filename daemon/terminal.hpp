#pragma once
// Interactive terminals of the page: a shell under a pseudo-terminal in a process group of its own, its output
// kept in a bounded buffer read by byte offset (UTF-8 bytes, never characters). Terminals belong to the
// workspace that started them and live only as long as the daemon.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http.hpp"
#include "service.hpp"

namespace quord {

class TerminalTable {
 public:
  explicit TerminalTable(std::string default_workspace) : default_workspace_(std::move(default_workspace)) {}

  Response start(const Request& req);   // POST /tools/terminal {command, cwd, cols, rows}
  Response list(const Request& req);    // GET /tools/terminal
  Response detail(const Request& req);  // GET /tools/terminal/{id}[?wait=true&timeout_ms=…]
  Response output(const Request& req);  // GET /tools/terminal/{id}/output?offset=…
  Response stream(const Request& req);  // GET /tools/terminal/{id}/stream?offset=… (server-sent events)
  Response input(const Request& req);   // POST /tools/terminal/{id}/input {data}
  Response resize(const Request& req);  // POST /tools/terminal/{id}/resize {cols, rows}
  Response kill(const Request& req);    // POST /tools/terminal/{id}/kill

  struct Terminal;

 private:
  std::shared_ptr<Terminal> find(const Request& req, const Json& body, std::optional<Response>& refusal);
  void pump(std::shared_ptr<Terminal> t);
  Json page(const Terminal& t, std::size_t offset) const;

  std::string default_workspace_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Terminal>> terminals_;
  long counter_ = 0;
};

}  // namespace quord
