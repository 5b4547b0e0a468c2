/*
 * Keeps a registry of MCP servers, brings each one up through connection, handshake and tool
 * listing, and forwards tool calls to it. Settings enter through parse_config, are written to disk
 * under mu_, and come back through the constructor. A start hands the handshake to a thread
 * running connect, which publishes the session first and the tools last; call needs both. The
 * generation number holds this together: connect, ended and hold_back carry the value they began
 * with and leave the entry alone once it has moved on. Requests to a server run with mu_ released,
 * because an answer may take a minute.
 */
#include "mcp.hpp"

#include <algorithm>
#include <thread>

#include "quor/text.hpp"

namespace quord {
namespace {

using namespace std::chrono_literals;

// Longer than START_ANSWER_WAIT: a handshake that takes 17 s outlives the start request, and its
// result lands in the entry afterwards.
constexpr auto INITIALIZE_DEADLINE = 20s;
constexpr auto LIST_DEADLINE = 20s;
// The time-out message in call spells out 60 s, so the two have to change together.
constexpr auto CALL_DEADLINE = 60s;
// A start answers within the page's own 20-second deadline; a slower handshake goes on and reads "starting".
constexpr auto START_ANSWER_WAIT = 15s;
// Bounds a server that keeps handing out new cursors. After page 100 the listing stops and the
// tools gathered so far are used.
constexpr int MAX_LIST_PAGES = 100;
constexpr const char* PROTOCOL_VERSION = "2025-06-18";
// The refusal texts in parse_config repeat 4096, 256 and 8192 as plain digits; a change here needs
// one there too.
constexpr std::size_t MAX_COMMAND_BYTES = 4096;
constexpr std::size_t MAX_ARGS = 256;
constexpr std::size_t MAX_ARG_BYTES = 8192;
constexpr std::size_t MAX_URL_BYTES = 2048;

// An empty name passes, so callers test for emptiness first.
bool valid_name_chars(const std::string& name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Compares with the ASCII blanks directly, so neither the locale nor a negative char value
// matters, as they would with std::isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// https:// with a host, or plain http only to this machine ("http://127.0.0.1" or "http://localhost",
// an optional port, then "/" or the end).
bool allowed_url(const std::string& url) {
  const std::string https = "https://";
  // The scheme must be in lower case and something other than "/" or a blank must follow it, so a
  // URL with an empty host is refused.
  if (url.rfind(https, 0) == 0)
    return url.size() > https.size() && url[https.size()] != '/' && !is_blank(url[https.size()]);
  for (const std::string host : {"http://127.0.0.1", "http://localhost"}) {
    if (url.rfind(host, 0) != 0) continue;
    std::size_t at = host.size();
    if (at < url.size() && url[at] == ':') {
      std::size_t digits = at + 1;
      while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') ++digits;
      // A colon without digits is refused; with "localhost:8080/mcp" the scan stops at the "/"
      // after 8080.
      if (digits == at + 1) return false;
      at = digits;
    }
    // Matching the prefix is not enough: a longer host name that merely begins with "localhost"
    // fails here, and so does "localhost:80x".
    return at == url.size() || url[at] == '/';
  }
  return false;
}

// A missing key and a value of another type both read as "", so callers need just the one test for
// emptiness.
std::string trimmed_text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? quor::text::trim(quor::text::lossy_utf8(it->get<std::string>())) : "";
}

// Joins "files" and "read" to "mcp__files__read". This can be split again because server names
// contain no "__" and do not end in "_".
std::string mcp_name(const std::string& server, const std::string& tool) { return "mcp__" + server + "__" + tool; }

// The content blocks of a tool answer as the model reads them: text as it is, anything else named briefly.
std::string content_text(const Json& result) {
  std::string out;
  auto add = [&out](const std::string& piece) {
    if (!out.empty()) out += '\n';
    out += piece;
  };
  // value() throws on anything but an object; call has checked that before it passes the result
  // in.
  const Json content = result.value("content", Json::array());
  // Content that is no array counts as having no blocks. The temporary made by the conditional
  // lives as long as the loop.
  for (const Json& item : content.is_array() ? content : Json::array()) {
    if (!item.is_object()) continue;
    // With a Json() default, value() hands the element over unconverted, so a wrong type fails
    // is_string instead of throwing. The same pattern guards the other reads of server data.
    std::string type = item.value("type", Json()).is_string() ? item["type"].get<std::string>() : "";
    std::string mime = item.value("mimeType", Json()).is_string() ? item["mimeType"].get<std::string>() : "";
    if (type == "text" && item.value("text", Json()).is_string()) {
      add(item["text"].get<std::string>());
    } else if (type == "image" || type == "audio") {
      // Four base64 characters carry three bytes, so 1000 characters are shown as 750. Padding is
      // counted as data, which is why the text says "about".
      std::size_t b64 = item.value("data", Json()).is_string() ? item["data"].get_ref<const std::string&>().size() : 0;
      add(std::string(type == "image" ? "[изображение" : "[аудио") + (mime.empty() ? "" : " " + mime) + ", около " +
          std::to_string(b64 / 4 * 3) + " байт]");
    } else if (type == "resource" && item.value("resource", Json()).is_object()) {
      const Json& r = item["resource"];
      // An embedded resource with text is passed on like a text block; one without is named by its
      // address, and its data is left out.
      if (r.value("text", Json()).is_string()) {
        add(r["text"].get<std::string>());
      } else {
        add("[ресурс " +
            (r.value("uri", Json()).is_string() ? r["uri"].get<std::string>() : std::string("без адреса")) + "]");
      }
    } else if (type == "resource_link") {
      add("[ссылка на ресурс " +
          (item.value("uri", Json()).is_string() ? item["uri"].get<std::string>() : std::string()) + "]");
    } else {
      // Blocks without a type arrive here too, as do text blocks whose text is not a string, so
      // the model still learns that something was there.
      add("[содержимое типа " + quor::text::quoted_form(type) + "]");
    }
  }
  // Used when the blocks gave no text at all, so an answer that carries both forms is not shown
  // twice. The replace handler keeps dump from throwing on invalid UTF-8.
  if (out.empty() && result.contains("structuredContent")) {
    out = result["structuredContent"].dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out;
}

// A refusal of the call endpoint: the page shows `content`, the other clients read `error` and `code`.
Response call_refusal(int status, std::string_view code, const std::string& message) {
  return json_answer(status, Json{{"content", message}, {"error", message}, {"code", code}, {"isError", true}});
}

}  // namespace

// Reads the saved list back under much the same naming rules as parse_config. An entry that breaks
// them is skipped without a message. Nothing is started here: servers wait for start_enabled or a
// start request.
McpServers::McpServers(const std::string& home, std::string cwd, std::string version)
    : cwd_(std::move(cwd)), version_(std::move(version)) {
  // file_ stays empty without a home, which save_locked takes as "memory only".
  if (home.empty()) return;
  file_ = home + "/mcp-servers.json";
  Json kept = parse_json_text(file_text(file_).value_or(""));
  if (!kept.is_object() || !kept.value("servers", Json()).is_array()) return;
  for (const Json& c : kept["servers"]) {
    if (!c.is_object() || servers_.size() >= MAX_SERVERS) continue;
    auto s = std::make_shared<Server>();
    s->config.id = trimmed_text(c, "id");
    s->config.name = trimmed_text(c, "server_name");
    s->config.transport = c.value("transport", Json()) == "http" ? "http" : "stdio";
    s->config.command = trimmed_text(c, "command");
    s->config.url = trimmed_text(c, "url");
    // Just an explicit false switches a server off; a missing or null value means enabled, as in
    // parse_config.
    s->config.enabled = c.value("enabled", Json()) != false;
    if (c.value("held_back", Json()).is_string()) {
      // The reason was saved with the entry, so the server shows up as failed, with its cause,
      // although nothing has been tried since the daemon started.
      s->held_back = c["held_back"].get<std::string>();
      s->state = "failed";
      s->last_error = s->held_back;
    }
    for (const Json& a : c.value("args", Json::array())) {
      if (a.is_string()) s->config.args.push_back(a.get<std::string>());
    }
    // The emptiness test must come first, since back() needs at least one character. find_locked
    // drops a second entry with a name already loaded; no lock is needed while the object is still
    // being built.
    if (s->config.name.empty() || !valid_name_chars(s->config.name) || s->config.name.find("__") != std::string::npos ||
        s->config.name.back() == '_' || !is_plain_id(s->config.id, 128) || find_locked(s->config.name)) {
      continue;
    }
    servers_.push_back(std::move(s));
  }
}

McpServers::~McpServers() {
  std::lock_guard lock(mu_);
  for (auto& s : servers_) {
    if (s->session) s->session->close();
  }
}

// Writes the keys that the constructor and parse_config read, so one form serves both the file and
// the answers. Fields of the other transport are left out.
Json McpServers::config_json(const Config& c) {
  Json j{{"id", c.id}, {"server_name", c.name}, {"transport", c.transport}};
  if (c.transport == "http") {
    j["url"] = c.url;
  } else {
    j["command"] = c.command;
    j["args"] = c.args;
  }
  j["enabled"] = c.enabled;
  return j;
}

// The caller holds mu_. Input schemas are left out here; the tools endpoint delivers them.
Json McpServers::entry_json(const Server& s) const {
  Json tools = Json::array();
  for (const Tool& t : s.tools) tools.push_back(Json{{"name", t.name}, {"description", t.description}});
  return Json{{"config", config_json(s.config)}, {"state", s.state}, {"lastError", s.last_error}, {"tools", tools}};
}

// Rewrites the whole file from servers_, so a caller changes the list first and, where a failed
// write must not stick, puts it back. Without a file it reports success, and a memory-only list
// passes as saved.
bool McpServers::save_locked() const {
  if (file_.empty()) return true;
  Json list = Json::array();
  for (const auto& s : servers_) {
    Json kept = config_json(s->config);
    // Kept apart from config_json, so the answers of the endpoints do not carry this field.
    if (!s->held_back.empty()) kept["held_back"] = s->held_back;
    list.push_back(std::move(kept));
  }
  return write_atomically(file_, Json{{"servers", list}}.dump(2, ' ', false, Json::error_handler_t::replace));
}

// The returned pointer keeps the entry alive even if it is erased from the list after mu_ is
// released.
std::shared_ptr<McpServers::Server> McpServers::find_locked(const std::string& name) const {
  for (const auto& s : servers_) {
    if (s->config.name == name) return s;
  }
  return nullptr;
}

Response McpServers::list(const Request&) {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& s : servers_) list.push_back(entry_json(*s));
  return json_answer(200, Json{{"servers", list}});
}

// Returns nothing when `c` is complete, or a refusal, after which `c` may be half filled and must
// be dropped. It looks at the given settings alone; clashes with registered servers are left to
// add_config, so no lock is needed.
std::optional<Response> McpServers::parse_config(const Json& b, Config& c) {
  c.name = trimmed_text(b, "server_name");
  if (c.name.empty()) c.name = trimmed_text(b, "serverName");
  if (c.name.empty()) return invalid("Укажите имя сервера");
  if (!valid_name_chars(c.name)) return invalid("Имя сервера: только a-z, 0-9, «_» и «-»");
  // The character check has passed, so the name is plain ASCII and its byte count equals its
  // characters.
  if (c.name.size() > MAX_NAME_CHARS) return invalid("Имя сервера: не длиннее 64 символов");
  // The model's tool names split at the first "__" after "mcp__", and "/mcp/servers/…" is the list's own address.
  if (c.name.find("__") != std::string::npos || c.name.back() == '_') {
    // A server "a_" with a tool "x" would give "mcp__a___x", which splits into "a" and "_x".
    return invalid("Имя сервера не может содержать «__» или оканчиваться на «_»: так отделяется имя инструмента");
  }
  if (c.name == "servers") return invalid("Имя сервера «servers» занято адресом списка серверов");
  c.id = trimmed_text(b, "id");
  if (c.id.empty()) c.id = c.name;
  if (!is_plain_id(c.id, 128)) return invalid("id сервера: только латинские буквы, цифры, «-» и «_», до 128 символов");
  c.transport = b.value("transport", Json()) == "http" ? "http" : "stdio";
  c.enabled = b.value("enabled", Json()) != false;
  // The chosen transport decides which fields are read; leftovers of the other kind are ignored,
  // not refused.
  if (c.transport == "stdio") {
    c.command = trimmed_text(b, "command");
    if (c.command.empty()) return invalid("Для stdio нужна команда запуска");
    // A NUL would end the C string handed to the child's start, which would then run something
    // other than what was entered.
    if (c.command.size() > MAX_COMMAND_BYTES || c.command.find('\0') != std::string::npos) {
      return invalid("Команда запуска: не длиннее 4096 байт и без NUL");
    }
    const Json args = b.value("args", Json::array());
    if (!args.is_array() || args.size() > MAX_ARGS) return invalid("args: нужен список строк (не больше 256)");
    for (const Json& a : args) {
      // is_string has to come first, because get_ref throws on any other type.
      if (!a.is_string() || a.get_ref<const std::string&>().size() > MAX_ARG_BYTES ||
          a.get_ref<const std::string&>().find('\0') != std::string::npos) {
        return invalid("args: каждый аргумент — строка без NUL, не длиннее 8192 байт");
      }
      // Blanks around an argument are kept, unlike around the command. The length limit was
      // applied to the bytes as sent, before this repair.
      c.args.push_back(quor::text::lossy_utf8(a.get<std::string>()));
    }
  } else {
    c.url = trimmed_text(b, "url");
    if (c.url.empty()) return invalid("Для HTTP нужен URL");
    if (c.url.size() > MAX_URL_BYTES || !allowed_url(c.url)) {
      return invalid("URL: https://… либо http://localhost (локальный сервер)");
    }
  }
  return std::nullopt;
}

// A dry run into a throwaway Config: it takes no lock and changes nothing.
std::optional<Response> McpServers::config_refusal(const Json& config) {
  Config c;
  return parse_config(config, c);
}

Response McpServers::add(const Request& req) {
  auto body = body_object(req);
  if (!body) return invalid("Тело запроса должно быть JSON-объектом с настройками сервера");
  return add_config(*body);
}

Response McpServers::add_config(const Json& config) {
  Config c;
  if (auto refused = parse_config(config, c)) return *refused;
  std::lock_guard lock(mu_);
  for (const auto& s : servers_) {
    // Name and id must each be new. One server's name may still equal another's id, which
    // remove_id allows for.
    if (s->config.name == c.name || s->config.id == c.id) {
      return tool_error(409, "MCP_SERVER_EXISTS",
                        "Сервер " + c.name + " уже добавлен; удалите его, чтобы добавить заново");
    }
  }
  if (servers_.size() >= MAX_SERVERS)
    return tool_error(409, "MCP_SERVER_LIMIT", "Можно добавить не больше 64 MCP-серверов");
  auto s = std::make_shared<Server>();
  s->config = std::move(c);
  // The entry goes in before the save, because save_locked writes what servers_ holds. mu_ is held
  // throughout, so nobody sees an entry that is then taken out again.
  servers_.push_back(s);
  if (!save_locked()) {
    servers_.pop_back();
    return tool_error(500, "STORE_ERROR", "Список MCP-серверов не удалось записать; ничего не изменено");
  }
  return json_answer(200, entry_json(*s));
}

Response McpServers::remove(const Request& req) { return remove_id(req.params.at(0)); }

Response McpServers::remove_id(const std::string& id) {
  std::shared_ptr<RpcSession> session;
  {
    std::lock_guard lock(mu_);
    // Ids are tried before names: with id "a" named "b" and id "c" named "a", a request for "a"
    // removes the first.
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->config.id == id; });
    if (it == servers_.end()) {
      it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->config.name == id; });
    }
    if (it == servers_.end()) return tool_error(404, "MCP_SERVER_NOT_FOUND", "MCP-сервер " + id + " не найден");
    std::shared_ptr<Server> s = *it;
    // The position is remembered so that a failed save puts the server back in its old place.
    auto at = it - servers_.begin();
    servers_.erase(it);
    if (!save_locked()) {
      servers_.insert(servers_.begin() + at, s);
      return tool_error(500, "STORE_ERROR", "Список MCP-серверов не удалось записать; сервер не удалён");
    }
    // Done after the save, so a refused removal leaves the connection running. The new number
    // makes a handshake still under way end without touching the entry.
    ++s->generation;
    session = std::move(s->session);
    s->state = "stopped";
    changed_.notify_all();
  }
  // Closed after mu_ is released, since closing an HTTP session may wait up to 2 s for the server.
  if (session) session->close();
  return json_answer(200, Json{{"ok", true}, {"id", id}});
}

// Returning early keeps the generation, so a second start during a handshake joins the one already
// running. Otherwise the new number makes late news from an earlier session stale before the
// thread starts.
void McpServers::begin_start_locked(const std::shared_ptr<Server>& s) {
  if ((s->state == "ready" && s->session) || s->state == "starting") return;
  unsigned long generation = ++s->generation;
  s->state = "starting";
  s->last_error.clear();
  s->tools.clear();
  // The thread holds its own reference to the entry, so a removal during the handshake does not
  // pull it away.
  std::thread([this, s, generation] { connect(s, generation); }).detach();
}

Response McpServers::start(const Request& req) {
  const std::string& name = req.params.at(0);
  std::unique_lock lock(mu_);
  auto s = find_locked(name);
  if (!s) return tool_error(404, "MCP_SERVER_NOT_FOUND", "MCP-сервер " + name + " не найден");
  if (!s->held_back.empty()) {
    s->held_back.clear();  // the owner starts it: it may start with the daemon again
    save_locked();
  }
  begin_start_locked(s);
  unsigned long generation = s->generation;
  // The wait releases mu_, which connect needs to store its result. A stop or removal changes the
  // generation and ends the wait early. A failed start is answered with 200 as well; the state and
  // lastError tell the outcome.
  changed_.wait_for(lock, START_ANSWER_WAIT, [&] { return s->state != "starting" || s->generation != generation; });
  Json entry = entry_json(*s);
  return json_answer(200,
                     Json{{"state", entry["state"]}, {"lastError", entry["lastError"]}, {"tools", entry["tools"]}});
}

Response McpServers::stop(const Request& req) {
  const std::string& name = req.params.at(0);
  std::shared_ptr<RpcSession> session;
  {
    std::lock_guard lock(mu_);
    auto s = find_locked(name);
    if (!s) return tool_error(404, "MCP_SERVER_NOT_FOUND", "MCP-сервер " + name + " не найден");
    // A new number keeps a handshake or a child that ends at this very moment from turning
    // "stopped" into "failed". The saved settings are not touched, so an enabled server connects
    // again with the next start_enabled.
    ++s->generation;
    session = std::move(s->session);
    s->state = "stopped";
    s->last_error.clear();
    s->tools.clear();
    changed_.notify_all();
  }
  if (session) session->close();
  return json_answer(200, Json{{"state", "stopped"}, {"lastError", ""}});
}

// Runs on the thread made by begin_start_locked: opens the session, sends initialize, confirms it,
// pages through the tools and then publishes "ready". A failing step leaves through `fail`, which
// records the reason if this start is still the current one and closes the session either way.
void McpServers::connect(std::shared_ptr<Server> s, unsigned long generation) {
  Config c;
  {
    std::lock_guard lock(mu_);
    c = s->config;
  }
  auto fail = [&](const std::string& why, const std::shared_ptr<RpcSession>& session, bool misbehaved = false) {
    std::shared_ptr<RpcSession> closing;
    {
      std::lock_guard lock(mu_);
      if (s->generation == generation) {
        s->state = "failed";
        s->last_error = why;
        if (misbehaved) {
          // Saved to disk, so a server that broke the protocol is not started again with the
          // daemon; an ordinary failure does not have this effect.
          s->held_back = why;
          save_locked();
        }
        closing = std::move(s->session);
        changed_.notify_all();
      }
    }
    // The published session is normally the one passed in; the comparison keeps it from being
    // closed twice.
    if (closing && closing != session) closing->close();
    if (session) session->close();
  };
  std::shared_ptr<RpcSession> session;
  if (c.transport == "http") {
    // Nothing is sent yet, so an unreachable address shows up as a failed initialize.
    session = start_http_session(c.url);
  } else {
    std::string error;
    session = start_stdio_session(
        StdioLaunch{c.command, c.args, cwd_},
        [this, s, generation](const std::string& why) { ended(s, generation, why); }, error);
    if (!session) return fail(error, nullptr);
  }
  {
    std::lock_guard lock(mu_);
    // The server was stopped or removed while the session was being opened. Nobody else holds this
    // session, so it has to be closed here.
    if (s->generation != generation) {
      session->close();
      return;
    }
    // Published before the handshake, so stop and remove can reach it while a request waits;
    // killing a stdio child ends such a request at once.
    s->session = session;
  }
  // A server that hangs in the handshake may have said why on its error output.
  auto failure = [&](const RpcReply& r, const char* step) {
    // A timed-out reply carries no text of its own, so the message is put together here.
    if (!r.timed_out) return r.failure;
    std::string line = session->last_error_line();
    return std::string("MCP-сервер не ответил на ") + step + " за отведённое время" + (line.empty() ? "" : ": " + line);
  };
  RpcReply init = session->request("initialize",
                                   Json{{"protocolVersion", PROTOCOL_VERSION},
                                        {"capabilities", Json::object()},
                                        {"clientInfo", Json{{"name", "quor"}, {"version", version_}}}},
                                   INITIALIZE_DEADLINE);
  if (!init.result || !init.result->is_object()) {
    return fail(init.result ? std::string("MCP-сервер ответил на initialize не объектом") : failure(init, "initialize"),
                session, init.misbehaved);
  }
  // The version the server names is taken as it is, without comparing it to PROTOCOL_VERSION. It
  // is set before the next message, so an HTTP session sends it from there on.
  if (init.result->value("protocolVersion", Json()).is_string()) {
    session->set_protocol_version((*init.result)["protocolVersion"].get<std::string>());
  }
  session->notify("notifications/initialized", Json());

  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < MAX_LIST_PAGES; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    RpcReply listed = session->request("tools/list", params, LIST_DEADLINE);
    if (!listed.result || !listed.result->is_object()) {
      return fail(
          listed.result ? std::string("MCP-сервер ответил на tools/list не объектом") : failure(listed, "tools/list"),
          session, listed.misbehaved);
    }
    const Json& r = *listed.result;
    for (const Json& t : r.value("tools", Json::array())) {
      if (!t.is_object() || !t.value("name", Json()).is_string() || t["name"].get_ref<const std::string&>().empty())
        continue;
      // Leaves just the inner loop; the size test below then ends the paging.
      if (tools.size() >= MAX_TOOLS) break;
      // A missing or malformed schema becomes one for an object without properties, so every
      // listed tool has an object schema.
      Json schema = t.value("inputSchema", Json());
      tools.push_back(Tool{quor::text::lossy_utf8(t["name"].get<std::string>()),
                           t.value("description", Json()).is_string() ? t["description"].get<std::string>() : "",
                           schema.is_object() ? schema : Json{{"type", "object"}, {"properties", Json::object()}}});
    }
    auto next = r.find("nextCursor");
    if (next == r.end() || !next->is_string() || next->get_ref<const std::string&>().empty() ||
        tools.size() >= MAX_TOOLS) {
      cursor.reset();
      break;
    }
    cursor = next->get<std::string>();
  }
  std::lock_guard lock(mu_);
  // Stopped meanwhile (the stop closed the session), or ended during the listing (already "failed").
  if (s->generation != generation || s->session != session) return;
  // State and tools change under one lock, so a reader cannot meet a ready server with its list
  // still missing.
  s->state = "ready";
  s->tools = std::move(tools);
  changed_.notify_all();
}

// Called by a stdio session when its child ends without having been closed. held_back stays as it
// is, so an enabled server that merely died is started again with the daemon.
void McpServers::ended(const std::shared_ptr<Server>& s, unsigned long generation, const std::string& why) {
  std::lock_guard lock(mu_);
  if (s->generation != generation) return;
  s->state = "failed";
  s->last_error = why;
  s->tools.clear();
  s->session.reset();
  changed_.notify_all();
}

void McpServers::hold_back(const std::shared_ptr<Server>& s, unsigned long generation, const std::string& why) {
  std::shared_ptr<RpcSession> session;
  {
    std::lock_guard lock(mu_);
    // Several calls may fail over the same bad message. If all carry generation 4, the first
    // raises it to 5 and the rest return here, so the server is closed and saved once.
    if (s->generation != generation) return;
    ++s->generation;
    s->state = "failed";
    s->last_error = why;
    s->held_back = why;
    s->tools.clear();
    session = std::move(s->session);
    save_locked();
    changed_.notify_all();
  }
  if (session) session->close();
}

void McpServers::start_enabled() {
  std::lock_guard lock(mu_);
  for (const auto& s : servers_) {
    // Only spawns threads, so the lock is held briefly however slow the servers are.
    if (s->config.enabled && s->held_back.empty()) begin_start_locked(s);
  }
}

Response McpServers::tools(const Request&) {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& s : servers_) {
    // A disabled server can still be started by hand; its tools stay hidden here, and call refuses
    // them.
    if (!s->config.enabled || s->state != "ready") continue;
    for (const Tool& t : s->tools) {
      list.push_back(Json{{"name", mcp_name(s->config.name, t.name)},
                          {"description", t.description},
                          {"inputSchema", t.input_schema},
                          {"server", s->config.name}});
    }
  }
  return json_answer(200, Json{{"tools", list}});
}

// Checks the name, the access mode and the arguments before it looks at the registry, and sends
// nothing until the server and the tool are known.
Response McpServers::call(const Request& req) {
  const std::string& server = req.params.at(0);
  auto body = body_object(req);
  if (!body) return call_refusal(400, "INVALID_ARGUMENT", "Тело вызова MCP-инструмента должно быть JSON-объектом");
  std::string name = body->value("name", Json()).is_string() ? (*body)["name"].get<std::string>() : "";
  // The model's name ("mcp__{server}__{tool}") or the server's own tool name.
  const std::string prefix = "mcp__" + server + "__";
  // For server "files", "mcp__files__read" and "read" both become "read". "mcp__other__read" stays
  // whole and is refused below, because it names another server.
  std::string tool = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
  if (tool.empty() || (name.rfind("mcp__", 0) == 0 && tool == name)) {
    return call_refusal(
        400, "INVALID_ARGUMENT",
        "Некорректное имя MCP-инструмента для сервера " + server + ": " + quor::text::quoted_form(name));
  }
  const std::string shown = mcp_name(server, tool);
  // A request that names no mode counts as read_only and is therefore refused.
  std::string mode =
      body->value("accessMode", Json()).is_string() ? (*body)["accessMode"].get<std::string>() : "read_only";
  if (mode != "full_access") {
    std::string text =
        shown + ": MCP-инструменты недоступны в режиме " + mode +
        " — этот запуск не может вызывать инструменты MCP-серверов. включите Full Access, чтобы агент мог "
        "вызывать MCP-инструменты. Ничего не отправлено.";
    return json_answer(
        403, Json{{"content", text}, {"error", text}, {"code", "POLICY_DENIED"}, {"isError", true}, {"denied", true}});
  }
  Json arguments = body->value("arguments", Json::object());
  // An explicit null is treated like missing arguments; the default above covers just the missing
  // key.
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object())
    return call_refusal(400, "INVALID_ARGUMENT", shown + ": arguments должен быть JSON-объектом");

  std::shared_ptr<RpcSession> session;
  std::shared_ptr<Server> held;
  unsigned long generation = 0;
  {
    std::lock_guard lock(mu_);
    auto s = find_locked(server);
    if (!s) return call_refusal(404, "MCP_SERVER_NOT_FOUND", "MCP-сервер " + server + " не найден в настройках");
    if (!s->config.enabled) {
      return call_refusal(409, "MCP_SERVER_DISABLED",
                          "MCP-сервер " + server + " выключен в настройках; его инструменты не вызываются");
    }
    if (s->state != "ready" || !s->session) {
      std::string why = s->last_error.empty() ? "" : " (" + s->last_error + ")";
      return call_refusal(409, "MCP_SERVER_NOT_READY",
                          "MCP-сервер " + server + " не подключён: состояние " + s->state + why +
                              ". Запустите его в Настройки → Интеграции и повторите.");
    }
    // Compares with the list read at connection time; a tool the server added later is unknown
    // until it is started again.
    bool known = std::any_of(s->tools.begin(), s->tools.end(), [&](const Tool& t) { return t.name == tool; });
    if (!known)
      return call_refusal(404, "MCP_TOOL_NOT_FOUND", "MCP-сервер " + server + " не предлагает инструмент " + tool);
    // Copies taken under the lock let the call go on without it: the session survives a stop, and
    // the generation tells hold_back whether the entry still belongs to this connection.
    session = s->session;
    held = s;
    generation = s->generation;
  }
  RpcReply r = session->request("tools/call", Json{{"name", tool}, {"arguments", arguments}}, CALL_DEADLINE);
  // Tested first, because the server must be stopped here and not merely reported as a failed
  // call.
  if (r.misbehaved) {
    hold_back(held, generation, r.failure);
    return call_refusal(502, "MCP_CALL_FAILED", shown + ": " + r.failure + "; сервер остановлен");
  }
  // The session stays open after a time-out, so later calls can still use it.
  if (r.timed_out) {
    return call_refusal(504, "MCP_TIMEOUT", shown + ": MCP-сервер не ответил за 60 с; вызов отменён");
  }
  if (!r.result || !r.result->is_object()) {
    return call_refusal(502, "MCP_CALL_FAILED", shown + ": " + (r.result ? std::string("ответ не объект") : r.failure));
  }
  // A tool that reports its own error is still answered with 200, as the call itself went through.
  // Just a true isError counts; other values read as false.
  return json_answer(
      200, Json{{"content", content_text(*r.result)}, {"isError", r.result->value("isError", Json()) == true}});
}

}  // namespace quord
