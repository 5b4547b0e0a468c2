#pragma once
// Process start-up, the setup hook, second launch and the exit path.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace quor::lib {

// The page's event for a link the desktop could not open; its payload is {"url": the address}.
inline constexpr const char* LINK_NOT_OPENED_EVENT = "quor://link-not-opened";

using AssetsFn = std::shared_ptr<const shell::AssetSource> (*)();

// Everything between main and the running event loop, serving the given asset table. Returns the exit status.
int run(AssetsFn assets);

// The application's builder with its managed states, plug-ins and hooks in their order.
shell::Builder assemble();

// The compiled-in context, built on a thread of its own with an 8 MiB stack.
shell::Context build_context_on_thread(AssetsFn assets);

shell::Status setup_app(shell::App& app);
void on_second_instance(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);
void show_main_window(shell::App& app);
void on_run_event(shell::App& app, const shell::RunEvent& event);

// $APPIMAGE as it was when the process started (the environment record), when it named anything.
const std::optional<std::string>& startup_appimage();

// Stops the bundled daemon and its supervisor; returns when both are gone (nothing to do when never started).
void stop_daemon(shell::App& app);

}  // namespace quor::lib
