/*
 * Keeps goals in a map by workspace and session and mirrors that map to a JSON file when a home
 * folder is set. The constructor fills the map; after that a handler checks its request body first
 * and then holds the mutex from the lookup to the answer. An existing goal changes only in act(),
 * as a small state machine over phase, armed flag and round counters. A caller sends the revision
 * it last saw: a match lets the action run and raises the number, except that disarm keeps it and
 * clear removes the goal.
 */
#include "goals.hpp"

#include <cmath>

#include "quor/text.hpp"

namespace quord {
namespace {

constexpr long long DEFAULT_MAX_ROUNDS = 10;

// A missing part counts as empty, so a request naming neither gets the key "\n". These strings are
// also the keys in the saved file: another format here would leave saved goals unreachable.
std::string key_of(const Request& req, const Json& body) {
  return text_param(req, body, "workspace").value_or("") + '\n' + text_param(req, body, "session_id").value_or("");
}

// Missing, not a string and blank all give the same empty result, so callers cannot tell them
// apart.
std::optional<std::string> nonblank(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string t = quor::text::trim(quor::text::lossy_utf8(it->get<std::string>()));
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

// maxRounds when it is given as a whole number of at least 1; `bad` when it is given otherwise.
std::optional<long long> rounds_of(const Json& body, bool& bad) {
  // An explicit null counts as not given and leaves bad alone. The caller must start bad at false,
  // since it is only ever set to true here.
  auto it = body.find("maxRounds");
  if (it == body.end() || it->is_null()) return std::nullopt;
  // The test is on the value, not the JSON type: 3.0 passes as 3, while 2.5 fails because its
  // floor is 2, and 0 fails the lower limit.
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 1 ||
      it->get<double>() != std::floor(it->get<double>())) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<long long>(it->get<double>());
}

Response refused(std::string_view message) { return tool_error(409, "GOAL_ACTION_REFUSED", message); }

}  // namespace

Goals::Goals(std::string home) {
  // With file_ left empty, save() does nothing and the goals live in memory only.
  if (home.empty()) return;
  file_ = home + "/goals.json";
  Json all = parse_json_text(file_text(file_).value_or(""));
  if (!all.is_object()) return;
  for (auto& [key, g] : all.items()) {
    // An entry without a text goalId is not loaded, so the next save, which writes just the map,
    // drops it from the file.
    if (!g.is_object() || !g.value("goalId", Json()).is_string()) continue;
    Goal goal;
    goal.id = g.value("goalId", "");
    goal.revision = g.value("revision", 0LL);
    goal.phase = g.value("phase", "active");
    goal.objective = g.value("objective", "");
    if (g.value("successCriteria", Json()).is_string()) goal.criteria = g["successCriteria"].get<std::string>();
    goal.rounds_used = g.value("roundsUsed", 0LL);
    goal.max_rounds = g.value("maxRounds", DEFAULT_MAX_ROUNDS);
    if (g.value("blockedReason", Json()).is_string()) goal.blocked_reason = g["blockedReason"].get<std::string>();
    // A saved entry without the flag comes back disarmed, unlike a new goal, and needs a resume
    // before it can record a round.
    goal.armed = g.value("armed", false);
    goals_[key] = goal;
  }
}

// The whole set, replacing the old one at once.
void Goals::save() {
  if (file_.empty()) return;
  Json all = Json::object();
  for (const auto& [key, g] : goals_) all[key] = to_json(g);
  // The replace handler swaps invalid UTF-8 for a replacement character; the default one would
  // throw.
  write_atomically(file_, all.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Serves both the answers and the file, so a field renamed here must be renamed in the constructor
// too.
Json Goals::to_json(const Goal& g) {
  return Json{{"goalId", g.id},
              {"revision", g.revision},
              {"phase", g.phase},
              {"objective", g.objective},
              {"successCriteria", g.criteria ? Json(*g.criteria) : Json(nullptr)},
              {"roundsUsed", g.rounds_used},
              {"maxRounds", g.max_rounds},
              {"blockedReason", g.blocked_reason ? Json(*g.blocked_reason) : Json(nullptr)},
              {"armed", g.armed}};
}

Response Goals::get(const Request& req) {
  Json none = Json::object();
  std::lock_guard lock(mu_);
  auto it = goals_.find(key_of(req, none));
  // Having no goal is a normal answer, 200 with null, not a 404.
  return json_answer(200, Json{{"goal", it == goals_.end() ? Json(nullptr) : to_json(it->second)}});
}

Response Goals::create(const Request& req) {
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  auto objective = nonblank(*body, "objective");
  if (!objective) return invalid("objective must be a non-blank text");
  bool bad = false;
  auto max_rounds = rounds_of(*body, bad);
  if (bad) return invalid("maxRounds must be a whole number of at least 1");
  std::lock_guard lock(mu_);
  std::string key = key_of(req, *body);
  // Even a complete goal blocks a new one until it is cleared.
  if (goals_.count(key) != 0) {
    return tool_error(409, "GOAL_EXISTS", "a goal already exists: read it with goal_get and change it with edit");
  }
  Goal g;
  g.id = "goal-" + random_id().substr(0, 12);
  g.objective = *objective;
  g.criteria = nonblank(*body, "successCriteria");
  g.max_rounds = max_rounds.value_or(DEFAULT_MAX_ROUNDS);
  // The struct defaults make it active, armed and at revision 0, so the first action must send
  // revision 0.
  goals_[key] = g;
  save();
  return json_answer(200, Json{{"goal", to_json(g)}});
}

Response Goals::act(const Request& req) {
  const std::string& action = req.params.at(0);
  static const char* const actions[] = {"edit", "pause", "resume", "complete", "block", "clear", "round", "disarm"};
  if (std::find(std::begin(actions), std::end(actions), action) == std::end(actions)) {
    return tool_error(404, "GOAL_ACTION_UNKNOWN", "no goal action " + quor::text::quoted_form(action));
  }
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object");
  auto rev = body->find("revision");
  if (rev == body->end() || !rev->is_number() || !std::isfinite(rev->get<double>()) || rev->get<double>() < 0 ||
      rev->get<double>() != std::floor(rev->get<double>())) {
    return invalid("revision must be a whole number of at least 0");
  }
  bool bad = false;
  auto max_rounds = rounds_of(*body, bad);
  if (bad) return invalid("maxRounds must be a whole number of at least 1");

  std::lock_guard lock(mu_);
  auto it = goals_.find(key_of(req, *body));
  if (it == goals_.end()) return tool_error(404, "GOAL_NOT_FOUND", "there is no current goal");
  Goal& g = it->second;
  auto asked = static_cast<long long>(rev->get<double>());
  // If two clients read revision 3 and one edits, the goal is at 4 and the other's 3 is refused.
  if (asked != g.revision) {
    return tool_error(409, "GOAL_REVISION_CONFLICT", "stale revision " + std::to_string(asked) +
                                                         ": current revision " + std::to_string(g.revision));
  }
  const bool done = g.phase == "complete";
  if (action == "clear") {
    // This ends the life of the object g refers to, so the branch must return without touching g.
    goals_.erase(it);
    save();
    return json_answer(200, Json{{"goal", nullptr}});
  }
  if (action == "edit") {
    if (auto o = nonblank(*body, "objective")) g.objective = *o;
    if (auto c = nonblank(*body, "successCriteria")) g.criteria = *c;
    // The limit may fall below the rounds already used; round and resume are then refused until it
    // is raised.
    if (max_rounds) g.max_rounds = *max_rounds;
  } else if (action == "pause") {
    if (g.phase != "active" && g.phase != "blocked") return refused("only an active or blocked goal can be paused");
    g.phase = "paused";
    g.armed = false;
  } else if (action == "resume") {
    if (done) return refused("a complete goal cannot be resumed");
    if (g.rounds_used >= g.max_rounds) return tool_error(409, "GOAL_ROUNDS_EXHAUSTED", "the round limit is used up");
    g.phase = "active";
    g.armed = true;
    g.blocked_reason.reset();
  } else if (action == "complete") {
    if (done) return refused("the goal is already complete");
    g.phase = "complete";
    g.armed = false;
  } else if (action == "block") {
    auto reason = nonblank(*body, "reason");
    if (!reason) return invalid("block needs a non-blank reason");
    if (done || g.phase == "blocked") return refused("a complete or blocked goal cannot be blocked");
    g.phase = "blocked";
    g.armed = false;
    g.blocked_reason = *reason;
  } else if (action == "round") {
    if (g.phase != "active" || !g.armed) return refused("a round is recorded only for an active, armed goal");
    if (g.rounds_used >= g.max_rounds) return tool_error(409, "GOAL_ROUNDS_EXHAUSTED", "the round limit is used up");
    // With a limit of 10, the tenth round takes the count from 9 to 10 and the next is refused;
    // the phase stays active.
    ++g.rounds_used;
  } else if (action == "disarm") {
    if (done) return refused("a complete goal has nothing to disarm");
    // Only the continuation flag changes, so the revision stays.
    g.armed = false;
    save();
    return json_answer(200, Json{{"goal", to_json(g)}});
  }
  // Refusals have returned above with the goal unchanged, so a new revision means an accepted
  // action, even an edit that altered nothing.
  ++g.revision;
  save();
  return json_answer(200, Json{{"goal", to_json(g)}});
}

}  // namespace quord
