/*
 * Answers the file tools: listing, reading, finding by name, searching text, writing and editing.
 * The arguments are checked, scope_of opens the workspace and splits the path into components, and
 * files are then reached through the Workspace by those components. Writing takes two steps:
 * propose_write and propose_edit store the text before and after in the ApprovalStore without
 * touching the target, and apply_write later compares the disk with the stored text before it
 * replaces the file. Helpers report a refusal as an optional Response, which the tools pass on.
 * Without a workspace, list_dir is a folder picker for the whole machine.
 */
#include "tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pattern.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

namespace fs = std::filesystem;

// 2^53 - 1: up to here a double holds every integer exactly. Offsets are parsed as doubles, so a
// larger one could silently become a neighbouring line number.
constexpr double MAX_SAFE_INTEGER = 9007199254740991.0;
constexpr int DEFAULT_READ_LIMIT = 250;
constexpr int MAX_READ_LIMIT = 2000;
// Counted in code points, not bytes, so a Cyrillic pattern may be as long as a Latin one.
constexpr std::size_t MAX_PATTERN_CHARS = 512;
constexpr std::size_t MAX_GLOB_RESULTS = 10000;
constexpr std::size_t MAX_GREP_MATCHES = 200;
// A budget for one whole search, shared by all files it reads, not a limit for each file.
constexpr std::size_t MAX_GREP_SCAN_BYTES = 16 * 1024 * 1024;
constexpr std::size_t MAX_MATCH_LINE_CHARS = 1000;
// A walk stops after this many entries, so a search in a huge tree answers instead of running on.
constexpr std::size_t MAX_WALK_ENTRIES = 200000;

// Turns a file system error into an answer. Whatever is neither a permission error nor "not a
// directory" is reported as 404.
Response picker_failure(const std::error_code& ec, const std::string& what) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return Response::error(403, "FORBIDDEN", "not allowed to list " + what);
  }
  if (ec == std::errc::not_a_directory) return Response::error(400, "NOT_A_DIRECTORY", what + " is not a folder");
  return Response::error(404, "NOT_FOUND", what + " does not exist");
}

// The folder picker: any folder of the machine, only its subfolders, as absolute paths.
Response picker_list(const Request& req, const std::string& default_folder) {
  // An empty optional stands both for an absent parameter and for one that can't be decoded; the
  // raw query is searched to tell them apart, so only the second is an error.
  std::optional<std::string> asked = query_param(req.query, "path");
  if (req.query.find("path=") != std::string::npos && !asked) {
    return Response::error(400, "INVALID_PATH", "the path parameter is not valid percent-encoding");
  }
  std::error_code ec;
  fs::path base = default_folder.empty() ? fs::current_path(ec) : fs::path(default_folder);
  fs::path target = asked && !asked->empty() ? fs::path(*asked) : base;
  if (target.is_relative()) target = base / target;
  // canonical resolves links and ".." and fails if the path does not exist, so "cwd" and "parent"
  // in the answer are real absolute paths the client can send back.
  fs::path folder = fs::canonical(target, ec);
  if (ec) return picker_failure(ec, target.string());
  fs::file_status st = fs::status(folder, ec);
  if (ec) return picker_failure(ec, folder.string());
  if (!fs::is_directory(st)) return Response::error(400, "NOT_A_DIRECTORY", folder.string() + " is not a folder");

  std::vector<std::string> dirs;
  fs::directory_iterator it(folder, ec);
  if (ec) return picker_failure(ec, folder.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return picker_failure(ec, folder.string());
    std::string name = it->path().filename().string();
    // Hidden folders (.git, .quorbench, …) are not offered as projects.
    if (name.empty() || name[0] == '.') continue;
    // A separate error code, so an entry whose type can't be read is left out and the listing goes
    // on. is_directory follows links here, so a link to a folder is offered as well.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) dirs.push_back((folder / name).string());
  }
  std::sort(dirs.begin(), dirs.end());
  // At the file system root "parent" is null, because there is no folder to go up to.
  Json j{{"cwd", folder.string()},
         {"parent", folder == folder.root_path() ? Json(nullptr) : Json(folder.parent_path().string())},
         {"dirs", dirs}};
  return json_answer(200, j);
}

// A path argument in the tools' form: backslashes read as "/", blanks around it dropped.
std::string tool_path(std::string_view raw) {
  // Invalid bytes are replaced first, so trimming works on valid UTF-8. For example, " src\a.txt "
  // becomes "src/a.txt".
  std::string p = quor::text::trim(quor::text::lossy_utf8(raw));
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// A number given as query text: nullopt for anything but a finite number.
std::optional<double> number_text(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole string must be consumed: "12abc" stops at "a" and is refused, while "1e3" is read as
  // 1000. strtod also accepts "inf" and "nan", which isfinite drops.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The NUL test is needed beside the UTF-8 test because a NUL byte is itself valid UTF-8.
bool is_text(std::string_view data) {
  return data.find('\0') == std::string_view::npos && quor::text::is_valid_utf8(data);
}

// A final newline ends the last line and does not start another: "a\nb\n" gives two lines, "\n"
// one empty line and "" none. A "\r" stays on its line. The views point into the text, which must
// outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The resolved target of a request. A caller has to look at the refusal first; when it is set, the
// workspace and components may be missing or incomplete.
struct Scope {
  OpenedWorkspace opened;
  std::vector<std::string> comps;
  std::string path;  // as given, for the answers
  std::optional<Response> refusal;
};

// The workspace of a request and one of its paths; `required` refuses an empty path.
Scope scope_of(const Request& req, const Json& body, const std::string& fallback, std::string_view tool,
               const std::optional<std::string>& raw, bool required) {
  Scope s;
  s.opened = request_workspace(req, body, fallback);
  if (s.opened.refusal) {
    s.refusal = s.opened.refusal;
    return s;
  }
  // An absent path and an empty one are the same from here on.
  s.path = tool_path(raw.value_or(""));
  if (required && s.path.empty()) {
    s.refusal = invalid("path должен быть непустой строкой без NUL.");
    return s;
  }
  PathFailure f;
  if (!components_below(s.opened.ws.folder(), s.path, s.comps, f)) s.refusal = path_refusal(tool, s.path, f);
  // Done after the split, only for display: an empty component list stands for the workspace
  // folder itself, shown as ".".
  if (s.path.empty()) s.path = ".";
  return s;
}

// Reads the whole text file at `comps`; the refusal names the tool and the path.
std::optional<Response> read_text(const Workspace& ws, const std::vector<std::string>& comps, std::string_view tool,
                                  const std::string& path, std::string& text) {
  PathFailure f;
  Fd fd = ws.open_file(comps, f);
  if (!fd) return path_refusal(tool, path, f);
  // Filled in by read_all, so the refusal can tell the caller how large the file is.
  std::size_t size = 0;
  if (!read_all(fd.get(), MAX_FILE_BYTES, text, size)) {
    return tool_error(413, "FILE_TOO_LARGE",
                      "[" + std::string(tool) + "] " + path + ": файл превышает лимит 1 MiB UTF-8 (" +
                          std::to_string(size) + " bytes).");
  }
  if (!is_text(text)) {
    return tool_error(422, "BINARY_FILE",
                      "[" + std::string(tool) + "] " + path + ": файл не является текстом UTF-8; содержимое не показано.");
  }
  return std::nullopt;
}

// A missing access mode, or one that is not a string, counts as read_only, so a request that says
// nothing can't write.
std::string mode_of(const Json& body) {
  auto it = body.find("accessMode");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "read_only";
}

// Files below a folder, each with its name relative to that folder and to the workspace. Links are not
// followed and ".git" is not entered.
struct Found {
  std::string rel;   // below the searched folder
  std::string full;  // below the workspace
  // Taken during the walk; the file may have grown by the time it is read.
  off_t size = 0;
};

// Adds the regular files below the folder to the list, depth first. Returns false only when the
// entry limit stopped it; a folder that can't be opened is passed over and still counts as
// complete. The counter is shared by the whole recursion, so the limit holds for the tree and not
// for each folder.
bool walk(int dir, const std::string& rel, const std::string& full, std::vector<Found>& out, std::size_t& seen) {
  // Opening "." gives a readable descriptor of its own. Subfolders arrive as O_PATH descriptors,
  // which can't be listed, and closedir closes what it was given, so the caller's descriptor must
  // not be handed over.
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds, so after a failure it is closed
    // here.
    close(fd);
    return true;
  }
  bool complete = true;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Counts links, skipped folders and other entries too, since the limit bounds the work done
    // and not the files found.
    if (++seen > MAX_WALK_ENTRIES) {
      complete = false;
      break;
    }
    unsigned char type = e->d_type;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Some file systems don't report a type in readdir, so it is taken from the stat. DT_LNK here
    // stands for whatever is neither folder nor regular file, which the branches below ignore.
    if (type == DT_UNKNOWN) type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string f = full.empty() ? name : full + "/" + name;
    // Both sources must agree, so an entry replaced by another kind between readdir and the stat
    // is skipped.
    if (type == DT_DIR && S_ISDIR(st.st_mode)) {
      if (name == ".git") continue;
      // O_NOFOLLOW makes the open fail if the name has become a link since the stat, which keeps
      // the walk below its starting folder.
      int sub = openat(dirfd(d), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      Fd subfd(sub);
      // The call stands left of &&, so it always runs. Once the limit is hit, each level breaks
      // out and closes its own folder on the way up.
      complete = walk(subfd.get(), r, f, out, seen) && complete;
      if (!complete) break;
    } else if (type == DT_REG && S_ISREG(st.st_mode)) {
      out.push_back(Found{r, f, st.st_size});
    }
  }
  closedir(d);
  return complete;
}

// The files a glob or grep looks at: below the folder `comps`, or that one file. Sorted by full path.
struct Listing {
  // For a path that names a single file, this holds that one entry, with its base name as the
  // relative name.
  std::vector<Found> files;
  bool complete = true;
  std::optional<Response> refusal;
};

// Turns the target of a glob or grep into a list of files. A folder is walked, a single file
// becomes a list of one, and a missing target is a refusal.
Listing files_in(const Workspace& ws, const std::vector<std::string>& comps, std::string_view tool,
                 const std::string& path) {
  Listing l;
  PathFailure f;
  Workspace::Kind kind = ws.kind_of(comps, f);
  if (f) {
    l.refusal = path_refusal(tool, path, f);
    return l;
  }
  if (kind == Workspace::Kind::File) {
    struct stat st {};
    Fd file = ws.open_file(comps, f);
    // A file that disappears or can't be opened after the kind check gives an empty list, not a
    // refusal.
    if (file && fstat(file.get(), &st) == 0) l.files.push_back(Found{comps.back(), join_components(comps), st.st_size});
    return l;
  }
  if (kind == Workspace::Kind::Missing) {
    l.refusal = tool_error(404, "FILE_NOT_FOUND", "[" + std::string(tool) + "] " + path + ": директория не найдена.");
    return l;
  }
  // Besides folders, links and special files also get here; whether they can be opened as a folder
  // is left to open_dir.
  Fd dir = ws.open_dir(comps, false, f);
  if (!dir) {
    l.refusal = path_refusal(tool, path, f);
    return l;
  }
  std::size_t seen = 0;
  l.complete = walk(dir.get(), "", join_components(comps), l.files, seen);
  // readdir gives no fixed order. Sorting first means that a result cut off by a limit keeps the
  // first paths in name order.
  std::sort(l.files.begin(), l.files.end(), [](const Found& a, const Found& b) { return a.full < b.full; });
  return l;
}

// A pattern argument of glob and grep; nullopt when it breaks the rules.
std::optional<std::string> pattern_text(const std::optional<std::string>& raw, bool allow_empty) {
  // An absent pattern is treated as an empty one, and allow_empty decides whether that is
  // acceptable.
  std::string p = raw.value_or("");
  if (p.find('\0') != std::string::npos || !quor::text::is_valid_utf8(p) ||
      quor::text::code_points(p) > MAX_PATTERN_CHARS || (!allow_empty && p.empty())) {
    return std::nullopt;
  }
  return p;
}

std::string with_any_folder(const std::string& glob) {
  return glob.find('/') == std::string::npos ? "**/" + glob : glob;
}

// CRLF line ends for a text written with LF: existing CRLF first folded, then every LF doubled up.
std::string as_crlf(std::string_view s) {
  // Folding first keeps existing CRLF from becoming "\r\r\n": "a\r\nb\n" is folded to "a\nb\n" and
  // comes out as "a\r\nb\r\n". A "\r" without a following "\n" is kept.
  std::string lf;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    lf += s[i];
  }
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Counts without overlap, as the replacement in propose_edit works: "aa" occurs twice in "aaaa".
// The needle must not be empty, or the position would never advance; propose_edit refuses an empty
// old_string beforehand.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Response held_answer(const std::string& id, const Held& held, const HeldWrite& w) {
  return json_answer(200, Json{{"needsApproval", true},
                               {"approvalId", id},
                               {"command", held.command},
                               {"path", w.path},
                               {"preview", Json{{"path", w.path}, {"before", w.before}, {"after", w.after}}}});
}

// Checks the target of a write before it is held: what is there now (the preview's "before").
std::optional<Response> current_text(const Workspace& ws, const std::vector<std::string>& comps,
                                     std::string_view tool, const std::string& path, bool& existed,
                                     std::string& before) {
  // No components means the workspace folder itself, which can't be written as a file. This also
  // guarantees a last component for apply_write, which splits it off.
  if (comps.empty()) return path_refusal(tool, path, PathFailure{PathError::IsADirectory, EISDIR});
  PathFailure f;
  Workspace::Kind kind = ws.kind_of(comps, f);
  if (f) return path_refusal(tool, path, f);
  switch (kind) {
    // A missing file is a valid target. It is recorded as not existing with empty text, which
    // apply_write later expects to find again.
    case Workspace::Kind::Missing: existed = false; before.clear(); return std::nullopt;
    // Refused whatever the link points to, because replacing it would either change the file
    // behind it or destroy the link.
    case Workspace::Kind::Link: return path_refusal(tool, path, PathFailure{PathError::Link, ELOOP});
    case Workspace::Kind::Dir: return path_refusal(tool, path, PathFailure{PathError::IsADirectory, EISDIR});
    case Workspace::Kind::Other: return path_refusal(tool, path, PathFailure{PathError::NotAFile, 0});
    case Workspace::Kind::File: break;
  }
  existed = true;
  // The old text goes into the preview, so a file that is too large or not text can't be the
  // target of a write either.
  return read_text(ws, comps, tool, path, before);
}

// The body of a write tool's request, refused unless its access mode allows writing and it names a path.
std::optional<Response> write_request(const Request& req, std::string_view tool, Json& body, std::string& path) {
  // Checks in a fixed order: the body, the access mode, then the path. Nothing on disk is looked
  // at, so a read-only run is refused before it learns whether a file exists. An empty path passes
  // here and is refused by scope_of.
  auto parsed = body_object(req);
  if (!parsed) return invalid(std::string(tool) + ": тело запроса должно быть JSON-объектом.");
  body = std::move(*parsed);
  if (auto refused = write_mode_refusal(tool, body)) return refused;
  auto p = body.find("path");
  if (p == body.end() || !p->is_string() || p->get<std::string>().find('\0') != std::string::npos) {
    return invalid("path должен быть непустой строкой без NUL.");
  }
  path = p->get<std::string>();
  return std::nullopt;
}

Response hold_write(const Request& req, const Json& body, const Scope& s, HeldWrite w, ApprovalStore& approvals) {
  // The held write gets its own duplicate of the workspace, because the one in the scope ends with
  // this request while the approval comes later. The write is copied into the held entry, as the
  // answer below still needs it.
  Held held{s.opened.ws.folder(), std::make_shared<const Workspace>(s.opened.ws.duplicate()),
            text_param(req, body, "session_id").value_or(""), w.tool + " " + s.path, 0, w};
  auto id = approvals.hold(held);
  // No id means the store did not take the entry, so nothing is waiting for approval.
  if (!id) return approvals_full();
  return held_answer(*id, held, w);
}

}  // namespace

// Only the two named modes may write; an unknown mode is refused like read_only. An empty result
// means writing is allowed.
std::optional<Response> write_mode_refusal(std::string_view tool, const Json& body) {
  std::string mode = mode_of(body);
  if (mode == "workspace_write" || mode == "full_access") return std::nullopt;
  std::string t(tool);
  Json j{{"error", t + ": запись недоступна в режиме " + mode +
                       " — этот запуск не может изменять файлы. включите Workspace Write или Full Access, чтобы агент "
                       "мог писать. На диске ничего не изменено."},
         {"code", "POLICY_DENIED"},
         {"isError", true},
         {"denied", true}};
  return json_answer(403, j);
}

Response list_dir(const Request& req, const std::string& token, const std::string& default_folder) {
  // Checked before the branch, since the picker below can list folders anywhere on the machine.
  if (auto refused = token_refusal(req, token)) return *refused;
  auto workspace = query_param(req.query, "workspace");
  // A missing or blank workspace selects the picker; any other value selects the listing inside
  // that workspace.
  if (!workspace || quor::text::trim(quor::text::lossy_utf8(*workspace)).empty()) {
    return picker_list(req, default_folder);
  }
  Json none = Json::object();
  Scope s = scope_of(req, none, default_folder, "list_dir", query_param(req.query, "path"), false);
  if (s.refusal) return *s.refusal;
  const Workspace& ws = s.opened.ws;
  PathFailure f;
  Workspace::Kind kind = ws.kind_of(s.comps, f);
  if (f) return path_refusal("list_dir", s.path, f);
  if (kind == Workspace::Kind::File || kind == Workspace::Kind::Link || kind == Workspace::Kind::Other) {
    return invalid("[list_dir] " + s.path + ": путь указывает на файл, а не на директорию.");
  }
  if (kind == Workspace::Kind::Missing) {
    return tool_error(404, "FILE_NOT_FOUND", "[list_dir] " + s.path + ": директория не найдена.");
  }
  Fd dir = ws.open_dir(s.comps, false, f);
  if (!dir) return path_refusal("list_dir", s.path, f);
  // Opened again as "." to get a readable descriptor that closedir can close, while dir keeps and
  // closes its own.
  int fd = openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) close(fd);
    return path_refusal("list_dir", s.path, PathFailure{PathError::Io, errno});
  }
  std::vector<std::string> dirs, files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed, so a link to a folder is listed among the files, as is an entry
    // whose stat fails.
    bool is_dir = fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    (is_dir ? dirs : files).push_back(name);
  }
  closedir(d);
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  // Adds the slash only where the folder does not already end in one: "/" with "etc" gives "/etc",
  // not "//etc".
  std::string cwd = ws.folder() + (s.comps.empty() ? "" : (ws.folder() == "/" ? "" : "/") + join_components(s.comps));
  return json_answer(200, Json{{"cwd", cwd}, {"dirs", dirs}, {"files", files}});
}

// Returns a range of lines with a header and a footer that tells the caller how to go on. Offset
// and limit are checked before the workspace is opened.
Response read_file(const Request& req, const std::string& default_workspace) {
  Json none = Json::object();
  auto raw = query_param(req.query, "path");
  if (raw && raw->find('\0') != std::string::npos) return invalid("path должен быть непустой строкой без NUL.");
  double offset = 1;
  if (auto o = query_param(req.query, "offset"); o && !o->empty()) {
    auto v = number_text(*o);
    // Offset 0 is accepted as the first line, for callers that count from zero.
    if (v && *v == 0) v = 1;
    // Comparing with the floor refuses fractions such as 1.5. The bounds make the later cast to an
    // integer exact and keep first + count far from overflow.
    if (!v || *v != std::floor(*v) || *v < 1 || *v > MAX_SAFE_INTEGER) {
      return invalid("offset должен быть целым числом от 1 до 9007199254740991.");
    }
    offset = *v;
  }
  double limit = DEFAULT_READ_LIMIT;
  if (auto l = query_param(req.query, "limit"); l && !l->empty()) {
    auto v = number_text(*l);
    if (!v || *v != std::floor(*v) || *v < 1 || *v > MAX_READ_LIMIT) return invalid("limit должен быть целым числом от 1 до 2000.");
    limit = *v;
  }
  Scope s = scope_of(req, none, default_workspace, "read_file", raw, true);
  if (s.refusal) return *s.refusal;
  std::string text;
  if (auto refused = read_text(s.opened.ws, s.comps, "read_file", s.path, text)) return *refused;

  std::vector<std::string_view> lines = split_lines(text);
  const auto total = static_cast<long long>(lines.size());
  const auto first = static_cast<long long>(offset);
  const auto count = static_cast<long long>(limit);
  // split_lines drops the final newline, so this flag is the only sign in the answer of whether
  // the file ends with one.
  const bool ends_with_newline = !text.empty() && text.back() == '\n';
  if (total == 0 && first == 1) {
    return json_answer(200, Json{{"content", "[read_file] " + s.path + " — строки 0-0 из 0\n\n[read_file] конец файла."},
                                 {"truncated", false}, {"offset", 0}, {"limit", count}, {"totalLines", 0},
                                 {"returnedLines", 0}, {"endsWithNewline", false}, {"path", s.path}});
  }
  if (first > total) {
    return tool_error(400, "OUT_OF_RANGE", "[read_file] " + s.path + ": offset=" + std::to_string(first) +
                                               " за концом файла (всего " + std::to_string(total) + " строк).");
  }
  // With 600 lines, offset 251 and limit 250, last is min(600, 500) = 500 and the footer asks for
  // offset=501. The next call gets min(600, 750) = 600 and reports the end of the file.
  long long last = std::min(total, first + count - 1);
  std::string body;
  for (long long i = first; i <= last; ++i) {
    body += lines[static_cast<std::size_t>(i - 1)];
    // Newlines go only between lines, so the blank line before the footer comes from the
    // surrounding text alone.
    if (i < last) body += '\n';
  }
  bool more = last < total;
  std::string footer = more ? "[read_file] файл продолжается: запросите offset=" + std::to_string(last + 1) +
                                  ", limit=" + std::to_string(count) + " (всего " + std::to_string(total) + " строк)"
                            : "[read_file] конец файла.";
  std::string content = "[read_file] " + s.path + " — строки " + std::to_string(first) + "-" + std::to_string(last) +
                        " из " + std::to_string(total) + "\n\n" + body + "\n\n" + footer;
  return json_answer(200, Json{{"content", content}, {"truncated", more}, {"offset", first}, {"limit", count},
                               {"totalLines", total}, {"returnedLines", last - first + 1},
                               {"endsWithNewline", ends_with_newline}, {"path", s.path}});
}

// Finds files by name below the path, or below the whole workspace when no path is given. The
// answer holds paths relative to the workspace, so they can be passed to the other tools.
Response glob_files(const Request& req, const std::string& default_workspace) {
  Json none = Json::object();
  auto pattern = pattern_text(query_param(req.query, "pattern"), false);
  if (!pattern) return invalid("pattern должен быть непустой строкой без NUL длиной до 512.");
  auto raw_path = query_param(req.query, "path");
  if (raw_path && raw_path->find('\0') != std::string::npos) return invalid("path должен быть строкой без NUL.");
  Scope s = scope_of(req, none, default_workspace, "glob", raw_path, false);
  if (s.refusal) return *s.refusal;
  // The pattern is matched with case, unlike grep, whose text search ignores case unless told
  // otherwise.
  auto re = Regex::compile(glob_to_regex(with_any_folder(*pattern)), false);
  if (!re) return invalid("pattern должен быть непустой строкой без NUL длиной до 512.");
  Listing l = files_in(s.opened.ws, s.comps, "glob", s.path);
  if (l.refusal) return *l.refusal;
  std::vector<std::string> files;
  bool truncated = !l.complete;
  for (const Found& f : l.files) {
    // A path naming one file matches by its base name or its full path.
    bool hit = re->search(f.rel) || (!s.comps.empty() && f.full == join_components(s.comps) && re->search(f.full));
    if (!hit) continue;
    // Tested before adding, so exactly 10000 hits are a complete answer and only one more marks it
    // as truncated.
    if (files.size() == MAX_GLOB_RESULTS) {
      truncated = true;
      break;
    }
    files.push_back(f.full);
  }
  return json_answer(200, Json{{"files", files}, {"truncated", truncated}});
}

// Searches the text of the listed files line by line and answers "path:line: text". It ends early
// at the match limit or the byte budget and then sets truncated.
Response grep_files(const Request& req, const std::string& default_workspace) {
  Json none = Json::object();
  auto pattern = pattern_text(query_param(req.query, "pattern"), false);
  if (!pattern) return invalid("pattern должен быть непустой строкой без NUL длиной до 512.");
  auto glob_raw = query_param(req.query, "glob");
  // Unlike the pattern, the glob may be empty or absent, which means no filter by name.
  auto glob = pattern_text(glob_raw, true);
  if (!glob) return invalid("glob должен быть строкой без NUL длиной до 512.");
  bool caseless = true;
  if (auto ci = query_param(req.query, "case_insensitive"); ci && !ci->empty()) {
    if (*ci != "true" && *ci != "false") return invalid("case_insensitive должен быть булевым значением.");
    caseless = *ci == "true";
  }
  auto raw_path = query_param(req.query, "path");
  if (raw_path && raw_path->find('\0') != std::string::npos) return invalid("path должен быть строкой без NUL.");
  Scope s = scope_of(req, none, default_workspace, "grep", raw_path, false);
  if (s.refusal) return *s.refusal;

  // An expression that does not compile is searched for as plain text.
  auto re = Regex::compile(*pattern, caseless);
  if (!re) re = Regex::compile(*pattern, caseless, true);
  if (!re) return invalid("pattern должен быть непустой строкой без NUL длиной до 512.");
  std::optional<Regex> filter;
  std::string g = quor::text::trim(*glob);
  if (!g.empty()) filter = Regex::compile(glob_to_regex(with_any_folder(g)), false);

  Listing l = files_in(s.opened.ws, s.comps, "grep", s.path);
  if (l.refusal) return *l.refusal;
  std::vector<std::string> matches;
  bool truncated = !l.complete;
  std::size_t scanned = 0;
  const bool has_folder = !s.comps.empty();
  for (const Found& f : l.files) {
    if (filter && !filter->search(f.rel) && !(has_folder && filter->search(f.full))) continue;
    // The size from the walk is tested first, so a file that would break the budget ends the
    // search without being read.
    if (scanned + static_cast<std::size_t>(f.size) > MAX_GREP_SCAN_BYTES) {
      truncated = true;
      break;
    }
    std::vector<std::string> comps;
    PathFailure pf;
    if (!components_below("", f.full, comps, pf)) continue;
    // Opened again through the workspace by its components, so a path that changed after the walk
    // is resolved under the same rules as a path from a request.
    Fd fd = s.opened.ws.open_file(comps, pf);
    std::string text;
    std::size_t size = 0;
    // Only the rest of the budget may be read, because the file may have grown since the walk. A
    // file that can't be opened or read within it is skipped.
    if (!fd || !read_all(fd.get(), MAX_GREP_SCAN_BYTES - scanned, text, size)) continue;
    // Counted before the text check, so binary files use up the budget as well.
    scanned += text.size();
    if (!is_text(text)) continue;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
      ++number;
      // Without this a "$" in the pattern would not match at the end of a line in a CRLF file.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!re->search(line)) continue;
      std::string shown(line);
      // Cut by code points, so no character is split in the middle. The search ran on the whole
      // line, so the match itself may lie beyond the part shown.
      if (quor::text::code_points(shown) > MAX_MATCH_LINE_CHARS) {
        std::u32string cps;
        quor::text::decode_utf8(shown, cps);
        shown = quor::text::encode_utf8(std::u32string_view(cps).substr(0, MAX_MATCH_LINE_CHARS));
      }
      matches.push_back(f.full + ":" + std::to_string(number) + ": " + shown);
      if (matches.size() == MAX_GREP_MATCHES) break;
    }
    // The break above leaves only the loop over lines; this one ends the loop over files.
    if (matches.size() == MAX_GREP_MATCHES) {
      truncated = true;
      break;
    }
  }
  return json_answer(200, Json{{"matches", matches}, {"truncated", truncated}});
}

// Prepares a whole-file write and holds it for approval; nothing on disk changes here. The target
// may be missing, in which case the preview shows an empty text before.
Response propose_write(const Request& req, const std::string& default_workspace, ApprovalStore& approvals) {
  Json body;
  std::string path;
  if (auto refused = write_request(req, "write_file", body, path)) return *refused;
  auto content = body.find("content");
  if (content == body.end() || !content->is_string()) return invalid("content должен быть строкой.");
  // Measured in bytes of UTF-8, the same limit read_text applies, so a written file can be read
  // back.
  if (content->get_ref<const std::string&>().size() > MAX_FILE_BYTES) return invalid("content превышает лимит 1 MiB UTF-8.");
  Scope s = scope_of(req, body, default_workspace, "write_file", path, true);
  if (s.refusal) return *s.refusal;
  HeldWrite w{"write_file", s.comps, s.path, false, "", content->get<std::string>()};
  if (auto refused = current_text(s.opened.ws, s.comps, "write_file", s.path, w.existed, w.before)) return *refused;
  return hold_write(req, body, s, std::move(w), approvals);
}

// Prepares a replacement inside an existing file. The full new text is computed now and held, so
// what is approved is exactly what apply_write will write.
Response propose_edit(const Request& req, const std::string& default_workspace, ApprovalStore& approvals) {
  Json body;
  std::string path;
  if (auto refused = write_request(req, "edit_file", body, path)) return *refused;
  auto old_it = body.find("old_string");
  if (old_it == body.end() || !old_it->is_string() || old_it->get_ref<const std::string&>().empty()) {
    return invalid("old_string должен быть непустой строкой.");
  }
  auto new_it = body.find("new_string");
  if (new_it == body.end() || !new_it->is_string()) return invalid("new_string должен быть строкой.");
  bool replace_all = false;
  // A null replace_all counts as absent, which means a single replacement.
  if (auto ra = body.find("replace_all"); ra != body.end() && !ra->is_null()) {
    if (!ra->is_boolean()) return invalid("replace_all должен быть булевым значением.");
    replace_all = ra->get<bool>();
  }
  Scope s = scope_of(req, body, default_workspace, "edit_file", path, true);
  if (s.refusal) return *s.refusal;
  HeldWrite w{"edit_file", s.comps, s.path, false, "", ""};
  if (auto refused = current_text(s.opened.ws, s.comps, "edit_file", s.path, w.existed, w.before)) return *refused;
  if (!w.existed) return tool_error(404, "FILE_NOT_FOUND", "[edit_file] " + s.path + ": файл не найден.");

  std::string old_s = old_it->get<std::string>();
  std::string new_s = new_it->get<std::string>();
  std::size_t found = count_occurrences(w.before, old_s);
  // read_file joins lines with "\n" and a caller may send "\n" for a CRLF file. If the text was
  // not found as given, it is tried once more with CRLF: "a\nb" is then looked for as "a\r\nb".
  if (found == 0 && w.before.find("\r\n") != std::string::npos) {
    std::string crlf = as_crlf(old_s);
    if (crlf != old_s && count_occurrences(w.before, crlf) > 0) {
      old_s = crlf;
      // The new text is converted too, so the edit does not leave mixed line ends in the file.
      new_s = as_crlf(new_s);
      found = count_occurrences(w.before, old_s);
    }
  }
  if (found == 0) return tool_error(400, "OLD_STRING_NOT_FOUND", "[edit_file] " + s.path + ": old_string не найден.");
  // With several hits it is unclear which one is meant, so the caller has to give more context or
  // ask for all of them.
  if (found > 1 && !replace_all) {
    return tool_error(400, "OLD_STRING_NOT_UNIQUE", "[edit_file] " + s.path + ": old_string найден более одного раза.");
  }
  std::string after;
  std::size_t at = 0;
  // Searches the old text only, so a new string that contains the old one is not replaced again.
  // With "x=1;x=2;", "x" to "yy" and replace_all, the first hit at 0 adds "yy", the hit at 4 adds
  // "=1;yy", and the tail "=2;" is added after the loop.
  for (std::size_t hit = w.before.find(old_s); hit != std::string::npos; hit = w.before.find(old_s, at)) {
    after.append(w.before, at, hit - at).append(new_s);
    at = hit + old_s.size();
    if (!replace_all) break;
  }
  after.append(w.before, at, std::string::npos);
  // Checked on the result, since many replacements can make a small file large.
  if (after.size() > MAX_FILE_BYTES) return invalid("Результат edit_file превышает лимит 1 MiB UTF-8.");
  w.after = std::move(after);
  return hold_write(req, body, s, std::move(w), approvals);
}

// Carries out a write that was held earlier, through the workspace kept with it and not through
// one opened anew from a path.
Response apply_write(const Held& held, const HeldWrite& w) {
  PathFailure f;
  if (!held.root || !*held.root) return path_refusal(w.tool, w.path, PathFailure{PathError::Io, EBADF});
  const Workspace& ws = *held.root;
  // The last component is the file name and the rest its folder. The list is not empty, because
  // current_text refused that when the write was proposed.
  std::vector<std::string> parent(w.comps.begin(), w.comps.end() - 1);
  // The current text is compared first, so a file changed since the preview is not overwritten unseen.
  bool existed = false;
  std::string now;
  if (auto refused = current_text(ws, w.comps, w.tool, w.path, existed, now)) {
    // A "not found" refusal is not final here: the comparison below decides what it means for this
    // write.
    if (refused->status != 404) return *refused;
  }
  // Existence is compared as well as text, because a missing file and an empty one both read as
  // "".
  if (existed != w.existed || now != w.before) {
    return tool_error(409, "FILE_CHANGED",
                      "[" + w.tool + "] " + w.path +
                          ": файл изменился после предпросмотра; на диске ничего не изменено. Повторите вызов.");
  }
  // Missing parent folders are created only after the comparison, so a conflict leaves no new
  // folders behind.
  Fd dir = ws.open_dir(parent, true, f);
  if (!dir) return path_refusal(w.tool, w.path, f);
  // Writes by the last name inside the folder just opened, so renaming that folder meanwhile does
  // not send the text elsewhere.
  if (!write_replacing(dir.get(), w.comps.back(), w.after, f)) return path_refusal(w.tool, w.path, f);
  std::string done = w.tool == "write_file" ? "Записан файл " + w.path + "." : "Изменён файл " + w.path + ".";
  return json_answer(200, Json{{"content", done},
                               {"path", w.path},
                               {"preview", Json{{"path", w.path}, {"before", w.before}, {"after", w.after}}}});
}

}  // namespace quord
