#pragma once
// fetch_update_manifest: one GET of the update manifest from an allowed host; the page parses it.

#include <string_view>

#include "quor/command_error.hpp"
#include "quor/updates/env.hpp"

namespace quor::updates {

// {"ok","code","status","body","detail"}; failures are answers with ok false, never rejections.
// Blocking: run it on the blocking pool.
Json fetch_update_manifest(const UpdateEnv& env, std::string_view url);

// The reply when the blocking task itself failed (`error`: what escaped it, URLs redacted).
Json manifest_task_failed(std::string_view error);

}  // namespace quor::updates
