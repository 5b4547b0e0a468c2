/*
 * Answers two questions about the host: which package family its distribution belongs to, and
 * where a named program lies on PATH. The first parses an os-release file and compares ID and
 * ID_LIKE with known names. The second walks PATH in order and returns the first regular file
 * whose resolved location passes the ownership check or the caller's folder list.
 */
#include "quor/updates/probes.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quor/text.hpp"
#include "quor/updates/text_forms.hpp"

namespace quor::updates {

namespace fs = std::filesystem;

namespace {

// Removes whole runs of q from both ends, not one matched pair. A value made up only of q becomes
// empty, because the second loop stops where the first ended.
std::string strip_quotes(std::string v, char q) {
  std::size_t b = 0, e = v.size();
  while (b < e && v[b] == q) ++b;
  while (e > b && v[e - 1] == q) --e;
  return v.substr(b, e - b);
}

bool one_of(const std::string& v, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (v == n) return true;
  }
  return false;
}

// The owner must be root and neither group nor others may write: a root file with mode 0755
// passes, one with 0775 does not.
bool safe_owner(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// With a list, the parent folder must equal the canonical form of an entry, and owner and mode are
// not consulted; an empty list therefore accepts nothing. Without a list, both the file and its
// folder must pass safe_owner.
bool is_trusted(const fs::path& canonical, const std::optional<std::vector<fs::path>>& trusted_dirs) {
  const fs::path folder = canonical.parent_path();
  if (trusted_dirs) {
    for (const auto& d : *trusted_dirs) {
      std::error_code ec;
      fs::path c = fs::canonical(d, ec);
      if (!ec && c == folder) return true;
    }
    return false;
  }
  struct stat file {}, dir {};
  return ::stat(canonical.c_str(), &file) == 0 && ::stat(folder.c_str(), &dir) == 0 && safe_owner(file) && safe_owner(dir);
}

}  // namespace

// Keys compare without regard to case, and the first non-empty value wins, so an empty assignment
// does not hide a later one.
std::optional<std::string> parse_os_release_value(std::string_view text, std::string_view key) {
  const std::string wanted = ascii_lower(key);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moving to size + 1 after the last line ends the loop, while a final line without a newline
    // is still read.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    std::string line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (ascii_lower(text::trim(line.substr(0, eq))) != wanted) continue;
    // Double quotes go first, then single ones, so "'x'" gives x while '"x"' keeps its double
    // quotes.
    std::string value = text::trim(strip_quotes(strip_quotes(text::trim(line.substr(eq + 1)), '"'), '\''));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

Json host_package_family(const fs::path& os_release) {
  std::string text;
  {
    std::ifstream in(os_release, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    // Text that is not UTF-8 is dropped as a whole, which gives the same reply as an unreadable
    // file: family "unknown" and an empty distro.
    if (!text::is_valid_utf8(text)) text.clear();
  }
  std::string distro = parse_os_release_value(text, "PRETTY_NAME").value_or(parse_os_release_value(text, "ID").value_or(""));
  std::string id = ascii_lower(parse_os_release_value(text, "ID").value_or(""));
  std::vector<std::string> like;
  {
    std::istringstream words(ascii_lower(parse_os_release_value(text, "ID_LIKE").value_or("")));
    for (std::string w; words >> w;) like.push_back(w);
  }
  auto like_any = [&](std::initializer_list<const char*> names) {
    for (const auto& w : like) {
      if (one_of(w, names)) return true;
    }
    return false;
  };
  std::string family = "unknown";
  // The Debian test runs first, so a system whose ID_LIKE names both families is reported as
  // debian.
  if (one_of(id, {"debian", "ubuntu", "linuxmint", "pop", "elementary"}) || like_any({"debian"})) {
    family = "debian";
  } else if (one_of(id, {"fedora", "rhel", "centos", "rocky", "almalinux", "sles"}) || id.rfind("opensuse", 0) == 0 ||
             like_any({"fedora", "rhel", "centos", "suse", "sles"})) {
    family = "rpm";
  }
  Json r = Json::object();
  r["family"] = family;
  r["distro"] = distro;
  r["appimage"] = std::getenv("APPIMAGE") != nullptr;
  r["arch"] = std::string(kBuildArch);
  return r;
}

std::optional<fs::path> find_on_path(const std::string& name, const std::optional<std::vector<fs::path>>& trusted_dirs) {
  const char* path = std::getenv("PATH");
  // A name with a slash could lead out of the PATH folder it is joined to, so it is refused.
  if (path == nullptr || *path == '\0' || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string_view entries(path);
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    std::string_view entry = entries.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? entries.size() + 1 : end + 1;
    // By Unix convention an empty PATH entry means the current folder; it is skipped here.
    if (entry.empty()) continue;
    fs::path candidate = fs::path(std::string(entry)) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code ec;
    // Links are resolved before the check, so the file behind a link and that file's folder are
    // judged, and the caller gets the resolved path.
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec || !canonical.is_absolute()) continue;
    // A rejected candidate does not end the search; later PATH entries still get their turn.
    if (!is_trusted(canonical, trusted_dirs)) continue;
    return canonical;
  }
  return std::nullopt;
}

}  // namespace quor::updates
