#pragma once
// The session journal: records the page mirrors from its local runs, each given an envelope (session, turn,
// sequence, event id, time) as it is appended, and the turn outline read back from them.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http.hpp"
#include "service.hpp"

namespace quord {

class Journal {
 public:
  Response append(const Request& req);  // POST /sessions/{id}/events
  Response events(const Request& req);  // GET /sessions/{id}/events[?after=n]
  Response turns(const Request& req);   // GET /sessions/{id}/turns?limit=n[&before=turn]

 private:
  struct Session {
    std::string cwd;
    std::vector<Json> events;
    std::set<std::string> client_ids;  // event ids the page gave, for de-duplication
    unsigned long long turn = 0;
  };
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

}  // namespace quord
