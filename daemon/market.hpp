#pragma once
// Extensions as this daemon keeps them, all under "<home>/market": the local catalog the administrator
// publishes into ("catalog.json", one artifact file per item in "catalog/"), and what is installed from it
// or from the public market ("installed.json"): a skill's files in "skills/<name>" (which /skills lists
// with source "market"), a plugin's in "plugins/<name>", an MCP item's in "mcp/<name>" with its launch
// registered in the MCP registry. Every install is unpacked into a fresh staging folder and renamed into
// place, so a refused or broken artifact leaves nothing behind. This stand-in checks no remote market, so
// it never has install offers of its own.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "mcp.hpp"
#include "service.hpp"
#include "telemetry.hpp"

namespace quord {

// A file name of a published artifact: one plain name, never a path ("/", "\", NUL, "." and ".." refused).
bool valid_artifact_file_name(std::string_view name);

// The components of an archive entry's name below the install folder ("." and empty parts dropped), or
// nothing when the name could lead elsewhere: absolute, "..", a backslash, NUL, an overlong part.
std::optional<std::vector<std::string>> archive_entry_path(std::string_view name);

// One file of an artifact: its path below the install folder and its bytes.
struct ArtifactFile {
  std::vector<std::string> path;
  std::string bytes;
};

// The files of a ZIP archive, or nothing with `why` when an entry is a link, leads outside, is encrypted,
// or the archive breaks the count and size caps. When every file lies in one top folder, it is dropped.
std::optional<std::vector<ArtifactFile>> unpack_zip(const std::string& bytes, std::string& why);

class Market {
 public:
  // Without a home nothing can be stored, and every call says so.
  Market(const std::string& home, std::string admin_key, McpServers& mcp, Telemetry& telemetry);

  Response publish(const Request& req);         // POST /admin/publish (X-Admin-Key)
  Response catalog(const Request& req);         // GET /market/catalog
  Response installed(const Request& req);       // GET /market/installed
  Response install(const Request& req);         // POST /market/install {id}
  Response install_remote(const Request& req);  // POST /market/install-remote {item, artifact_base64}
  Response uninstall(const Request& req);       // POST /market/uninstall {id}
  Response offers(const Request& req);          // GET /market/offers
  Response answer_offer(const Request& req);    // POST /market/offers/{id}

  static constexpr std::size_t MAX_ARTIFACT_BYTES = 8 * 1024 * 1024;  // what the page downloads at most
  static constexpr std::size_t MAX_FILES = 256;
  static constexpr std::size_t MAX_ARCHIVE_ENTRIES = 1024;
  static constexpr std::size_t MAX_FILE_BYTES = 4 * 1024 * 1024;
  static constexpr std::size_t MAX_UNPACKED_BYTES = 32 * 1024 * 1024;
  static constexpr std::size_t MAX_PATH_DEPTH = 16;
  static constexpr std::size_t MAX_CATALOG_ITEMS = 500;
  static constexpr std::size_t MAX_ID_CHARS = 128;

 private:
  struct Plan;
  Response install_locked(const Plan& plan);
  bool save_catalog(const std::vector<Json>& items) const;
  bool save_installed(const std::vector<Json>& records) const;

  std::string dir_;  // "<home>/market", or empty
  std::string admin_key_;
  McpServers& mcp_;
  Telemetry& telemetry_;
  std::mutex mu_;
  std::vector<Json> catalog_;    // catalog items, in publishing order
  std::vector<Json> installed_;  // install records, in installing order
};

}  // namespace quord
