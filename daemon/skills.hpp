#pragma once
// The installed skills, read from disk at every request: "<workspace>/.quorbench/skills/<name>/SKILL.md"
// (source "project"), "~/.quorbench/skills/<name>/SKILL.md" (source "user") and the market's installs in
// "<daemon home>/market/skills/<name>/SKILL.md" (source "market"). A project skill hides a personal one of
// the same name, and both hide a market one. Each file is reached through the same beneath-the-folder
// lookups as the file tools, so a link or a name cannot lead elsewhere. Nothing here writes.

#include <string>
#include <vector>

#include "http.hpp"
#include "service.hpp"

namespace quord {

// A skill's folder name: one plain path segment of up to 64 characters.
bool valid_skill_name(const std::string& name);

// Where the market installs skills, below the daemon home.
inline const std::vector<std::string> MARKET_SKILLS_DIR = {"market", "skills"};

class Skills {
 public:
  Skills(std::string home_folder, std::string workspace, std::string daemon_home)
      : home_folder_(std::move(home_folder)), workspace_(std::move(workspace)), daemon_home_(std::move(daemon_home)) {}

  Response list(const Request& req);  // GET /skills, POST /skills/reload
  Response read(const Request& req);  // GET /skills/{name}

  static constexpr std::size_t MAX_SKILL_BYTES = 256 * 1024;
  static constexpr std::size_t MAX_SKILLS_PER_FOLDER = 500;

 private:
  std::string home_folder_;  // the user's home ($HOME), or empty
  std::string workspace_;    // the daemon's own workspace, used when a request names none
  std::string daemon_home_;  // the daemon's home, holding the market's installs, or empty
};

}  // namespace quord
