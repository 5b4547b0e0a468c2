#pragma once
// POST /open-external: a link from the desktop window opened in the desktop's browser or mail program.
// Only http, https and mailto addresses; the opener (xdg-open, else `gio open`) gets the address as one
// argument, with no shell between. QUOR_TEST_OPENER names another opener program for the daemon's tests.

#include <optional>
#include <string>
#include <string_view>

#include "http.hpp"

namespace quord {

// The address when it may be opened: an http(s) URL with a host, or a mailto address.
std::optional<std::string> openable_link(std::string_view text);

Response open_external(const Request& req);

}  // namespace quord
