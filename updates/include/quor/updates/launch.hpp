#pragma once
// launch_downloaded_installer: hand a verified package to the desktop's opener and end the app.

#include <string_view>

#include "quor/command_error.hpp"
#include "quor/updates/env.hpp"
#include "quor/updates/runtime_state.hpp"

namespace quor::updates {

// The reply when the blocking task itself failed (URLs redacted).
Json launch_task_failed(std::string_view error);

// {"ok","code","detail"}. Blocking (it may hash the package): on the blocking pool. The opener is started first; only once it runs is the
// daemon stopped (env.stop_daemon) and the exit with status 0 requested (env.request_exit), so a
// failed start leaves the application as it was.
Json launch_downloaded_installer(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view path);

}  // namespace quor::updates
