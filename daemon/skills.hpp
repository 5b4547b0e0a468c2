#pragma once
// The installed skills, read from disk at every request: "<workspace>/.quorbench/skills/<name>/SKILL.md"
// (source "project") and "~/.quorbench/skills/<name>/SKILL.md" (source "user"). A project skill hides a
// personal one of the same name. Each file is reached through the same beneath-the-folder lookups as the
// file tools, so a link or a name cannot lead elsewhere. Nothing here writes.

#include <string>

#include "http.hpp"
#include "service.hpp"

namespace quord {

class Skills {
 public:
  Skills(std::string home_folder, std::string workspace)
      : home_folder_(std::move(home_folder)), workspace_(std::move(workspace)) {}

  Response list(const Request& req);  // GET /skills, POST /skills/reload
  Response read(const Request& req);  // GET /skills/{name}

  static constexpr std::size_t MAX_SKILL_BYTES = 256 * 1024;
  static constexpr std::size_t MAX_SKILLS_PER_FOLDER = 500;

 private:
  std::string home_folder_;  // the user's home ($HOME), or empty
  std::string workspace_;    // the daemon's own workspace, used when a request names none
};

}  // namespace quord
