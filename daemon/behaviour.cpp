/*
 * Turns a comma-separated list of words into a Behaviour. Each item is split at its first '=' into
 * key and value, and the key picks the field to set. The first item that does not fit ends the
 * parse with an error text and no struct, so a caller never gets a half-read list.
 */
#include "behaviour.hpp"

#include <charconv>
#include <string_view>

namespace quord {
namespace {

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12ms" stops short of the end, "" gives an error code, and
  // "-1" parses but is refused as negative.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Behaviour> parse_behaviour(const std::string& list, std::string& error) {
  Behaviour b;
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // After the last item there is no comma, so the rest becomes empty and the loop ends; in
    // "a,,b" the middle item is empty and is skipped.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    bool has_value = eq != std::string_view::npos;
    auto need_number = [&](std::optional<int>& slot) {
      slot = number(value);
      return slot.has_value();
    };
    bool ok = true;
    if (key == "never-listen") b.never_listen = true;
    else if (key == "exit-now") {
      // A bare exit-now means status 3, while "exit-now=" has a value, an empty one, and is
      // refused by number.
      b.exit_now = has_value ? number(value) : std::optional<int>(3);
      ok = b.exit_now.has_value();
    }
    else if (key == "die-after") ok = need_number(b.die_after_ms);
    else if (key == "slow-start") {
      auto v = number(value);
      ok = v.has_value();
      b.slow_start_ms = v.value_or(0);
    } else if (key == "instance-id") b.instance_id = std::string(value);
    else if (key == "no-instance-id") b.no_instance_id = true;
    else if (key == "health-status") {
      auto v = number(value);
      ok = v.has_value();
      b.health_status = v.value_or(200);
    } else if (key == "health-body") {
      b.health_body = std::string(value);
      // The empty body is only the default: health-body without a value is refused here.
      ok = value == "garbage" || value == "oversized" || value == "no-session-append" || value == "lf-headers" ||
           value == "trailing";
    } else if (key == "silent") b.silent = true;
    else if (key == "silent-after") ok = need_number(b.silent_after_ms);
    else if (key == "silent-for") ok = need_number(b.silent_for_ms);
    else if (key == "ignore-sigterm") b.ignore_sigterm = true;
    else if (key == "grandchild") b.grandchild = true;
    else if (key == "shutdown-status") ok = need_number(b.shutdown_status);
    else if (key == "shutdown-linger") b.shutdown_linger = true;
    else if (key == "ignore-stdin") b.ignore_stdin = true;
    else if (key == "print-env") b.print_env = true;
    else if (key == "only-first") ok = need_number(b.only_first);
    else ok = false;
    if (!ok) {
      error = "unknown test behaviour \"" + std::string(item) + "\"";
      return std::nullopt;
    }
  }
  return b;
}

}  // namespace quord
