/*
 * Reads environment values and process folders, turning unusable ones into nothing or "." instead
 * of an error. It also holds lock_poisoned, which with_lock calls to end the program when a locked
 * section throws.
 */
#include "quor/sidecar/env.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "quor/sidecar/lock.hpp"
#include "shell/app.hpp"
#include "quor/text.hpp"

namespace quor::sidecar {

void lock_poisoned(const char* name, const char* what) {
  std::fprintf(stderr, "[quor] %s poisoned: %s\n", name, what);
  std::fflush(stderr);
  std::abort();
}

std::optional<std::string> env_var(const char* name) {
  auto raw = text::env_text(name);
  if (!raw) return std::nullopt;
  std::string v = text::trim(*raw);
  if (v.empty()) return std::nullopt;
  return v;
}

bool env_flag_enabled(std::string_view value) {
  // Invalid UTF-8 skips the trimming and then matches none of the accepted words, so it reads as
  // off.
  std::string v = text::is_valid_utf8(value) ? text::trim(value) : std::string(value);
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : p;
}

std::filesystem::path executable_dir_or_dot() {
  auto exe = shell::own_executable();
  if (!exe) return ".";
  std::filesystem::path path(exe.value());
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace quor::sidecar
