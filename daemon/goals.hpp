#pragma once
// The goal service: one current goal per workspace and session, changed only by named actions that carry
// the revision they were read at.

#include <map>
#include <mutex>
#include <string>

#include "http.hpp"
#include "service.hpp"

namespace quord {

class Goals {
 public:
  // With a home folder the goals are kept in "<home>/goals.json" and read back after a restart.
  explicit Goals(std::string home = "");

  Response get(const Request& req);     // GET /goals
  Response create(const Request& req);  // POST /goals
  Response act(const Request& req);     // POST /goals/{action}

 private:
  struct Goal {
    std::string id;
    long long revision = 0;
    std::string phase = "active";
    std::string objective;
    std::optional<std::string> criteria;
    long long rounds_used = 0;
    long long max_rounds = 0;
    std::optional<std::string> blocked_reason;
    bool armed = true;
  };
  static Json to_json(const Goal& g);
  void save();  // under mu_

  std::string file_;
  std::mutex mu_;
  std::map<std::string, Goal> goals_;  // by workspace and session
};

}  // namespace quord
