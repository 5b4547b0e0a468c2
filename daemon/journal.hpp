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
  // With a home folder each session's journal is also kept in "<home>/journal/", one JSON line per event,
  // and read back after a restart; without one it lives in memory only.
  explicit Journal(std::string home = "");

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
  Session& session(const std::string& id);
  std::string file_of(const std::string& id) const;
  void forget_if_empty(const std::string& id);
  void persist(const std::string& id, const Session& s, std::size_t from, bool with_header);

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

}  // namespace quord
