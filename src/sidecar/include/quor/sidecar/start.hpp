#pragma once
// The daemon start of the setup hook: decides whether the bundled daemon runs at all, finds it, fixes its
// folders, port, token and instance id, and starts the supervisor thread. It never fails the hook: what
// goes wrong is written on standard error and published as Failed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quor/sidecar/loopback.hpp"
#include "quor/sidecar/policy.hpp"
#include "quor/sidecar/state.hpp"
#include "quor/sidecar/token.hpp"

namespace shell {
class PathResolver;
}

namespace quor::sidecar {

inline constexpr std::uint16_t PREFERRED_SIDECAR_PORT = 8789;

// A folder from the path service, or the service's error text.
struct FolderLookup {
  std::optional<std::filesystem::path> path;
  std::string error;
};

// What the start reads of the process; the resolver overload fills it, tests give their own.
struct SidecarStartInputs {
  std::filesystem::path exe_dir;
  std::filesystem::path cwd;
  FolderLookup app_data_dir;
  FolderLookup app_log_dir;
  std::uint16_t preferred_port = PREFERRED_SIDECAR_PORT;
  SidecarPolicy policy;
  std::function<std::optional<std::string>()> mint_token = mint_sidecar_token;
};

SidecarStartInputs sidecar_start_inputs(const shell::PathResolver& paths);

void start_sidecar(SidecarState& state, const shell::PathResolver& paths);
void start_sidecar(SidecarState& state, const SidecarStartInputs& inputs);

// Starts the daemon and its supervisor again after stop-all, for a restart of the application that
// could not start the new process.
void resume_sidecar(SidecarState& state, const shell::PathResolver& paths);

// Home for the daemon when the data folder is unknown: $XDG_RUNTIME_DIR/quorbench when that is a private
// folder of ours, else a fresh folder made by mkdtemp in the temporary folder. Never a shared, guessable path.
SysResult<std::filesystem::path> private_fallback_home();

}  // namespace quor::sidecar
