/*
 * Keeps the events of each session as numbered records, in memory and, when a home folder is
 * given, in a file per session with one JSON object per line. Writers and readers alike start with
 * session(), which loads the file on first use; push() wraps an event in its envelope and
 * persist() appends the new ones to the file. Readers copy what they need and then call
 * forget_if_empty(), so asking for an unknown id leaves no entry. mu_ must be held around these
 * four helpers.
 */
#include "journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <optional>

#include "quor/fd_write.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

constexpr std::size_t MAX_SESSION_ID_CHARS = 200;
constexpr std::size_t MAX_BATCH = 1000;
constexpr std::size_t PREVIEW_CHARS = 200;
constexpr long DEFAULT_TURNS_LIMIT = 20;
constexpr long MAX_TURNS_LIMIT = 200;

// The event id a record brought along, if it carries one.
std::string client_id(const Json& record) {
  for (const char* key : {"event_id", "eventId"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return {};
}

// Returns nullopt for an absent or empty parameter and -1 for a malformed or negative one, so a
// caller can tell "use the default" from "refuse". Zero passes here; turns() refuses it itself.
std::optional<long> positive_param(const Request& req, const char* name) {
  auto v = query_param(req.query, name);
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  if (end != v->c_str() + v->size() || n < 0) return -1;
  return n;
}

// Folds each run of blanks and line breaks to one space and drops it at both ends: "  a \n b "
// becomes "a b". length counts the code points of the unfolded text, and truncated speaks only of
// the cut preview.
Json text_summary(unsigned long long seq, const std::string& text) {
  std::string folded;
  bool blank = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space) {
      blank = !folded.empty();
      continue;
    }
    if (blank) folded += ' ';
    blank = false;
    folded += c;
  }
  std::size_t length = quor::text::code_points(text);
  std::string preview = folded;
  bool cut = quor::text::code_points(folded) > PREVIEW_CHARS;
  if (cut) preview = quor::text::cut_with_ellipsis(folded, PREVIEW_CHARS - 1);
  return Json{{"seq", seq}, {"preview", preview}, {"length", length}, {"truncated", cut}};
}

}  // namespace

Response Journal::no_session() { return tool_error(404, "SESSION_NOT_FOUND", "the session id is empty or not usable"); }

Response Journal::not_stored() {
  return tool_error(500, "STORE_ERROR", "the session journal could not be written; nothing was changed");
}

// The limit counts bytes, not characters: 100 two-byte letters fit, 101 do not. lossy_utf8 lets
// the blank test run before the id is known to be valid UTF-8.
bool Journal::valid_session_id(const std::string& id) {
  return !quor::text::trim(quor::text::lossy_utf8(id)).empty() && id.size() <= MAX_SESSION_ID_CHARS &&
         quor::text::is_valid_utf8(id) && id.find('\0') == std::string::npos;
}

Journal::Journal(std::string home) {
  // Without a home folder dir_ stays empty and the journal lives in memory only: session() then
  // loads nothing and persist() reports success.
  if (!home.empty()) dir_ = home + "/journal";
}

// A file name that any session id maps to safely: the hex SHA-256 of the id.
std::string Journal::file_of(const std::string& id) const { return dir_ + "/" + sha256_hex(id) + ".jsonl"; }

// Returns the session's entry, creating it and replaying its file the first time. The replay also
// restores the turn count and the known client ids, so numbering and duplicate detection go on
// after a restart. The reference is good until forget_if_empty() erases the entry.
Journal::Session& Journal::session(const std::string& id) {
  auto it = sessions_.find(id);
  if (it != sessions_.end()) return it->second;
  Session& s = sessions_[id];
  if (dir_.empty()) return s;
  std::ifstream in(file_of(id));
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    Json j = parse_json_text(line);
    if (j.is_discarded() || !j.is_object()) continue;  // a line cut by a crash
    if (first && j.contains("cwd")) {
      s.cwd = j.value("cwd", "");
      first = false;
      continue;
    }
    first = false;
    if (!j.contains("envelope") || !j.contains("kind") || !j["kind"].is_object()) continue;
    // Numbered by position, not by the stored value: if the second of three event lines is
    // unreadable, the others become 1 and 2. push() and events() both rely on sequence being index
    // + 1.
    j["envelope"]["sequence"] = s.events.size() + 1;
    if (j["kind"].value("kind", "") == "turn_started") ++s.turn;
    if (std::string cid = client_id(j["kind"]); !cid.empty()) s.client_ids.insert(cid);
    s.events.push_back(std::move(j));
  }
  return s;
}

// A read of a session nobody wrote keeps no entry behind.
void Journal::forget_if_empty(const std::string& id) {
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second.events.empty() && it->second.cwd.empty()) sessions_.erase(it);
}

bool Journal::persist(const std::string& id, const Session& s, std::size_t from, bool with_header) {
  if (dir_.empty()) return true;
  // The results are ignored because mkdir also fails for a folder that exists; a folder that is
  // really missing shows when open fails.
  mkdir(dir_.substr(0, dir_.rfind('/')).c_str(), 0700);  // the home folder, when the host has not made it yet
  mkdir(dir_.c_str(), 0700);
  int fd = ::open(file_of(id).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // the journal in memory still answers; only its copy on disk is missing
  std::string text;
  // The header must come first, as session() takes a cwd line only ahead of the first event; hence
  // callers ask for it just when the session was empty before. The replace handler keeps dump()
  // from throwing on invalid UTF-8.
  if (with_header) text += Json{{"session_id", id}, {"cwd", s.cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  for (std::size_t i = from; i < s.events.size(); ++i) {
    text += s.events[i].dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  bool kept = quor::write_all(fd, text) && fsync(fd) == 0;
  close(fd);
  return kept;
}

void Journal::push(const std::string& id, Session& s, const Json& kind) {
  // Counted before the ids are built, so a turn_started belongs to the turn it opens: with turn at
  // 0 and no events yet, session "s" gets turn_id "s:turn:1" and event_id "s:turn:1:1". kind must
  // hold a "kind" key, since operator[] on a const object does not check.
  if (kind["kind"] == "turn_started") ++s.turn;
  unsigned long long seq = s.events.size() + 1;
  std::string turn_id = id + ":turn:" + std::to_string(s.turn);
  Json envelope{{"protocol_version", 1},    {"session_id", id},
                {"thread_id", id},          {"turn_id", turn_id},
                {"sequence", seq},          {"event_id", turn_id + ":" + std::to_string(seq)},
                {"timestamp_millis", now_ms()}};
  s.events.push_back(Json{{"envelope", envelope}, {"kind", kind}});
}

std::vector<Json> Journal::records(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<Json> out = session(id).events;
  forget_if_empty(id);
  return out;
}

std::optional<Json> Journal::append_record(const std::string& id, Json kind) {
  std::lock_guard lock(mu_);
  Session& s = session(id);
  // Has to be read before push(), which makes events non-empty.
  const bool fresh = s.events.empty() && s.cwd.empty();
  push(id, s, kind);
  if (!persist(id, s, s.events.size() - 1, fresh)) {
    // Not on disk means not kept: the record would be gone after a restart.
    s.events.pop_back();
    forget_if_empty(id);
    return std::nullopt;
  }
  return s.events.back();
}

Response Journal::append(const Request& req) {
  const std::string& id = req.params.at(0);
  if (!valid_session_id(id)) return tool_error(400, "INVALID_SESSION_ID", "the session id is empty or not usable");
  auto body = body_object(req);
  if (!body) return tool_error(400, "INVALID_BODY", "the body must be a JSON object with cwd and events");
  auto events = body->find("events");
  if (events == body->end() || !events->is_array()) return tool_error(400, "INVALID_BODY", "events must be an array");
  if (events->empty()) return tool_error(400, "EMPTY_EVENTS", "the batch holds no events");
  if (events->size() > MAX_BATCH) return tool_error(413, "BATCH_TOO_LARGE", "at most 1000 events per batch");
  // The whole batch is checked before anything is stored, so a refusal leaves the session as it
  // was.
  for (const auto& e : *events) {
    auto kind = e.is_object() ? e.find("kind") : e.end();
    if (!e.is_object() || kind == e.end() || !kind->is_string() || kind->get<std::string>().empty()) {
      return tool_error(400, "INVALID_EVENT", "every event must be an object with a kind; nothing was appended");
    }
  }
  std::string cwd;
  if (auto c = body->find("cwd"); c != body->end() && c->is_string()) cwd = c->get<std::string>();

  std::lock_guard lock(mu_);
  Session& s = session(id);
  const bool fresh = s.events.empty() && s.cwd.empty();
  const std::size_t before = s.events.size();
  if (s.cwd.empty()) s.cwd = cwd;
  std::size_t appended = 0, duplicates = 0;
  for (const auto& e : *events) {
    std::string cid = client_id(e);
    // insert both tests and records the id, so a repeat within the same batch is caught too. A
    // batch of 3 with one known id gives appended 2 and duplicates 1; events without an id are
    // always appended.
    if (!cid.empty() && !s.client_ids.insert(cid).second) {
      ++duplicates;
      continue;
    }
    push(id, s, e);
    ++appended;
  }
  persist(id, s, before, fresh);
  Json answer{{"session_id", id}, {"appended", appended}, {"latest", s.events.size()}, {"cwd", s.cwd.empty() ? cwd : s.cwd},
              {"duplicates", duplicates}};
  return json_answer(200, answer);
}

Response Journal::events(const Request& req) {
  const std::string& id = req.params.at(0);
  if (!valid_session_id(id)) return tool_error(400, "INVALID_SESSION_ID", "the session id is empty or not usable");
  auto after = positive_param(req, "after");
  if (after && *after < 0) return invalid("after must be a non-negative integer");
  std::lock_guard lock(mu_);
  Json events = Json::array();
  std::size_t latest = 0;
  {
    const Session& s = session(id);
    latest = s.events.size();
    // after works as an index because sequence is index + 1: after=2 starts at index 2, the event
    // with sequence 3. A value past the end gives an empty list.
    for (std::size_t i = static_cast<std::size_t>(after.value_or(0)); i < latest; ++i) events.push_back(s.events[i]);
  }
  forget_if_empty(id);
  return json_answer(200, Json{{"session_id", id}, {"latest", latest}, {"events", events}});
}

Response Journal::turns(const Request& req) {
  const std::string& id = req.params.at(0);
  if (!valid_session_id(id)) return tool_error(400, "INVALID_SESSION_ID", "the session id is empty or not usable");
  auto limit = positive_param(req, "limit");
  auto before = positive_param(req, "before");
  if ((limit && *limit < 1) || (before && *before < 1)) {
    return invalid("limit and before must be positive integers");
  }
  long want = std::min(limit.value_or(DEFAULT_TURNS_LIMIT), MAX_TURNS_LIMIT);

  std::lock_guard lock(mu_);
  std::vector<Json> all;
  std::size_t latest = 0;
  {
    const Session& session_ref = session(id);
    latest = session_ref.events.size();
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t at = NONE;  // the turn being read
    for (const Json& e : session_ref.events) {
      const Json& kind = e["kind"];
      unsigned long long seq = e["envelope"]["sequence"].get<unsigned long long>();
      std::string k = kind["kind"].get<std::string>();
      if (k == "turn_started") {
        // Opens a new entry even when the previous turn had no turn_ended; that one stays
        // unsettled with end_seq null.
        all.push_back(Json{{"turn", all.size() + 1}, {"start_seq", seq}, {"end_seq", nullptr},
                           {"started_at_ms", e["envelope"]["timestamp_millis"]}, {"prompt", nullptr},
                           {"answer", nullptr}, {"steps", 0}, {"tools", 0}, {"settled", false}});
        at = all.size() - 1;
        continue;
      }
      if (at == NONE) continue;
      Json& open = all[at];
      auto content = kind.find("content");
      std::string text = content != kind.end() && content->is_string() ? content->get<std::string>() : "";
      if (k == "user_message" && open["prompt"].is_null()) {
        open["prompt"] = text_summary(seq, text);
      } else if (k == "assistant_message") {
        open["steps"] = open["steps"].get<long>() + 1;
        // steps counts every assistant message of the turn, while answer is overwritten by each
        // later one that is not blank, so the last such text stands; prompt keeps the first user
        // message.
        if (!quor::text::trim(quor::text::lossy_utf8(text)).empty()) open["answer"] = text_summary(seq, text);
      } else if (k == "tool_call") {
        open["tools"] = open["tools"].get<long>() + 1;
      } else if (k == "turn_ended") {
        open["end_seq"] = seq;
        open["settled"] = true;
        at = NONE;
      }
    }
  }
  forget_if_empty(id);
  std::size_t end = all.size();
  if (before) end = std::min<std::size_t>(end, static_cast<std::size_t>(*before - 1));
  // Pages run backwards. With 50 turns and no parameters end is 50 and begin 30, giving turns 31
  // to 50 and next_before 31; before=31 then gives 11 to 30, and the page that starts at turn 1
  // answers null.
  std::size_t begin = end > static_cast<std::size_t>(want) ? end - static_cast<std::size_t>(want) : 0;
  Json turns = Json::array();
  for (std::size_t i = begin; i < end; ++i) turns.push_back(all[i]);
  Json answer{{"session_id", id}, {"latest", latest}, {"turns", turns}};
  answer["next_before"] = begin > 0 ? Json(begin + 1) : Json(nullptr);
  return json_answer(200, answer);
}

}  // namespace quord
