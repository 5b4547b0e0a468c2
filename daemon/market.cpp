/*
 * Keeps a catalog of published extensions and a list of installed ones below "<home>/market", and
 * installs, replaces and removes their files. publish stores an artifact as JSON under its digest
 * and then names it in catalog.json; install reads it back by that digest, while install_remote
 * takes the artifact from the request body. Both describe the result in a Plan and pass it to
 * install_locked, which stages the files, swaps the MCP registration, saves the record and renames
 * the folder into place. catalog_ and installed_ mirror the two JSON files: requests read and
 * change them under mu_, and a changed list replaces them only after it has been saved.
 */
#include "market.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "skills.hpp"
#include "quor/fd_write.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

namespace fs = std::filesystem;

const char* const KINDS[] = {"skill", "mcp", "plugin"};
// Counted in bytes, not characters: 255 is the longest single name that common Linux file systems
// accept.
constexpr std::size_t MAX_PART_BYTES = 255;
constexpr std::size_t MAX_TEXT_CHARS = 4000;  // a description; the shorter fields are cut at MAX_FIELD_CHARS
constexpr std::size_t MAX_FIELD_CHARS = 200;
constexpr std::size_t MAX_TAGS = 32;
constexpr const char* DEFAULT_VERSION = "0.1.0";

bool valid_kind(const std::string& kind) {
  return std::any_of(std::begin(KINDS), std::end(KINDS), [&](const char* k) { return kind == k; });
}

// The folder below "<home>/market" that holds the installs of a kind.
std::string kind_dir(const std::string& kind) {
  // A kind that is neither "skill" nor "mcp" lands in "plugins", so valid_kind has to have
  // accepted the value before it gets here. load_list does that for stored entries.
  return kind == "skill" ? MARKET_SKILLS_DIR.back() : kind == "mcp" ? "mcp" : "plugins";
}

// An item id names its install record: a plain name like a skill's, a little longer.
bool valid_item_id(const std::string& id) { return is_plain_name(id, Market::MAX_ID_CHARS); }

// A published artifact is stored under its own digest, so a new version never overwrites the one the
// catalog still names until the catalog itself is written.
std::string artifact_path(const std::string& market_dir, const std::string& sha256) {
  return market_dir + "/catalog/" + sha256 + ".json";
}

// Lower case only, so a digest from a request has to be lowered first, as install_remote does. For
// a digest read back from the catalog, this is also the check that it may become a file name in
// artifact_path.
bool is_sha256(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The text promises that nothing was changed, so a caller must first undo what it did before the
// failing write, and must not yet have assigned the new list to catalog_ or installed_.
Response not_stored() { return tool_error(500, "STORE_ERROR", "the market store could not be written; nothing was changed"); }
Response no_home() { return tool_error(503, "MARKET_UNAVAILABLE", "the daemon was started without a home folder; extensions cannot be stored"); }

// The list under `key` in the JSON file at `path`; an unreadable file is kept aside rather than overwritten
// by the next change, so nothing stored before is lost.
std::vector<Json> load_list(const std::string& path, const char* key) {
  std::vector<Json> out;
  std::string text = file_text(path).value_or("");
  // An empty file is simply an empty list and is not put aside.
  if (text.empty()) return out;
  Json all = parse_json_text(text);
  // A missing key and a value of another type are treated like broken JSON: the whole file is put
  // aside and the list starts empty.
  if (!all.is_object() || !all.value(key, Json()).is_array()) {
    keep_aside(path);
    return out;
  }
  for (Json& e : all[key]) {
    // A bad entry is dropped alone and the rest are kept. It disappears from the file at the next
    // save. The later code relies on this check when it reads id as a string and turns kind into a
    // folder.
    if (e.is_object() && e.value("id", Json()).is_string() && valid_item_id(e["id"].get<std::string>()) &&
        e.value("kind", Json()).is_string() && valid_kind(e["kind"].get<std::string>())) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Returns an iterator into the caller's own list, so an entry can be replaced through it. It is
// valid only until that list grows, shrinks or is moved from; end() means the id is absent.
auto by_id(std::vector<Json>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const Json& e) { return e.value("id", "") == id; });
}

struct ZipDeleter {
  // zip_discard closes the archive without writing anything back and releases the source the
  // archive was opened from.
  void operator()(zip_t* z) const { zip_discard(z); }
};

// A fresh folder beside the installs, removed again unless it was renamed into place.
class Staging {
 public:
  // The folder is made inside the market folder so that the later rename to the install folder
  // stays on one file system; rename cannot cross to another.
  explicit Staging(const std::string& market_dir) : path_(market_dir + "/.staging-" + random_id().substr(0, 12)) {
    // A market folder that already exists is fine, but a staging folder that already exists is
    // not: ok_ then stays false, and the destructor leaves that folder alone.
    ok_ = ::mkdir(market_dir.c_str(), 0700) == 0 || errno == EEXIST;
    ok_ = ok_ && ::mkdir(path_.c_str(), 0700) == 0;
  }
  ~Staging() {
    std::error_code ec;
    if (ok_) fs::remove_all(path_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& path() const { return path_; }
  explicit operator bool() const { return ok_; }
  // To be called once the folder has been renamed away. It turns off the removal in the
  // destructor, and the object tests false from then on.
  void placed() { ok_ = false; }

  // Writes every file below the staging folder; a name given twice, or a file where a folder should be, fails.
  bool write(const std::vector<ArtifactFile>& files, std::string& why) const {
    PathFailure f;
    Workspace root = Workspace::open(path_, f);
    if (!root) return fail(why, "the staging folder cannot be opened");
    for (const ArtifactFile& file : files) {
      // Every path needs at least one component, or end() - 1 is out of range. Both unpack_zip and
      // install provide that.
      std::vector<std::string> parent(file.path.begin(), file.path.end() - 1);
      Fd dir = root.open_dir(parent, true, f);
      if (!dir) return fail(why, "the folder of " + join_components(file.path) + " cannot be made");
      // The name is opened relative to the folder just opened, so only the last component is
      // looked up here. O_EXCL makes a repeated name fail instead of overwriting the first file,
      // and O_NOFOLLOW refuses a link in its place.
      int fd = ::openat(dir.get(), file.path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return fail(why, join_components(file.path) + " cannot be written (" + quor::text::os_error_text(errno) + ")");
      Fd owned(fd);
      if (!quor::write_all(fd, file.bytes)) return fail(why, join_components(file.path) + " cannot be written");
    }
    return true;
  }

 private:
  // Returns false in every case, so a caller can set the reason and leave in one statement.
  static bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
  }
  std::string path_;
  bool ok_ = false;
};

// Moves `from` to `to`, putting what was at `to` aside first and removing it once the move is done.
bool replace_folder(const std::string& from, const std::string& to) {
  // rename cannot replace a folder that still has files in it, so the old one must leave its name
  // first. The random suffix keeps leftovers of earlier runs from colliding.
  std::string aside = to + ".old-" + random_id().substr(0, 12);
  bool had = ::rename(to.c_str(), aside.c_str()) == 0;
  // ENOENT means a first install with nothing to put aside. Other errors stop here, before
  // anything has moved.
  if (!had && errno != ENOENT) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Puts the old folder back under its name, so a failed swap leaves the earlier install usable.
    if (had) ::rename(aside.c_str(), to.c_str());
    return false;
  }
  std::error_code ec;
  // Failing to delete the old folder does not fail the swap: the new one is already in place, and
  // the rest stays under the ".old-" name.
  if (had) fs::remove_all(aside, ec);
  return true;
}

// Renaming first makes the folder vanish from its name in one step, so a deletion that stops
// halfway cannot leave a partial install there. A folder that is missing or cannot be renamed is
// passed over silently.
void remove_folder(const std::string& path) {
  std::string aside = path + ".old-" + random_id().substr(0, 12);
  if (::rename(path.c_str(), aside.c_str()) != 0) return;
  std::error_code ec;
  fs::remove_all(aside, ec);
}

// The MCP registry entry of an item: its id, its name as the server name, and its launch.
Json server_config(const std::string& id, const std::string& name, const Json& launch) {
  // A transport other than "http", a missing one included, becomes "stdio": {"command": "x"} gives
  // a stdio entry. launch must be a JSON object, since value() throws on other types.
  Json c{{"id", id}, {"server_name", name}, {"transport", launch.value("transport", Json()) == "http" ? "http" : "stdio"}};
  for (const char* key : {"command", "args", "url"}) {
    // Only these three keys are carried over; other members of launch are dropped here.
    if (launch.contains(key)) c[key] = launch[key];
  }
  c["enabled"] = true;
  return c;
}

}  // namespace

// Accepts one path component. The explicit length 3 keeps the NUL in the set of refused
// characters; without it the set would end before the NUL. Only the exact names "." and ".." are
// refused, so "..a" passes.
bool valid_artifact_file_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_PART_BYTES || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Splits an entry name into clean components: "a/./b//c" gives a, b, c. A ".." is refused even
// where the result would stay inside, as in "a/../b". A name such as "./" gives an empty list,
// which is a valid answer and not a refusal. Depth is counted after empty and "." parts are
// dropped.
std::optional<std::vector<std::string>> archive_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound includes name.size() so that the part after the last slash is visited too. For "a/"
  // the parts are "a" at 0 and an empty one at 2; then at becomes 3 and the loop ends.
  while (at <= name.size()) {
    std::size_t slash = std::min(name.find('/', at), name.size());
    std::string_view part = name.substr(at, slash - at);
    if (part == "..") return std::nullopt;
    if (part.size() > MAX_PART_BYTES) return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = slash + 1;
  }
  if (out.size() > Market::MAX_PATH_DEPTH) return std::nullopt;
  return out;
}

// Unpacks wholly in memory and gives either all files or nothing, with the reason in why. The
// first bad entry rejects the whole archive, so no part of it reaches the disk.
std::optional<std::vector<ArtifactFile>> unpack_zip(const std::string& bytes, std::string& why) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads straight from bytes, which must therefore
  // outlive the archive handle.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  std::unique_ptr<zip_t, ZipDeleter> za(src == nullptr ? nullptr : zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  zip_error_fini(&err);
  if (!za) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    if (src != nullptr) zip_source_free(src);
    why = "the artifact is not a readable ZIP archive";
    return std::nullopt;
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<std::size_t>(count) > Market::MAX_ARCHIVE_ENTRIES) {
    why = "the archive holds more than " + std::to_string(Market::MAX_ARCHIVE_ENTRIES) + " entries";
    return std::nullopt;
  }
  std::vector<ArtifactFile> files;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The size must be known because the limits and the buffer below are worked out from it before
    // anything is unpacked.
    if (zip_stat_index(za.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      why = "an entry of the archive cannot be read";
      return std::nullopt;
    }
    const std::string name = st.name;
    // Entry names are raw bytes and may not be UTF-8, so messages use this form while the checks
    // use the name itself.
    const std::string shown = quor::text::quoted_form(quor::text::lossy_utf8(name));
    auto path = archive_entry_path(name);
    if (!path) {
      why = "the entry " + shown + " leads outside the install folder";
      return std::nullopt;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // Archives made on Unix keep the file mode in the upper 16 bits. For 0xA1FF0000 the shift
      // gives 0xA1FF and the mask leaves 0xA000, which is S_IFLNK. A type of 0 means the mode
      // names no file type, and such an entry is accepted.
      unsigned type = (attributes >> 16) & S_IFMT;
      if (type == S_IFLNK) {
        why = "the entry " + shown + " is a link";
        return std::nullopt;
      }
      if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        why = "the entry " + shown + " is neither a file nor a folder";
        return std::nullopt;
      }
    }
    // back() is valid because archive_entry_path has refused empty names. Skipping empty paths
    // here guarantees that each kept file has a first and a last component.
    if (name.back() == '/' || path->empty()) continue;  // folders are made as their files need them
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      why = "the entry " + shown + " is encrypted";
      return std::nullopt;
    }
    // The single size is tested before it is added, so total grows by at most MAX_FILE_BYTES at a
    // time and cannot wrap around. Both tests come before the buffer is allocated.
    if (files.size() >= Market::MAX_FILES || st.size > Market::MAX_FILE_BYTES ||
        (total += static_cast<std::size_t>(st.size)) > Market::MAX_UNPACKED_BYTES) {
      why = "the archive holds more than " + std::to_string(Market::MAX_FILES) + " files, a file over 4 MiB or more than 32 MiB in all";
      return std::nullopt;
    }
    // Compares the cleaned path, so "a/b" and "a//b" count as the same file. This has to come
    // before the path is moved into the ArtifactFile.
    if (!seen.insert(join_components(*path)).second) {
      why = "the entry " + shown + " is in the archive twice";
      return std::nullopt;
    }
    ArtifactFile file{std::move(*path), std::string(static_cast<std::size_t>(st.size), '\0')};
    zip_file_t* f = zip_fopen_index(za.get(), i, 0);
    zip_int64_t got = f == nullptr ? -1 : zip_fread(f, file.bytes.data(), st.size);
    char more = 0;
    // Tries to read one byte past the stated size: an entry that unpacks to more than it declares
    // is refused, just like one that ends early.
    bool longer = f != nullptr && got >= 0 && zip_fread(f, &more, 1) > 0;
    if (f != nullptr) zip_fclose(f);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size || longer) {
      why = "the entry " + shown + " is damaged";
      return std::nullopt;
    }
    files.push_back(std::move(file));
  }
  if (files.empty()) {
    why = "the archive holds no file";
    return std::nullopt;
  }
  // An archive made of a folder ("notes/SKILL.md", …) installs what is inside that folder.
  const std::string top = files.front().path.front();
  // With "notes/SKILL.md" and "notes/doc/a.md" the files become "SKILL.md" and "doc/a.md"; one
  // extra file at the top leaves all paths as they are. Requiring more than one component keeps
  // the erase from emptying a path. Only one level is removed.
  bool one_top = std::all_of(files.begin(), files.end(), [&](const ArtifactFile& f) { return f.path.size() > 1 && f.path.front() == top; });
  if (one_top) {
    for (ArtifactFile& f : files) f.path.erase(f.path.begin());
  }
  return files;
}

// What one install puts in place: the record's fields, the files, and the MCP launch when there is one.
struct Market::Plan {
  // The key of the install record: installing the same id again replaces the earlier install, even
  // under another name or kind.
  std::string id;
  std::string kind;
  std::string name;  // the folder below the kind's folder, and the MCP server's name
  std::string version;
  // The digest the caller has already compared with the artifact's bytes; install_locked only
  // records it.
  std::string sha256;
  std::string source;  // "catalog" or "market"
  // Paths are relative to the install folder.
  std::vector<ArtifactFile> files;
  // Set for the kind "mcp" alone; when it is empty, no server is registered.
  std::optional<Json> launch;
};

Market::Market(const std::string& home, std::string admin_key, McpServers& mcp, Telemetry& telemetry)
    : admin_key_(quor::text::trim(admin_key)), mcp_(mcp), telemetry_(telemetry) {
  // Without a home folder dir_ stays empty. The methods that change the store then answer no_home,
  // and the two lists are served empty.
  if (home.empty()) return;
  dir_ = home + "/market";
  catalog_ = load_list(dir_ + "/catalog.json", "items");
  installed_ = load_list(dir_ + "/installed.json", "installed");
  // A record whose folder name could lead elsewhere is not trusted with an uninstall.
  installed_.erase(std::remove_if(installed_.begin(), installed_.end(),
                                  [](const Json& r) { return !valid_skill_name(r.value("name", "")); }),
                   installed_.end());
}

// Takes the list as an argument so that a caller can write the proposed one and adopt it only on
// success. The replace handler turns invalid UTF-8 into a replacement character, where dump would
// otherwise throw.
bool Market::save_catalog(const std::vector<Json>& items) const {
  return write_atomically(dir_ + "/catalog.json", Json{{"items", items}}.dump(2, ' ', false, Json::error_handler_t::replace));
}

// Like save_catalog, it leaves the member alone; install_locked also uses it to write the old list
// back after a failed move.
bool Market::save_installed(const std::vector<Json>& records) const {
  return write_atomically(dir_ + "/installed.json", Json{{"installed", records}}.dump(2, ' ', false, Json::error_handler_t::replace));
}

// Refuses a caller without the admin key before looking at anything else. All checks and the
// hashing run before the lock is taken, so mu_ covers only the change of the catalog and its
// files.
Response Market::publish(const Request& req) {
  if (auto refused = admin_refusal(req, admin_key_)) return *refused;
  if (dir_.empty()) return no_home();
  auto body = body_object(req);
  if (!body) return invalid("the body must be a JSON object with kind, name and artifact_files");
  const Json& b = *body;
  auto kind = text_member(b, "kind");
  if (!kind || !valid_kind(*kind)) return invalid("kind must be skill, mcp or plugin");
  auto name = text_member(b, "name");
  if (!name || !valid_skill_name(quor::text::trim(*name))) {
    return invalid("name (the slug) must be one folder name of letters, digits, \".\", \"_\" and \"-\", up to 64 characters");
  }
  // id and name are the same trimmed slug, so publishing a slug again finds the earlier item by
  // id.
  Json item{{"id", quor::text::trim(*name)}, {"kind", *kind}, {"name", quor::text::trim(*name)}};
  for (const char* key : {"display_name", "description", "version", "author"}) {
    auto value = text_member(b, key);
    std::size_t limit = std::string_view(key) == "description" ? MAX_TEXT_CHARS : MAX_FIELD_CHARS;
    // The limit applies to the text as sent, before trimming.
    if (!value || quor::text::code_points(*value) > limit) {
      return invalid(std::string(key) + " must be a text of at most " + std::to_string(limit) + " characters");
    }
    item[key] = quor::text::trim(*value);
  }
  // Compared after trimming, so a version of blanks alone is also stored as "0.1.0".
  if (item["version"] == "") item["version"] = DEFAULT_VERSION;
  Json tags = Json::array();
  const Json given_tags = b.value("tags", Json::array());
  if (!given_tags.is_array() || given_tags.size() > MAX_TAGS) return invalid("tags must be a list of at most 32 texts");
  for (const Json& t : given_tags) {
    if (!t.is_string() || quor::text::code_points(t.get<std::string>()) > MAX_FIELD_CHARS) return invalid("each tag must be a text of at most 200 characters");
    // Blank tags are dropped without an error, although they count towards the 32.
    if (std::string tag = quor::text::trim(t.get<std::string>()); !tag.empty()) tags.push_back(tag);
  }
  item["tags"] = tags;

  const Json files = b.value("artifact_files", Json());
  if (!files.is_object() || files.empty() || files.size() > MAX_FILES) {
    return invalid("artifact_files must be an object of 1 to 256 files, from file name to file text");
  }
  std::size_t total = 0;
  for (const auto& [file, text] : files.items()) {
    if (!valid_artifact_file_name(file)) {
      return invalid("the artifact file name " + quor::text::quoted_form(file) + " must be one plain name: no \"/\", \"\\\", \"..\" or NUL");
    }
    if (!text.is_string()) return invalid("the content of " + quor::text::quoted_form(file) + " must be a text");
    std::size_t size = text.get_ref<const std::string&>().size();
    // Counts the bare texts. The JSON that is stored, and reported as size_bytes, can be larger
    // because of names and escapes.
    if (size > MAX_FILE_BYTES || (total += size) > MAX_ARTIFACT_BYTES) {
      return tool_error(413, "ARTIFACT_TOO_LARGE", "an artifact file is limited to 4 MiB and the whole artifact to 8 MiB");
    }
  }
  if (*kind == "skill" && !files.contains("SKILL.md")) return invalid("a skill's artifact needs a SKILL.md file");
  if (*kind == "mcp") {
    const Json launch = b.value("mcp", Json());
    if (!launch.is_object()) return invalid("an MCP item needs mcp: its transport and command or URL");
    // Built with the same function install_locked uses, so a launch that config_refusal rejects is
    // turned away at publishing and not first at install.
    Json config = server_config(item["id"], item["name"], launch);
    if (auto refused = McpServers::config_refusal(config)) return *refused;
    // The item keeps the normalised transport and the known keys, not the launch as it was sent.
    Json kept{{"transport", config["transport"]}};
    for (const char* key : {"command", "args", "url"}) {
      if (config.contains(key)) kept[key] = config[key];
    }
    item["mcp"] = kept;
  }

  // The digest covers exactly this string. The same bytes must go to disk, because install hashes
  // the file again and compares.
  const std::string artifact = Json{{"files", files}}.dump();
  item["sha256"] = sha256_hex(artifact);
  item["size_bytes"] = artifact.size();
  item["download_url"] = "";
  item["published_at"] = iso_time(now_ms());

  std::lock_guard lock(mu_);
  // Changes go into a copy, so leaving early on a full catalog or a failed write needs no repair
  // of catalog_.
  std::vector<Json> next = catalog_;
  std::string replaced;
  if (auto same = by_id(next, item["id"]); same != next.end()) {
    replaced = same->value("sha256", "");
    *same = item;  // a new version of the same slug replaces the old one
  } else if (next.size() >= MAX_CATALOG_ITEMS) {
    return tool_error(507, "CATALOG_FULL", "the local catalog already holds 500 items");
  } else {
    next.push_back(item);
  }
  ::mkdir(dir_.c_str(), 0700);
  const std::string stored = artifact_path(dir_, item["sha256"]);
  // The artifact is written first; if that fails, the catalog on disk is not touched.
  if (!write_atomically(stored, artifact) || !save_catalog(next)) {
    if (replaced != item["sha256"]) ::unlink(stored.c_str());
    return not_stored();
  }
  if (is_sha256(replaced) && replaced != item["sha256"]) ::unlink(artifact_path(dir_, replaced).c_str());
  catalog_ = std::move(next);
  return json_answer(200, Json{{"ok", true}, {"item", item}});
}

Response Market::catalog(const Request&) {
  std::lock_guard lock(mu_);
  // The answer is built while the lock is held, so it cannot show a list that is half replaced.
  return json_answer(200, Json{{"items", catalog_}});
}

Response Market::installed(const Request&) {
  std::lock_guard lock(mu_);
  return json_answer(200, Json{{"installed", installed_}});
}

// Expects mu_ to be held, dir_ to be set and the plan's id, kind, name and file paths to be
// checked. The steps run from easy to hard to undo: stage the files, swap the server, save the
// record, move the folder. Returning early also clears the staging folder through its destructor.
Response Market::install_locked(const Plan& plan) {
  if (plan.kind == "skill" &&
      std::none_of(plan.files.begin(), plan.files.end(), [](const ArtifactFile& f) { return f.path == std::vector<std::string>{"SKILL.md"}; })) {
    return tool_error(422, "ARTIFACT_INVALID", "the skill's artifact holds no SKILL.md at its top");
  }
  auto previous = by_id(installed_, plan.id);
  for (const Json& r : installed_) {
    // Two ids of one kind with the same name would share a folder, and the second install would
    // overwrite the first. The same name under another kind lies in another folder and is allowed.
    if (r.value("id", "") != plan.id && r.value("kind", "") == plan.kind && r.value("name", "") == plan.name) {
      return tool_error(409, "EXTENSION_NAME_TAKEN", plan.name + " is already installed as " + r.value("id", ""));
    }
  }
  Staging staging(dir_);
  std::string why;
  if (!staging) return tool_error(500, "STORE_ERROR", "the staging folder for the install cannot be made");
  if (!staging.write(plan.files, why)) return tool_error(500, "STORE_ERROR", why);

  // A reinstall replaces the server it registered before; a failed registration puts that one back.
  Json old_server = previous != installed_.end() ? previous->value("server", Json()) : Json();
  Json server;
  if (plan.launch) server = server_config(plan.id, plan.name, *plan.launch);
  // Undoes the swap once the new server has been added: the new one goes first, because the old
  // one carries the same id.
  auto restore_server = [&] {
    if (!server.is_null()) mcp_.remove_id(plan.id);
    if (old_server.is_object()) mcp_.add_config(old_server);
  };
  // Removed before the new one is added, since both use the item's id. When an item changes from
  // mcp to another kind, this removal is all that happens.
  if (old_server.is_object()) mcp_.remove_id(old_server.value("id", ""));
  if (!server.is_null()) {
    Response added = mcp_.add_config(server);
    if (added.status != 200) {
      // The new server was not accepted, so there is only the old one to put back; restore_server
      // would also try to remove the new one.
      if (old_server.is_object()) mcp_.add_config(old_server);
      return added;
    }
  }

  // The full server entry is kept in the record: a later reinstall restores it from here if it
  // fails, and uninstall takes the id to unregister from it.
  Json record{{"id", plan.id},
              {"kind", plan.kind},
              {"version", plan.version},
              {"sha256", plan.sha256},
              {"installed_at", iso_time(now_ms())},
              {"name", plan.name},
              {"source", plan.source},
              {"server", server}};
  std::vector<Json> next = installed_;
  if (auto same = by_id(next, plan.id); same != next.end()) {
    *same = record;
  } else {
    next.push_back(record);
  }
  const std::string kind_folder = dir_ + "/" + kind_dir(plan.kind);
  ::mkdir(kind_folder.c_str(), 0700);
  // Saved before the folder moves, because a saved list is easily written back, whereas a replaced
  // folder is already being deleted.
  if (!save_installed(next)) {
    restore_server();
    return not_stored();
  }
  if (!replace_folder(staging.path(), kind_folder + "/" + plan.name)) {
    // installed_ still holds the old list at this point, so saving it takes back the record just
    // written.
    save_installed(installed_);
    restore_server();
    return tool_error(500, "STORE_ERROR", "the installed files could not be put in place; nothing was changed");
  }
  staging.placed();
  // The previous version's folder lies elsewhere only if the item changed its name or kind.
  if (previous != installed_.end() && (previous->value("name", "") != plan.name || previous->value("kind", "") != plan.kind)) {
    remove_folder(dir_ + "/" + kind_dir(previous->value("kind", "")) + "/" + previous->value("name", ""));
  }
  // Comes last because previous points into the old list, and the error paths above rely on
  // installed_ being unchanged.
  installed_ = std::move(next);
  return json_answer(200, Json{{"ok", true}, {"installed", record}});
}

// The lock is held from the catalog lookup to the end of the install, so a publish of the same
// item cannot replace the artifact in between.
Response Market::install(const Request& req) {
  if (dir_.empty()) return no_home();
  auto body = body_object(req);
  auto id = body ? text_member(*body, "id") : std::nullopt;
  if (!id || !valid_item_id(*id)) return invalid("the body must be a JSON object with the id of a catalog item");
  std::lock_guard lock(mu_);
  auto item = by_id(catalog_, *id);
  if (item == catalog_.end()) return tool_error(404, "CATALOG_ITEM_NOT_FOUND", "the local catalog has no item " + *id);
  const std::string sha256 = item->value("sha256", "");
  // A digest of the wrong form is never made into a path; it gives an empty text, which ends in
  // the same answer as a missing artifact.
  const std::string artifact = is_sha256(sha256) ? file_text(artifact_path(dir_, sha256)).value_or("") : "";
  // The stored artifact is the one that was published, or it is not installed.
  if (artifact.empty() || sha256_hex(artifact) != sha256) {
    return tool_error(409, "ARTIFACT_CHANGED", "the stored artifact of " + *id + " is missing or changed since it was published; publish it again");
  }
  Json stored = parse_json_text(artifact);
  Json files = stored.is_object() ? stored.value("files", Json()) : Json();
  if (!files.is_object()) return tool_error(409, "ARTIFACT_CHANGED", "the stored artifact of " + *id + " is damaged");
  Plan plan{*id, item->value("kind", ""), item->value("name", *id), item->value("version", ""), item->value("sha256", ""), "catalog", {}, std::nullopt};
  for (const auto& [file, text] : files.items()) {
    // Checked again on reading, because each name becomes a path below the install folder.
    if (!valid_artifact_file_name(file) || !text.is_string()) return tool_error(409, "ARTIFACT_CHANGED", "the stored artifact of " + *id + " is damaged");
    plan.files.push_back(ArtifactFile{{file}, text.get<std::string>()});
  }
  // An item without mcp gives an empty launch, which server_config turns into a stdio entry with
  // no command; add_config then decides on it.
  if (plan.kind == "mcp") plan.launch = item->value("mcp", Json::object());
  return install_locked(plan);
}

// Decodes, hashes and unpacks before taking the lock, so a large archive does not hold up other
// requests.
Response Market::install_remote(const Request& req) {
  if (dir_.empty()) return no_home();
  auto body = body_object(req);
  if (!body || !body->value("item", Json()).is_object() || !body->value("artifact_base64", Json()).is_string()) {
    return invalid("the body must be a JSON object with item and artifact_base64");
  }
  const Json& item = (*body)["item"];
  auto id = text_member(item, "id");
  auto kind = text_member(item, "kind");
  auto name = text_member(item, "name");
  auto version = text_member(item, "version");
  auto sha256 = text_member(item, "sha256");
  if (!id || !valid_item_id(*id)) return invalid("item.id must be a name of letters, digits, \".\", \"_\" and \"-\", up to 128 characters");
  if (!kind || !valid_kind(*kind)) return invalid("item.kind must be skill, mcp or plugin");
  if (!name || !version || !sha256) return invalid("item.name, item.version and item.sha256 must be texts");
  // An empty name falls back to the id, but the folder limit is tighter: an id of 100 characters
  // without a name passes valid_item_id and is refused here.
  std::string folder = name->empty() ? *id : *name;
  if (!valid_skill_name(folder)) return invalid("item.name must be one folder name of letters, digits, \".\", \"_\" and \"-\", up to 64 characters");
  // Accepts upper-case digits and surrounding blanks, because sha256_hex is compared as lower-case
  // text.
  std::string expected = quor::text::ascii_lower(quor::text::trim(*sha256));
  if (!is_sha256(expected)) return invalid("item.sha256 must be the artifact's SHA-256 in 64 hex digits");
  if (*kind == "mcp" && !item.value("mcp", Json()).is_object()) return invalid("an MCP item needs mcp: its transport and command or URL");

  auto bytes = base64_decode((*body)["artifact_base64"].get_ref<const std::string&>());
  if (!bytes) return invalid("artifact_base64 is not standard base64");
  if (bytes->size() > MAX_ARTIFACT_BYTES) return tool_error(413, "ARTIFACT_TOO_LARGE", "the artifact is larger than 8 MiB");
  // The page checked the digest and the signature; what arrived here is checked once more.
  if (sha256_hex(*bytes) != expected) {
    return tool_error(422, "CHECKSUM_MISMATCH", "the artifact's SHA-256 does not match item.sha256; nothing was installed");
  }
  Plan plan{*id, *kind, folder, *version, expected, "market", {}, std::nullopt};
  // Looks only at the first four bytes. The second signature is that of a ZIP without entries,
  // which unpack_zip then refuses with its own message instead of the one for unsupported content.
  if (bytes->rfind("PK\x03\x04", 0) == 0 || bytes->rfind("PK\x05\x06", 0) == 0) {
    std::string why;
    auto files = unpack_zip(*bytes, why);
    if (!files) return tool_error(422, "ARTIFACT_INVALID", why + "; nothing was installed");
    plan.files = std::move(*files);
  } else if (*kind == "skill" && quor::text::is_valid_utf8(*bytes)) {
    plan.files.push_back(ArtifactFile{{"SKILL.md"}, std::move(*bytes)});  // a skill may come as its SKILL.md alone
  } else {
    return tool_error(415, "ARTIFACT_UNSUPPORTED", "the artifact must be a ZIP archive, or a skill's SKILL.md text");
  }
  if (*kind == "mcp") plan.launch = item["mcp"];
  std::lock_guard lock(mu_);
  return install_locked(plan);
}

// The id needs no more than to be non-empty, since it is only compared with the records; the
// folder to remove is named by the record, not by the request.
Response Market::uninstall(const Request& req) {
  if (dir_.empty()) return no_home();
  auto body = body_object(req);
  auto id = body ? text_member(*body, "id") : std::nullopt;
  if (!id || id->empty()) return invalid("the body must be a JSON object with the id of an installed extension");
  std::lock_guard lock(mu_);
  auto record = by_id(installed_, *id);
  if (record == installed_.end()) return tool_error(404, "EXTENSION_NOT_INSTALLED", *id + " is not installed");
  std::vector<Json> next = installed_;
  // record points into installed_, so its position is carried over to the copy as an offset.
  next.erase(next.begin() + (record - installed_.begin()));
  // Saved before anything is removed, so a failed write leaves the server and the files as they
  // were.
  if (!save_installed(next)) return not_stored();
  const Json server = record->value("server", Json());
  if (server.is_object()) mcp_.remove_id(server.value("id", ""));  // already deleted by hand: nothing to do
  remove_folder(dir_ + "/" + kind_dir(record->value("kind", "")) + "/" + record->value("name", ""));
  installed_ = std::move(next);
  return json_answer(200, Json{{"ok", true}, {"id", *id}});
}

// No remote market is checked here, so there is never an offer; the switch is the one the settings keep.
Response Market::offers(const Request&) {
  return json_answer(200, Json{{"offers", Json::array()}, {"autoUpdate", telemetry_.auto_update()}, {"lastCheckAt", nullptr}, {"lastError", nullptr}});
}

Response Market::answer_offer(const Request& req) {
  // at(0) throws if the route captured no parameter, so this handler needs a route with one.
  return tool_error(404, "OFFER_NOT_FOUND", "there is no install offer " + req.params.at(0));
}

}  // namespace quord
