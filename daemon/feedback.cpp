/*
 * Stores, changes and removes ratings of assistant messages, using the journal as the lasting
 * record and a map per session as its cache. Each handler validates its input first, then takes
 * the mutex, loads the session's ratings through of and compares versions. A change is appended to
 * the journal before the map is touched, so a failed write leaves both as they were. Successful
 * answers carry the full list of the session's ratings, and a version conflict carries the current
 * one.
 */
#include "feedback.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "quor/text.hpp"

namespace quord {
namespace {

constexpr std::size_t MAX_MESSAGE_ID_CHARS = 200;
constexpr std::array<const char*, 7> CATEGORIES = {"task-result",       "instruction-following", "product-interaction",
                                                   "service-stability", "resource-cost",         "security-privacy-permission",
                                                   "other"};

bool valid_message_id(const std::string& id) {
  // The limit is in bytes, so an id with multi-byte characters reaches it sooner.
  if (id.empty() || id.size() > MAX_MESSAGE_ID_CHARS) return false;
  return std::none_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x20 || c == '/'; });
}

// A refusal on a stale version carries the rating as it now stands (or null), so the page can show it.
Response conflict(std::string_view message, Json current) {
  return json_answer(409, Json{{"error", message}, {"code", "VERSION_CONFLICT"}, {"isError", true}, {"current", std::move(current)}});
}

// The version the caller replaces: null for none, else a whole finite number.
bool read_version(const Json& v, std::optional<long long>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // Infinity and NaN are turned away first because llround has no defined result for them.
  if (!v.is_number() || !std::isfinite(v.get<double>())) return false;
  out = std::llround(v.get<double>());
  return true;
}

}  // namespace

Json Feedback::to_json(const std::string& id, const Item& item) {
  return Json{{"message_id", id},          {"rating", item.rating},       {"category", item.category}, {"note", item.note},
              {"version", item.version},   {"created_at_ms", item.created}, {"updated_at_ms", item.updated}};
}

Json Feedback::items_json(const Items& items) {
  Json out = Json::array();
  for (const auto& [id, item] : items) out.push_back(to_json(id, item));
  return out;
}

// Replays the session's records in journal order, so later ones override earlier ones. The
// returned reference stays good while other sessions are added, since a std::map does not move its
// entries; it must be used under the mutex.
Feedback::Items& Feedback::of(const std::string& session) {
  auto it = sessions_.find(session);
  if (it != sessions_.end()) return it->second;
  Items& items = sessions_[session];
  for (const Json& event : journal_.records(session)) {
    const Json& kind = event["kind"];
    const std::string k = kind.value("kind", "");
    // The journal holds other kinds of records too; those, and feedback without a text id, are
    // passed over.
    if (k.rfind("feedback_", 0) != 0 || !kind.value("message_id", Json()).is_string()) continue;
    const std::string id = kind["message_id"].get<std::string>();
    const long long at = event["envelope"].value("timestamp_millis", 0LL);
    if (k == "feedback_cleared") {
      items.erase(id);
    } else if (k == "feedback_set") {
      auto found = items.find(id);
      Item item;
      item.rating = kind.value("rating", "up");
      item.category = kind.value("category", Json());
      item.note = kind.value("note", Json());
      item.version = kind.value("version", 1LL);
      // A set over an existing rating keeps the first creation time: sets at 100 and 200 give
      // created 100 and updated 200. A clear in between drops the entry, so the next set counts as
      // new.
      item.created = found != items.end() ? found->second.created : at;
      item.updated = at;
      items[id] = std::move(item);
    }
  }
  return items;
}

bool Feedback::is_answer(const std::string& session, const std::string& message_id) {
  for (const Json& event : journal_.records(session)) {
    // Only the event id of an assistant message qualifies; a user's message with that id does not.
    if (event["envelope"].value("event_id", "") == message_id && event["kind"].value("kind", "") == "assistant_message") return true;
  }
  return false;
}

Response Feedback::list(const Request& req) {
  const std::string& session = req.params.at(0);
  if (!Journal::valid_session_id(session)) return Journal::no_session();
  std::lock_guard lock(mu_);
  return json_answer(200, Json{{"items", items_json(of(session))}});
}

Response Feedback::put(const Request& req) {
  const std::string& session = req.params.at(0);
  const std::string& id = req.params.at(1);
  if (!Journal::valid_session_id(session)) return Journal::no_session();
  if (!valid_message_id(id)) return tool_error(400, "INVALID_MESSAGE_ID", "the message id is not usable");
  auto body = body_object(req);
  if (!body) return tool_error(400, "INVALID_BODY", "the body must be a JSON object with rating, category, note and ifVersion");
  const Json rating = body->value("rating", Json());
  if (rating != "up" && rating != "down") return tool_error(400, "INVALID_RATING", "rating must be \"up\" or \"down\"");
  const Json category = body->value("category", Json());
  if (!category.is_null() && (!category.is_string() || std::find(CATEGORIES.begin(), CATEGORIES.end(), category.get<std::string>()) == CATEGORIES.end())) {
    return tool_error(400, "INVALID_CATEGORY", "category must be one of the listed categories or null");
  }
  Json note = body->value("note", Json());
  if (!note.is_null() && !note.is_string()) return tool_error(400, "INVALID_BODY", "note must be a text or null");
  if (note.is_string()) {
    // The text is repaired before it is measured, so the length checked is the length stored.
    // Trimming serves only the blank test; surrounding blanks are kept in the note.
    const std::string text = quor::text::lossy_utf8(note.get<std::string>());
    if (quor::text::trim(text).empty()) return tool_error(400, "NOTE_BLANK", "the note is blank; send null for no note");
    if (quor::text::code_points(text) > MAX_NOTE_CHARS) return tool_error(400, "NOTE_TOO_LARGE", "the note is longer than 2000 characters");
    note = text;
  }
  std::optional<long long> if_version;
  if (!read_version(body->value("ifVersion", Json()), if_version)) return tool_error(400, "INVALID_BODY", "ifVersion must be a number or null");

  // Held from the version check through the append, so of two requests naming the same version
  // only one can succeed and the other gets the conflict.
  std::lock_guard lock(mu_);
  if (!is_answer(session, id)) return tool_error(404, "TARGET_NOT_FOUND", "no assistant message " + id + " in this session's journal");
  Items& items = of(session);
  auto current = items.find(id);
  const std::optional<long long> have = current == items.end() ? std::nullopt : std::optional(current->second.version);
  // Two empty optionals are equal, so null matches a message without a rating. Null against
  // version 2, or 1 against 2, is a conflict.
  if (have != if_version) {
    return conflict("the rating was changed elsewhere; the current one is attached", current == items.end() ? Json(nullptr) : to_json(id, current->second));
  }
  // A first rating gets version 1, and so does one set after a clear, because the old number goes
  // with the erased entry.
  const long long version = have.value_or(0) + 1;
  auto stored = journal_.append_record(session, Json{{"kind", "feedback_set"}, {"message_id", id}, {"rating", rating}, {"category", category}, {"note", note}, {"version", version}});
  if (!stored) return Journal::not_stored();
  // The time is taken from the stored record, not from a clock here, so a replay after a restart
  // gives the same times.
  const long long at = (*stored)["envelope"]["timestamp_millis"].get<long long>();
  // Reads the old creation time through current before the map entry is overwritten below.
  Item item{rating.get<std::string>(), category, note, version, current == items.end() ? at : current->second.created, at};
  items[id] = item;
  return json_answer(200, Json{{"item", to_json(id, item)}, {"items", items_json(items)}});
}

Response Feedback::remove(const Request& req) {
  const std::string& session = req.params.at(0);
  const std::string& id = req.params.at(1);
  if (!Journal::valid_session_id(session)) return Journal::no_session();
  if (!valid_message_id(id)) return tool_error(400, "INVALID_MESSAGE_ID", "the message id is not usable");
  auto body = body_object(req);
  if (!body) return tool_error(400, "INVALID_BODY", "the body must be a JSON object with ifVersion");
  std::optional<long long> if_version;
  if (!read_version(body->value("ifVersion", Json()), if_version)) return tool_error(400, "INVALID_BODY", "ifVersion must be a number or null");

  std::lock_guard lock(mu_);
  Items& items = of(session);
  auto current = items.find(id);
  if (current == items.end()) {
    // Removing what is not there succeeds when the caller also believes there is none, and nothing
    // is written to the journal.
    if (!if_version) return json_answer(200, Json{{"items", items_json(items)}});
    return conflict("there is no rating to remove any more", nullptr);
  }
  // A null version also lands here, as it never equals a stored number: a rating can be removed
  // only by naming its version.
  if (if_version != current->second.version) {
    return conflict("the rating was changed elsewhere; the current one is attached", to_json(id, current->second));
  }
  // Written first: if the entry were erased before a failed append, the rating would vanish now
  // and return after a restart.
  if (!journal_.append_record(session, Json{{"kind", "feedback_cleared"}, {"message_id", id}})) return Journal::not_stored();
  items.erase(current);
  return json_answer(200, Json{{"items", items_json(items)}});
}

}  // namespace quord
