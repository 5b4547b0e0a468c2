/*
 * Finds skill folders under up to three roots, parses each SKILL.md and answers with a list or
 * with one skill. Both endpoints build the same ordered roots first, and that order alone decides
 * which skill wins a shared name. The list loads every root and marks the hidden entries, while a
 * single read stops at the first root that has the skill or fails with something other than 404.
 * Nothing is cached between requests, so edits on disk show up at the next call.
 */
#include "skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "quor/text.hpp"

namespace quord {
namespace {

constexpr std::size_t MAX_NAME_CHARS = 64;

// The name comes from the folder and not from the frontmatter; source and path come from the root,
// and parse_skill fills the rest.
struct Skill {
  std::string name;
  std::string source;
  std::string description;
  std::string version;
  std::vector<std::string> tags;
  std::string body;
  std::string path;
};

// Strips one layer of quotes, and only when both ends match: "'x'" in double quotes keeps its
// single ones, and a lone quote character stays as it is.
std::string unquoted(std::string v) {
  v = quor::text::trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// Brackets are optional and empty items are dropped, so [a, "b", ] gives a and b. Commas split
// before quotes are looked at, so a quoted tag cannot contain one.
std::vector<std::string> tag_list(std::string v) {
  v = quor::text::trim(v);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= because a trailing comma leaves start equal to the size; substr is still valid
  // there and yields an empty tag, and the loop ends at the break.
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    std::string tag = unquoted(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!tag.empty()) out.push_back(tag);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A frontmatter between two "---" lines gives description, version and tags; the rest is the body. A file
// without a closed frontmatter is all body.
void parse_skill(const std::string& text, Skill& s) {
  // A UTF-8 byte order mark is skipped, since it would otherwise keep the first line from
  // equalling "---".
  std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  // Moves pos past the line it returns and drops a "\r" from CRLF files; a last line without a
  // newline still counts.
  auto next_line = [&](std::size_t& pos, std::string& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end == std::string::npos ? text.size() : end + 1;
    return true;
  };
  std::size_t pos = at;
  std::string line;
  // Set up front so that both ways of finding no closed frontmatter, the early return and running
  // out of lines, leave the whole text as the body.
  s.body = text.substr(at);
  if (!next_line(pos, line) || quor::text::trim(line) != "---") return;
  // Fields are collected first and applied only at the closing line, so an unclosed block sets
  // nothing. When a key is repeated, the last one wins.
  std::vector<std::pair<std::string, std::string>> fields;
  while (next_line(pos, line)) {
    if (quor::text::trim(line) == "---") {
      for (const auto& [key, value] : fields) {
        if (key == "description") s.description = unquoted(value);
        if (key == "version") s.version = unquoted(value);
        if (key == "tags") s.tags = tag_list(value);
      }
      // pos already stands after the closing "---" line, so the body starts on the next one.
      s.body = text.substr(pos);
      return;
    }
    std::size_t colon = line.find(':');
    // Indented lines are passed over, so nested values are not taken for top-level keys. Only the
    // first colon splits: "description: a: b" keeps "a: b".
    if (colon != std::string::npos && !line.empty() && line[0] != ' ' && line[0] != '\t') {
      fields.emplace_back(quor::text::trim(line.substr(0, colon)), line.substr(colon + 1));
    }
  }
}

// One skills folder: the workspace (or home) it lies in, the folder below it, and the source its skills get.
struct Root {
  Workspace ws;
  std::string source;
  std::vector<std::string> dir;
};
const std::vector<std::string> SKILLS_DIR = {".quorbench", "skills"};

// Builds the path shown to clients; the file itself is opened from components in load.
std::string path_of(const Root& r, const std::string& name) {
  return r.ws.folder() + (r.ws.folder() == "/" ? "" : "/") + join_components(r.dir) + "/" + name + "/SKILL.md";
}

// The skill `name` in `r`; nothing when it is missing or unreadable, `failure` saying why.
std::optional<Skill> load(const Root& r, const std::string& name, Response* failure) {
  std::vector<std::string> comps = r.dir;
  comps.push_back(name);
  comps.emplace_back("SKILL.md");
  PathFailure f;
  Fd fd = r.ws.open_file(comps, f);
  // Callers that pass no failure pointer just skip the skill. Skills::read uses the status stored
  // here to tell a missing skill from one it must report.
  if (!fd) {
    if (failure != nullptr) *failure = path_refusal("skill", name, f);
    return std::nullopt;
  }
  std::string text;
  std::size_t size = 0;
  if (!read_all(fd.get(), Skills::MAX_SKILL_BYTES, text, size) || !quor::text::is_valid_utf8(text)) {
    if (failure != nullptr) *failure = tool_error(422, "SKILL_UNREADABLE", "SKILL.md of " + name + " is larger than 256 KiB or not UTF-8 text");
    return std::nullopt;
  }
  Skill s;
  s.name = name;
  s.source = r.source;
  s.path = path_of(r, name);
  parse_skill(text, s);
  return s;
}

std::vector<Skill> load_all(const Root& r) {
  std::vector<Skill> out;
  PathFailure f;
  Fd dir = r.ws.open_dir(r.dir, false, f);
  if (!dir) return out;
  // closedir closes the descriptor given to fdopendir, so the stream gets one of its own and dir
  // keeps the other. If fdopendir fails, the descriptor is still ours to close.
  int fd = openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) close(fd);
    return out;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The name rule also drops "." and "..". The cap counts valid names in readdir order, before
    // the sort and before any file is opened.
    if (valid_skill_name(name) && names.size() < Skills::MAX_SKILLS_PER_FOLDER) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto s = load(r, name, nullptr)) out.push_back(std::move(*s));
  }
  return out;
}

// The folders to read, the winner first: the request's workspace (else the daemon's), the user's home, then
// the market's installs under the daemon home.
std::optional<Response> roots_of(const Request& req, const std::string& workspace, const std::string& home,
                                 const std::string& daemon_home, std::vector<Root>& roots) {
  auto named = query_param(req.query, "workspace");
  // A blank workspace parameter counts as none. With no workspace of the daemon's own either,
  // there is simply no project root; but one that cannot be opened refuses the whole request.
  if ((named && !quor::text::trim(quor::text::lossy_utf8(*named)).empty()) || !workspace.empty()) {
    OpenedWorkspace opened = request_workspace(req, Json::object(), workspace);
    if (opened.refusal) return opened.refusal;
    roots.push_back(Root{std::move(opened.ws), "project", SKILLS_DIR});
  }
  for (const auto& [folder, source, dir] : {std::tuple{&home, "user", &SKILLS_DIR}, {&daemon_home, "market", &MARKET_SKILLS_DIR}}) {
    // An empty or relative home is skipped, and so is one that fails to open below: these two
    // roots are optional and never refuse a request.
    if (folder->empty() || (*folder)[0] != '/') continue;
    PathFailure f;
    Workspace ws = Workspace::open(*folder, f);
    if (ws) roots.push_back(Root{std::move(ws), source, *dir});
  }
  return std::nullopt;
}

Json entry_json(const Skill& s, const std::string& shadowed_by) {
  return Json{{"name", s.name},
              {"description", s.description},
              {"version", s.version.empty() ? Json(nullptr) : Json(s.version)},
              {"tags", s.tags},
              {"source", s.source},
              {"shadowedBy", shadowed_by.empty() ? Json(nullptr) : Json(shadowed_by)},
              {"path", s.path}};
}

}  // namespace

bool valid_skill_name(const std::string& name) { return is_plain_name(name, MAX_NAME_CHARS); }

Response Skills::list(const Request& req) {
  std::vector<Root> roots;
  if (auto refused = roots_of(req, workspace_, home_folder_, daemon_home_, roots)) return *refused;
  std::vector<std::pair<Skill, std::string>> all;  // with the source that hides it
  for (const Root& r : roots) {
    for (Skill& s : load_all(r)) {
      // Only an entry that is itself visible can be the winner. With "lint" in all three roots,
      // both the user and the market copy report "project", not each other.
      auto winner = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first.name == s.name && e.second.empty(); });
      std::string hidden_by = winner == all.end() ? "" : winner->first.source;
      all.emplace_back(std::move(s), hidden_by);
    }
  }
  // Stability keeps root order among equal names, so the visible skill comes before those it
  // hides.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
  Json out = Json::array();
  for (const auto& [s, hidden_by] : all) out.push_back(entry_json(s, hidden_by));
  return json_answer(200, Json{{"skills", out}});
}

Response Skills::read(const Request& req) {
  const std::string& name = req.params.at(0);
  // Checked before any root is opened, because the name becomes a path component in load.
  if (!valid_skill_name(name)) return tool_error(400, "INVALID_SKILL_NAME", "a skill name is one folder name of letters, digits, \".\", \"_\" and \"-\"");
  std::vector<Root> roots;
  if (auto refused = roots_of(req, workspace_, home_folder_, daemon_home_, roots)) return *refused;
  std::optional<Response> failure;
  for (const Root& r : roots) {
    Response why;
    if (auto s = load(r, name, &why)) {
      Json doc = entry_json(*s, "");
      // The skill found here is the one in effect, so there is nothing for shadowedBy to say.
      doc.erase("shadowedBy");
      doc["body"] = s->body;
      return json_answer(200, doc);
    }
    // A skill that exists but cannot be read says so, rather than quietly falling to a hidden one.
    if (why.status != 404) return why;
  }
  return tool_error(404, "SKILL_NOT_FOUND", "no skill " + name + " in the project, in ~/.quorbench/skills or among the market's installs");
}

}  // namespace quord
