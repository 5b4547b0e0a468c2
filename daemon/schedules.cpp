/*
 * Keeps reminders per session, with the journal as the lasting record and a map of lists as its
 * cache. A session's list is rebuilt by replaying its journal the first time it is needed, and
 * afterwards only the cache is read. Each change is therefore appended to the journal first and
 * applied to the list second, with the same result a replay would give. One mutex covers the map,
 * the lists and the appends, and pointers into a list are used only while it is held. Nothing here
 * fires by itself: a reminder fires when a request asks for it and its due time has come.
 */
#include "schedules.hpp"

#include <algorithm>
#include <cmath>

#include "quor/text.hpp"

namespace quord {
namespace {

constexpr std::size_t MAX_SCHEDULE_ID_CHARS = 100;

bool valid_schedule_id(const std::string& id) { return is_plain_id(id, MAX_SCHEDULE_ID_CHARS); }

// Json numbers may be integers or floating point; null and texts fail here, which is how a missing
// member is refused.
bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

Json Schedules::to_json(const Schedule& s) {
  return Json{{"schedule_id", s.id},
              {"prompt", s.prompt},
              {"due_at_millis", s.due},
              {"interval_millis", s.interval ? Json(*s.interval) : Json(nullptr)},
              {"created_at_millis", s.created},
              {"fired_count", s.fired_count},
              {"state", s.state}};
}

// The list the page shows: what is still waiting, in the order it was created.
Json Schedules::pending_json(const List& list) {
  Json out = Json::array();
  for (const Schedule& s : list) {
    if (s.state == "pending") out.push_back(to_json(s));
  }
  return out;
}

// Needs an interval above zero, since it divides by it. With due 1000000, step 300000 and a firing
// at 1700000, two later occurrences have passed, so the result is 1000000 + 3 * 300000 = 1900000.
// A firing at or before the due time gives due + step.
long long Schedules::next_due(const Schedule& s, long long at) {
  long long step = *s.interval;
  long long missed = at >= s.due ? (at - s.due) / step : 0;
  return s.due + (missed + 1) * step;
}

// Shared by live firing and replay, so both reach the same due time and count. A repeating
// schedule stays "pending" and can fire again.
void Schedules::count_fired(Schedule& s, long long at) {
  ++s.fired_count;
  if (s.interval) {
    s.due = next_due(s, at);
  } else {
    s.state = "fired";
  }
}

// The pointer goes into the vector, so it must not be kept across a push_back.
Schedules::Schedule* Schedules::find(List& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Schedule& s) { return s.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The returned reference stays valid when other sessions are added, because std::map does not move
// its elements.
Schedules::List& Schedules::of(const std::string& session) {
  auto it = sessions_.find(session);
  if (it != sessions_.end()) return it->second;
  List& list = sessions_[session];
  for (const Json& event : journal_.records(session)) {
    const Json& kind = event["kind"];
    const std::string k = kind.value("kind", "");
    // rfind with position 0 is a prefix test; other kinds of journal records are passed over.
    if (k.rfind("schedule_", 0) != 0 || !kind.value("schedule_id", Json()).is_string()) continue;
    const std::string id = kind["schedule_id"].get<std::string>();
    const long long at = event["envelope"].value("timestamp_millis", 0LL);
    Schedule* found = find(list, id);
    // A second creation record with the same id is ignored, and so is one without a usable due
    // time.
    if (k == "schedule_created" && !found && finite_number(kind.value("due_at_millis", Json()))) {
      Schedule s;
      s.id = id;
      s.prompt = kind.value("prompt", "");
      s.due = kind["due_at_millis"].get<long long>();
      // An interval of zero or less is dropped, leaving a one-shot schedule, because next_due
      // divides by it.
      if (auto iv = kind.value("interval_millis", Json()); finite_number(iv) && iv.get<long long>() > 0) s.interval = iv.get<long long>();
      s.created = at;
      list.push_back(std::move(s));
    } else if (found && found->state == "pending" && k == "schedule_cancelled") {
      // Only a pending schedule changes, so records that follow a cancellation or a one-shot
      // firing have no effect.
      found->state = "cancelled";
    } else if (found && found->state == "pending" && k == "schedule_fired") {
      // The record's own timestamp stands for the moment of firing, just as in fire.
      count_fired(*found, at);
    }
  }
  return list;
}

Response Schedules::list(const Request& req) {
  const std::string& session = req.params.at(0);
  if (!Journal::valid_session_id(session)) return Journal::no_session();
  std::lock_guard lock(mu_);
  return json_answer(200, Json{{"schedules", pending_json(of(session))}});
}

Response Schedules::create(const Request& req) {
  const std::string& session = req.params.at(0);
  if (!Journal::valid_session_id(session)) return Journal::no_session();
  auto body = body_object(req);
  if (!body) return tool_error(400, "INVALID_BODY", "the body must be a JSON object with prompt, dueAtMillis and intervalMillis");
  auto prompt = body->find("prompt");
  if (prompt != body->end() && !prompt->is_string()) return tool_error(400, "INVALID_BODY", "prompt must be a text");
  // A missing prompt becomes an empty text and is refused as blank by the next check.
  std::string text = prompt == body->end() ? "" : prompt->get<std::string>();
  if (quor::text::trim(quor::text::lossy_utf8(text)).empty()) return tool_error(400, "PROMPT_BLANK", "the reminder text is blank");
  Json due = body->value("dueAtMillis", Json());
  // A moment in the past is accepted; such a schedule can be fired at once.
  if (!finite_number(due) || due.get<double>() < 0) {
    return tool_error(400, "INVALID_DUE_AT", "dueAtMillis must be a moment in milliseconds since the epoch");
  }
  Json interval = body->value("intervalMillis", Json());
  if (!interval.is_null() && !finite_number(interval)) return tool_error(400, "INVALID_BODY", "intervalMillis must be a number or null");
  if (!interval.is_null() && interval.get<double>() < MIN_INTERVAL_MS) {
    return tool_error(400, "INTERVAL_TOO_SHORT", "intervalMillis must be at least 300000 (5 minutes)");
  }

  std::lock_guard lock(mu_);
  List& list = of(session);
  Schedule s;
  s.id = "sch-" + random_id().substr(0, 16);
  s.prompt = quor::text::lossy_utf8(text);
  // Rounded before it is journaled, so 1000.5 is stored as 1001 and a replay reads the same whole
  // number.
  s.due = std::llround(due.get<double>());
  if (!interval.is_null()) s.interval = std::llround(interval.get<double>());
  auto stored = journal_.append_record(session, Json{{"kind", "schedule_created"},
                                                     {"schedule_id", s.id},
                                                     {"prompt", s.prompt},
                                                     {"due_at_millis", s.due},
                                                     {"interval_millis", s.interval ? Json(*s.interval) : Json(nullptr)}});
  // Nothing has been added to the list yet, so a failed append leaves no schedule that a restart
  // would lose.
  if (!stored) return Journal::not_stored();
  // Taken from the stored record rather than the clock, so it equals what a replay finds.
  s.created = (*stored)["envelope"]["timestamp_millis"].get<long long>();
  list.push_back(s);
  return json_answer(200, Json{{"schedule", to_json(s)}, {"schedules", pending_json(list)}});
}

// Gives either a schedule or a filled refusal, never neither: callers dereference the refusal
// whenever the pointer is null. The ids are checked before the journal is consulted.
Schedules::Schedule* Schedules::pending(const Request& req, std::optional<Response>& refusal) {
  const std::string& session = req.params.at(0);
  const std::string& id = req.params.at(1);
  if (!Journal::valid_session_id(session)) {
    refusal = Journal::no_session();
    return nullptr;
  }
  if (!valid_schedule_id(id)) {
    refusal = tool_error(400, "INVALID_SCHEDULE_ID", "the schedule id is not usable");
    return nullptr;
  }
  Schedule* s = find(of(session), id);
  if (!s) {
    refusal = tool_error(404, "SCHEDULE_NOT_FOUND", "no schedule " + id + " in this session");
  } else if (s->state == "cancelled") {
    refusal = tool_error(409, "SCHEDULE_ALREADY_CANCELLED", "the schedule is already cancelled");
  } else if (s->state == "fired") {
    refusal = tool_error(409, "SCHEDULE_ALREADY_FIRED", "the one-shot schedule has already fired");
  }
  return refusal ? nullptr : s;
}

// The lock spans the state check and the append, so two requests cannot both cancel the same
// schedule.
Response Schedules::cancel(const Request& req) {
  std::lock_guard lock(mu_);
  std::optional<Response> refusal;
  Schedule* s = pending(req, refusal);
  if (!s) return *refusal;
  const std::string& session = req.params.at(0);
  if (!journal_.append_record(session, Json{{"kind", "schedule_cancelled"}, {"schedule_id", s->id}})) return Journal::not_stored();
  s->state = "cancelled";
  return json_answer(200, Json{{"schedules", pending_json(of(session))}});
}

Response Schedules::fire(const Request& req) {
  std::lock_guard lock(mu_);
  std::optional<Response> refusal;
  Schedule* s = pending(req, refusal);
  if (!s) return *refusal;
  const std::string& session = req.params.at(0);
  const std::string& id = s->id;
  // Judged by the daemon's clock; a schedule due exactly now may fire. Of two racing calls, the
  // second sees the one-shot as fired, or the repeating one with its due time moved on.
  if (s->due > now_ms()) return tool_error(409, "SCHEDULE_NOT_DUE", "the schedule is not due yet");
  auto stored = journal_.append_record(session, Json{{"kind", "schedule_fired"}, {"schedule_id", id}, {"repeating", s->interval.has_value()}});
  if (!stored) return Journal::not_stored();
  // Saved first because count_fired overwrites the due time of a repeating schedule, and the
  // answer reports both the occurrence delivered and the next one.
  const long long occurrence = s->due;
  // Using the journal's timestamp instead of a fresh clock reading makes a later replay compute
  // the same next due time.
  count_fired(*s, (*stored)["envelope"]["timestamp_millis"].get<long long>());
  Json fired{{"schedule_id", id},
             {"prompt", s->prompt},
             {"occurrence_at_millis", occurrence},
             {"repeating", s->interval.has_value()},
             {"next_due_at_millis", s->interval ? Json(s->due) : Json(nullptr)}};
  return json_answer(200, Json{{"fired", fired}, {"schedules", pending_json(of(session))}});
}

}  // namespace quord
