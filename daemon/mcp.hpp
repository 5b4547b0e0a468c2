#pragma once
// The MCP servers the owner configured in the settings: kept in "mcp-servers.json" under the daemon home,
// started on request (enabled ones also when the daemon starts), and their tools offered to the model as
// "mcp__{server}__{tool}". A stdio server is a child process of its own group, killed when it is stopped,
// deleted, or the daemon ends; an HTTP server is reached with JSON-RPC POSTs.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "mcp_rpc.hpp"
#include "service.hpp"

namespace quord {

class McpServers {
 public:
  // Without a home the list lives in memory only; `cwd` is where stdio servers start.
  McpServers(const std::string& home, std::string cwd, std::string version);
  ~McpServers();

  Response list(const Request& req);    // GET /mcp/servers
  Response add(const Request& req);     // POST /mcp/servers
  Response remove(const Request& req);  // DELETE /mcp/servers/{id}
  Response start(const Request& req);   // POST /mcp/{server}/start
  Response stop(const Request& req);    // POST /mcp/{server}/stop
  Response tools(const Request& req);   // GET /mcp/tools
  Response call(const Request& req);    // POST /mcp/{server}/call

  // Connects every enabled server in the background.
  void start_enabled();

  // What the add and delete endpoints do, for the market's installs: `config` as the settings' form sends it.
  Response add_config(const Json& config);
  Response remove_id(const std::string& id);
  // Why `config` could not be added (whatever is registered already), or nothing.
  static std::optional<Response> config_refusal(const Json& config);

  static constexpr std::size_t MAX_SERVERS = 64;
  static constexpr std::size_t MAX_NAME_CHARS = 64;
  static constexpr std::size_t MAX_TOOLS = 1000;

 private:
  struct Config {
    std::string id;
    std::string name;
    std::string transport;  // "stdio" or "http"
    std::string command;
    std::vector<std::string> args;
    std::string url;
    bool enabled = true;
  };
  struct Tool {
    std::string name;
    std::string description;
    Json input_schema;
  };
  struct Server {
    Config config;
    std::string state = "stopped";
    std::string last_error;
    std::vector<Tool> tools;
    std::shared_ptr<RpcSession> session;
    unsigned long generation = 0;  // bumped by every start and stop, so a stale handshake changes nothing
    // Why a server that misbehaved is not started with the daemon until the owner starts it again.
    std::string held_back;
  };

  static std::optional<Response> parse_config(const Json& b, Config& c);
  static Json config_json(const Config& c);
  Json entry_json(const Server& s) const;
  bool save_locked() const;
  std::shared_ptr<Server> find_locked(const std::string& name) const;
  // Begins connecting `s` unless it is ready or already connecting.
  void begin_start_locked(const std::shared_ptr<Server>& s);
  void connect(std::shared_ptr<Server> s, unsigned long generation);
  void ended(const std::shared_ptr<Server>& s, unsigned long generation, const std::string& why);
  // Marks `s` failed for good: closed, and kept from the next starts until the owner starts it.
  void hold_back(const std::shared_ptr<Server>& s, unsigned long generation, const std::string& why);

  std::string file_;
  std::string cwd_;
  std::string version_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Server>> servers_;  // in the order they were added
};

}  // namespace quord
