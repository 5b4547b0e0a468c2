#pragma once
// Links that leave the application: handed to the desktop (xdg-open, else GIO's default handler for the
// address), never opened inside a window.

#include <chrono>
#include <functional>
#include <string>

namespace shell {

// Only web and mail addresses are handed over: the desktop's opener would also run files and other schemes.
bool is_external_link(const std::string& uri);

// Opens `uri` in the desktop's browser or mail program. `done` is called once on the GUI thread's main
// context: with an empty text when the link was handed over, else with why it could not be. An opener still
// running after `verdict` is taken as having handed the link over (xdg-open may wait for the browser it
// started); one that ended with a failure before that lets GIO try. Call from the GUI thread.
void open_external_link(const std::string& uri, std::function<void(const std::string& failure)> done,
                        std::chrono::milliseconds verdict = std::chrono::seconds(3));

}  // namespace shell
