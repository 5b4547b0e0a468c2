#pragma once
// Usage statistics as the settings' data section sees them. This stand-in never sends anything anywhere,
// and its status says so (sending is always off); it keeps the two switches the user sets in
// "telemetry.json" under the daemon home, and an account token for linking in memory only.

#include <mutex>
#include <string>

#include "http.hpp"
#include "service.hpp"

namespace quord {

class Telemetry {
 public:
  // Without a home the switches live in memory only.
  explicit Telemetry(const std::string& home);

  Response status(const Request& req);   // GET /telemetry/status
  Response config(const Request& req);   // POST /telemetry/config {enabled} or {autoUpdate}
  Response account(const Request& req);  // POST /telemetry/account {token: text or null}

  // Whether installed skills and MCP servers may update themselves, as the user switched it.
  bool auto_update();

  static constexpr std::size_t MAX_TOKEN_BYTES = 16 * 1024;

 private:
  Json status_json() const;  // under mu_
  bool save(bool enabled, bool auto_update) const;

  std::string file_;
  std::mutex mu_;
  std::string install_id_;
  bool enabled_ = false;
  bool auto_update_ = false;
  std::string account_token_;
};

}  // namespace quord
