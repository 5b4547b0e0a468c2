#pragma once
// The elevated install of a verified .deb or .rpm: the plan (which manager, which vector, the line
// shown to the user) and the run through pkexec with its outcome sorted into codes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/updates/env.hpp"
#include "quor/updates/runtime_state.hpp"

namespace quor::updates {

struct PackageInstallPlan {
  bool ok = false;
  std::string code;
  std::string program = "pkexec";
  std::vector<std::string> args;  // manager's absolute path, its arguments, the canonical package path
  std::string command;            // display only: never run through a shell
  std::string manager;
  std::optional<std::string> detail;
  std::optional<std::filesystem::path> pkexec_path;  // the trusted pkexec that is executed

  // {"ok","code","program","args","command","manager","detail"}
  Json to_json() const;
};

// Synchronous (GUI thread): file-system checks, PATH look-ups and a re-hash of the package.
PackageInstallPlan plan_local_package_install(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view format,
                                              std::string_view path);

// {"ok","code","program","argv","exitCode","stdoutTail","stderrTail","detail"}. Blocking without a
// time limit (the polkit prompt stays open as long as the user leaves it): run it on the blocking pool.
Json install_local_package(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view format, std::string_view path);

// The reply when the blocking job that runs the install could not be scheduled or ended abnormally.
// The plan's answer when its blocking task itself failed (URLs redacted).
PackageInstallPlan plan_task_failed(std::string_view error);
Json install_task_failed(const PackageInstallPlan& plan, std::string_view error);

struct PkexecOutcome {
  std::optional<std::string> start_error;  // the program did not start, or waiting for it failed
  std::optional<int> exit_status;          // none: ended by a signal
  std::string stdout_tail;
  std::string stderr_tail;
};

// The classification of a finished pkexec run into the reply (argv is the plan's args).
Json classify_pkexec_outcome(const PackageInstallPlan& plan, const PkexecOutcome& outcome);

}  // namespace quor::updates
