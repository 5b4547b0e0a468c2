#pragma once
// Problem reports the page sends (POST /reports): kept under the daemon home in "reports.json", with their
// secrets cut out, and triaged by the local administrator, who names the key given to the daemon as
// $QUOR_ADMIN_KEY in the X-Admin-Key header. Without a configured key nobody may read them.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "service.hpp"

namespace quord {

class Reports {
 public:
  // Without a home the reports live in memory only.
  Reports(const std::string& home, std::string admin_key);

  Response create(const Request& req);      // POST /reports
  Response list(const Request& req);        // GET /reports[?status=new|triage|fixed|closed]
  Response set_status(const Request& req);  // POST /reports/{id}/status

  static constexpr std::size_t MAX_REPORTS = 500;
  static constexpr std::size_t MAX_BODY_BYTES = 256 * 1024;
  static constexpr std::size_t MAX_TITLE_CHARS = 300;
  static constexpr std::size_t MAX_DESCRIPTION_CHARS = 40'000;
  static constexpr std::size_t MAX_FIELD_CHARS = 200;  // app_version and os

 private:
  bool save(const std::vector<Json>& reports) const;

  std::string file_;
  std::string admin_key_;
  std::mutex mu_;
  std::vector<Json> reports_;  // oldest first
};

}  // namespace quord
