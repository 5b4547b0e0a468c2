#pragma once
// The shell's plug-ins. Each is registered by the application with Builder::plugin.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell {

class Autostart;

namespace plugins {

// One running instance per user: the first process owns a name on the session bus derived from the
// application identifier; a later one hands it its arguments and working directory and exits 0.
using SecondInstanceCallback = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback on_second_instance);

// The bus name a given identifier owns ("dev.example.app" -> "dev.example.app.SingleInstance").
std::string single_instance_bus_name(const std::string& identifier);

// "plugin:process|restart" (and exit, which the permission tables may refuse).
std::unique_ptr<Plugin> process();

// Launch at login through an XDG autostart entry named for the application (the running program and
// `extra_args`). Its facility is reached with autostart_of().
std::unique_ptr<Plugin> autostart(std::vector<std::string> extra_args = {});
Autostart* autostart_of(App& app);

// Desktop notifications over the session bus; "plugin:notification|is_permission_granted" answers true,
// since desktop notifications need no permission.
std::unique_ptr<Plugin> notification();

// A plug-in with a name and no commands of its own yet; its grants refuse with a clear text.
std::unique_ptr<Plugin> named(std::string name);

}  // namespace plugins
}  // namespace shell
