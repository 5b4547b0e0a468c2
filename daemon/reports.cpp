/*
 * Takes in problem reports, strips secrets from their texts, and lets the administrator list them
 * and change their status. The list in memory mirrors one JSON file that is read at construction
 * and rewritten whole on each change. Every change follows the same path under the mutex: copy the
 * list, edit the copy, save it, and only then make it the current one. A failed write therefore
 * leaves both memory and the answer to the next request as they were.
 */
#include "reports.hpp"

#include <algorithm>

#include "redact.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

constexpr std::size_t MAX_REPORT_ID_CHARS = 100;
const char* const KINDS[] = {"bug", "issue", "feature"};
const char* const STATUSES[] = {"new", "triage", "fixed", "closed"};

// The array is taken by reference so that its length N is deduced. The comparison is exact, so
// "Bug" is not a kind.
template <std::size_t N>
bool one_of(const std::string& value, const char* const (&allowed)[N]) {
  return std::any_of(std::begin(allowed), std::end(allowed), [&](const char* a) { return value == a; });
}

bool valid_report_id(const std::string& id) { return is_plain_id(id, MAX_REPORT_ID_CHARS); }

Response not_stored() { return tool_error(500, "STORE_ERROR", "the report store could not be written; nothing was changed"); }

}  // namespace

// The key is trimmed, so a blank one counts as not configured and the administrator calls are
// refused. A file that cannot be read simply means an empty list; one that reads but does not hold
// a "reports" array is moved away first.
Reports::Reports(const std::string& home, std::string admin_key) : admin_key_(quor::text::trim(admin_key)) {
  if (home.empty()) return;
  file_ = home + "/reports.json";
  auto text = file_text(file_);
  if (!text) return;
  Json all = parse_json_text(*text);
  if (!all.is_object() || !all.value("reports", Json()).is_array()) {
    // Kept aside rather than overwritten by the next report, so nothing stored before is lost.
    keep_aside(file_);
    return;
  }
  for (Json& r : all["reports"]) {
    // Later lookups read "id" as a text, and Json::value throws on a member of another type, so
    // entries without a text id are left out here.
    if (r.is_object() && r.value("id", Json()).is_string()) reports_.push_back(std::move(r));
  }
}

// Writes the list it is given, not reports_, so callers can try a change before adopting it.
// Without a file it reports success, which keeps the memory-only mode on the same path. Invalid
// UTF-8 is replaced in the output because dump would otherwise throw.
bool Reports::save(const std::vector<Json>& reports) const {
  if (file_.empty()) return true;
  Json all{{"reports", reports}};
  return write_atomically(file_, all.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response Reports::create(const Request& req) {
  if (req.body.size() > MAX_BODY_BYTES) return tool_error(413, "REPORT_TOO_LARGE", "the report is larger than 256 KiB");
  auto body = body_object(req);
  if (!body) return tool_error(400, "INVALID_BODY", "the body must be a JSON object with kind, title and description");
  // text_member turns a missing member into an empty text, so a missing kind fails the list check,
  // and a missing title or description fails the blank check below. app_version and os may stay
  // empty.
  auto kind = text_member(*body, "kind");
  if (!kind || !one_of(*kind, KINDS)) return tool_error(400, "INVALID_KIND", "kind must be bug, issue or feature");
  auto title = text_member(*body, "title");
  auto description = text_member(*body, "description");
  auto app_version = text_member(*body, "app_version");
  auto os = text_member(*body, "os");
  if (!title || !description || !app_version || !os) {
    return tool_error(400, "INVALID_BODY", "title, description, app_version and os must be texts");
  }
  *title = quor::text::trim(*title);
  *description = quor::text::trim(*description);
  if (title->empty() || description->empty()) return tool_error(400, "REPORT_INCOMPLETE", "the title and the description must not be blank");
  // Limits count code points of the trimmed text before redaction; the stored text can be longer,
  // since a marker may be longer than the secret it replaces.
  if (quor::text::code_points(*title) > MAX_TITLE_CHARS || quor::text::code_points(*description) > MAX_DESCRIPTION_CHARS ||
      quor::text::code_points(*app_version) > MAX_FIELD_CHARS || quor::text::code_points(*os) > MAX_FIELD_CHARS) {
    return tool_error(413, "REPORT_TOO_LARGE", "the title is limited to 300 characters, the description to 40000, app_version and os to 200");
  }
  Json report{{"id", "rep-" + random_id().substr(0, 20)}, {"kind", *kind}, {"status", "new"}};
  // These four are the free texts; kind has already been matched against a fixed list. One field
  // that cannot be checked refuses the whole report before the store is touched.
  for (auto& [name, value] : {std::pair<const char*, std::string*>{"title", &*title}, {"description", &*description},
                              {"app_version", &*app_version}, {"os", &*os}}) {
    auto clean = remove_secrets(*value);
    if (!clean) return tool_error(422, "REPORT_NOT_CHECKED", "the report could not be checked for secrets; nothing was stored");
    report[name] = *clean;
  }
  report["created_at"] = iso_time(now_ms());
  report["admin_note"] = "";

  // Parsing and redaction need no shared state, so the lock is taken only for the store itself.
  std::lock_guard lock(mu_);
  std::vector<Json> next = reports_;
  if (next.size() >= MAX_REPORTS) {
    // A full store makes room by forgetting its oldest closed report; open ones are never dropped.
    auto closed = std::find_if(next.begin(), next.end(), [](const Json& r) { return r.value("status", "") == "closed"; });
    if (closed == next.end()) {
      return tool_error(507, "REPORT_STORE_FULL", "the daemon already keeps 500 open reports; close some of them first");
    }
    // The list runs oldest first, so the first match is the oldest closed report. A "fixed" report
    // does not make room.
    next.erase(closed);
  }
  next.push_back(report);
  if (!save(next)) return not_stored();
  reports_ = std::move(next);
  return json_answer(200, Json{{"report", report}});
}

Response Reports::list(const Request& req) {
  if (auto refused = admin_refusal(req, admin_key_)) return *refused;
  auto status = query_param(req.query, "status");
  if (status && !status->empty() && !one_of(*status, STATUSES)) {
    return tool_error(400, "INVALID_STATUS", "status must be new, triage, fixed or closed");
  }
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {  // newest first
    // An absent and an empty status parameter both mean no filter.
    if (!status || status->empty() || it->value("status", "") == *status) out.push_back(*it);
  }
  return json_answer(200, Json{{"reports", out}});
}

// Any known status may follow any other, so a closed report can be reopened.
Response Reports::set_status(const Request& req) {
  if (auto refused = admin_refusal(req, admin_key_)) return *refused;
  const std::string& id = req.params.at(0);
  if (!valid_report_id(id)) return tool_error(400, "INVALID_REPORT_ID", "the report id is not usable");
  auto body = body_object(req);
  auto status = body ? text_member(*body, "status") : std::nullopt;
  if (!status || !one_of(*status, STATUSES)) return tool_error(400, "INVALID_STATUS", "status must be new, triage, fixed or closed");
  std::lock_guard lock(mu_);
  auto it = std::find_if(reports_.begin(), reports_.end(), [&](const Json& r) { return r.value("id", "") == id; });
  if (it == reports_.end()) return tool_error(404, "REPORT_NOT_FOUND", "no report " + id);
  std::vector<Json> next = reports_;
  // The iterator points into reports_, so its position is used to reach the same report in the
  // copy.
  Json& changed = next[static_cast<std::size_t>(it - reports_.begin())];
  changed["status"] = *status;
  Json answer{{"ok", true}, {"report", changed}};
  if (!save(next)) return not_stored();
  reports_ = std::move(next);
  return json_answer(200, answer);
}

}  // namespace quord
