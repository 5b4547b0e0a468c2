#pragma once
// Session reminders: prompts due at a moment, once or every interval, kept as records in the session's
// journal (schedule_created, schedule_cancelled, schedule_fired) and read back from it after a restart.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "journal.hpp"
#include "service.hpp"

namespace quord {

class Schedules {
 public:
  explicit Schedules(Journal& journal) : journal_(journal) {}

  Response list(const Request& req);    // GET /sessions/{id}/schedules
  Response create(const Request& req);  // POST /sessions/{id}/schedules
  Response cancel(const Request& req);  // DELETE /sessions/{id}/schedules/{scheduleId}
  Response fire(const Request& req);    // POST /sessions/{id}/schedules/{scheduleId}/fire

  // The shortest repeat interval accepted: 5 minutes.
  static constexpr long long MIN_INTERVAL_MS = 300'000;

 private:
  struct Schedule {
    std::string id;
    std::string prompt;
    long long due = 0;
    std::optional<long long> interval;
    long long created = 0;
    long long fired_count = 0;
    std::string state = "pending";
  };
  using List = std::vector<Schedule>;

  List& of(const std::string& session);  // under mu_; replayed from the journal on first use
  static Json to_json(const Schedule& s);
  static Json pending_json(const List& list);
  // The next due time of a repeating schedule fired at `at`: the first occurrence after it, so missed
  // occurrences are not delivered one by one.
  static long long next_due(const Schedule& s, long long at);
  // Counts a firing at `at`: a repeating schedule moves to its next due time, a one-shot one is done.
  static void count_fired(Schedule& s, long long at);
  static Schedule* find(List& list, const std::string& id);
  // The still pending schedule a cancel or a fire names (under mu_); otherwise none, with the refusal
  // that says why in `refusal`.
  Schedule* pending(const Request& req, std::optional<Response>& refusal);

  Journal& journal_;
  std::mutex mu_;
  std::map<std::string, List> sessions_;
};

}  // namespace quord
