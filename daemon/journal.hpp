#pragma once
// The session journal: records the page mirrors from its local runs, each given an envelope (session, turn,
// sequence, event id, time) as it is appended, and the turn outline read back from them.

#include <map>
#include <mutex>
#include <optional>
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

  // For the daemon's own records (schedules): the session's events as stored, and one record appended with
  // its envelope, kept on disk like the page's. The stored event is answered, or nothing when it could not
  // be written (and is then not kept in memory either).
  std::vector<Json> records(const std::string& id);
  std::optional<Json> append_record(const std::string& id, Json kind);

  static bool valid_session_id(const std::string& id);
  // The refusals of a service keeping its records here: a session id that is not usable, and a record the
  // journal could not write.
  static Response no_session();
  static Response not_stored();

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
  bool persist(const std::string& id, const Session& s, std::size_t from, bool with_header);
  void push(const std::string& id, Session& s, const Json& kind);  // under mu_

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

}  // namespace quord
