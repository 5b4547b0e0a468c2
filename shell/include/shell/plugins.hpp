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

// Decides whether the page may reach `origin` ("scheme://host[:port]") beyond the command's scope; called on
// the GUI thread, answers once through `decide`. `label` is the page's name for the service: shown, not trusted.
using OriginConsent = std::function<void(App&, const std::string& window_label, const std::string& origin,
                                         const std::string& label, std::function<void(bool)> decide)>;

// The texts of the consent dialog; "{origin}" and "{label}" are replaced in `message` and `detail`.
struct OriginConsentTexts {
  std::string title, message, detail, accept, cancel;
};

// A consent that asks the user in a message dialog modal to the asking window (refuses without a display).
OriginConsent dialog_origin_consent(OriginConsentTexts texts);

// Where the origins the user allowed are kept between runs. `load` runs once while the plug-in starts,
// `save` with the whole list after each change (GUI thread). When a page emits `forget_event` with
// {"url": address}, the answer about that address's origin is forgotten, so the next fetch asks again.
struct RememberedOrigins {
  std::function<std::vector<std::string>(App&)> load;
  std::function<void(App&, const std::vector<std::string>& origins)> save;
  std::string forget_event;
};

// "plugin:http|fetch", fetch_send, fetch_read_body, fetch_cancel, fetch_cancel_body: HTTP requests on the
// page's behalf, only to the addresses of the command's scope (checked again on every redirect).
// A fetch to an address outside the scope is held while `consent` is asked about its origin (once per
// origin; https, or plain http to this machine only; never with credentials in the address, never what the
// scope denies); the fetch's optional `consentLabel` names the service. An allowed origin stays allowed
// for the process's life and, with `remembered`, across runs; a refusal lasts for the process only.
std::unique_ptr<Plugin> http(OriginConsent consent = nullptr, RememberedOrigins remembered = {});

// "plugin:dialog|open" and "plugin:dialog|save": the toolkit's file chooser, modal to the calling window.
std::unique_ptr<Plugin> dialog();

// "plugin:secret-store|read", write and delete: named text entries in the user's keyring (the Secret
// Service), under a schema named for the application's identifier. Only `allowed_names` may be used.
std::unique_ptr<Plugin> secret_store(std::vector<std::string> allowed_names);

// A plug-in with a name and no commands of its own yet; its grants refuse with a clear text.
std::unique_ptr<Plugin> named(std::string name);

}  // namespace plugins
}  // namespace shell
