/*
 * Keeps the install id and two switches in a small JSON store, and an account token in memory
 * only. The constructor loads or creates the store, and the request handlers then read or change
 * the state under one mutex and answer with the same status document. Settings reach the disk
 * before the members change, so a failed write leaves both as they were.
 */
#include "telemetry.hpp"

#include "quor/text.hpp"

namespace quord {

Telemetry::Telemetry(const std::string& home) {
  if (!home.empty()) {
    file_ = home + "/telemetry.json";
    // A missing or unparsable file yields a value that is not an object, so the members keep their
    // initial values.
    Json kept = parse_json_text(file_text(file_).value_or(""));
    if (kept.is_object()) {
      if (kept.value("installId", Json()).is_string()) install_id_ = kept["installId"].get<std::string>();
      // Only a JSON true switches this on; a missing member, 1 or "true" reads as off.
      enabled_ = kept.value("enabled", Json()) == true;
      auto_update_ = kept.value("autoUpdate", Json()) == true;
    }
  }
  if (!is_plain_id(install_id_, 64)) {
    install_id_ = random_id();
    save(enabled_, auto_update_);  // a failure only means a new id at the next start
  }
}

// Takes the switches as arguments so that config can write the new values before adopting them.
// Without a home there is no file, and success is reported so that settings still work in memory.
bool Telemetry::save(bool enabled, bool auto_update) const {
  if (file_.empty()) return true;
  return write_atomically(file_, Json{{"installId", install_id_}, {"enabled", enabled}, {"autoUpdate", auto_update}}.dump());
}

// Nothing is collected or delivered here, so there is no device id, no endpoint and no last signal.
Json Telemetry::status_json() const {
  // Reads members without locking, so callers must hold mu_. The token is shown only as whether
  // one is set.
  return Json{{"installId", install_id_},
              {"deviceIdShort", ""},
              {"deviceIdSource", "none"},
              {"enabled", enabled_},
              {"autoUpdate", auto_update_},
              {"optOutPending", false},
              {"account", !account_token_.empty()},
              {"sending", false},
              {"inactiveReason", "no-market-origin"},
              {"endpoint", ""},
              {"lastSentAt", nullptr},
              {"lastEvent", nullptr},
              {"lastError", nullptr}};
}

bool Telemetry::auto_update() {
  std::lock_guard lock(mu_);
  return auto_update_;
}

Response Telemetry::status(const Request&) {
  std::lock_guard lock(mu_);
  return json_answer(200, status_json());
}

Response Telemetry::config(const Request& req) {
  auto body = body_object(req);
  const char* usage = "the body must be a JSON object with enabled or autoUpdate as true or false";
  if (!body) return tool_error(400, "INVALID_BODY", usage);
  auto enabled = body->find("enabled");
  auto auto_update = body->find("autoUpdate");
  bool has_enabled = enabled != body->end();
  bool has_auto_update = auto_update != body->end();
  if ((!has_enabled && !has_auto_update) || (has_enabled && !enabled->is_boolean()) ||
      (has_auto_update && !auto_update->is_boolean())) {
    return tool_error(400, "INVALID_BODY", usage);
  }
  // Held from the merge to the update, so two calls that each change one switch cannot undo each
  // other: {"enabled": true} keeps the current autoUpdate.
  std::lock_guard lock(mu_);
  bool next_enabled = has_enabled ? enabled->get<bool>() : enabled_;
  bool next_auto_update = has_auto_update ? auto_update->get<bool>() : auto_update_;
  if (!save(next_enabled, next_auto_update)) {
    return tool_error(500, "STORE_ERROR", "the statistics settings could not be written; nothing was changed");
  }
  enabled_ = next_enabled;
  auto_update_ = next_auto_update;
  return json_answer(200, status_json());
}

Response Telemetry::account(const Request& req) {
  auto body = body_object(req);
  const char* usage = "the body must be a JSON object with token as a text or null";
  if (!body || !body->contains("token")) return tool_error(400, "INVALID_BODY", usage);
  const Json& token = (*body)["token"];
  if (!token.is_null() && !token.is_string()) return tool_error(400, "INVALID_BODY", usage);
  std::string text = token.is_null() ? std::string() : token.get<std::string>();
  if (text.size() > MAX_TOKEN_BYTES) return tool_error(413, "TOKEN_TOO_LARGE", "the account token is larger than 16 KiB");
  // Blankness is tested on a cleaned copy, while the token is stored byte for byte. Null skips
  // this test and stores an empty text, which unlinks the account.
  if (token.is_string() && quor::text::trim(quor::text::lossy_utf8(text)).empty()) {
    return tool_error(400, "INVALID_BODY", "the account token is blank; send null to unlink");
  }
  std::lock_guard lock(mu_);
  // save does not write the token and the constructor does not load one, so it has to be sent
  // again after a restart.
  account_token_ = std::move(text);
  return json_answer(200, status_json());
}

}  // namespace quord
