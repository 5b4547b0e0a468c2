#pragma once
// GET /tools/platform: the facts about this machine that a local run tells its model, as one Markdown block
// under a fixed heading.

#include <string>

#include "http.hpp"

namespace quord {

inline constexpr const char* PLATFORM_HEADING = "## Платформа и инструменты (определено на этом хосте)";

std::string platform_block(const std::string& workspace);
Response platform_facts(const Request& req, const std::string& workspace);

}  // namespace quord
