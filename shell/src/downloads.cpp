/*
 * Turns the name a server or page suggests for a download into a harmless file name and claims a
 * free path for it on disk. The claim is an empty file created in one step with its name check, so
 * two downloads cannot get the same path. The caller then owns that file and has to fill it or
 * remove it.
 */
#include "shell/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell {

namespace {

// In bytes, not characters. The longest numbered suffix, " (999)", adds 6 bytes, which makes 206
// and stays below the 255 that common file systems allow.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxAttempts = 1000;

// Cuts at a UTF-8 character boundary.
std::string cut_utf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped; while it is a continuation byte the cut would split a
  // character, so it moves back.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  std::string_view last = suggested;
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string name;
  for (char c : last) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    name += c;
  }
  // No hidden files and no "." or "..": leading dots and blanks go, trailing blanks too.
  std::size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty()) return "download";
  if (name.size() > kMaxNameBytes) {
    auto dot = name.rfind('.');
    // Up to 16 bytes from the last dot count as an extension and survive the cut: a 250-byte name
    // ending in ".pdf" keeps 196 bytes of stem plus 4.
    std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    name = cut_utf8(name.substr(0, name.size() - ext.size()), kMaxNameBytes - ext.size()) + ext;
  }
  return name;
}

Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder, std::string_view name) {
  std::string safe = safe_download_name(name);
  auto dot = safe.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? safe : safe.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : safe.substr(dot);
  for (int n = 0; n < kMaxAttempts; ++n) {
    // "a.tar.gz" is tried as it is, then as "a.tar (1).gz": the number goes before the last dot so
    // that the file type stays.
    std::filesystem::path candidate = folder / (n == 0 ? safe : stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL makes the kernel refuse an existing name, a symbolic link included, so no separate
    // existence check can go stale.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another number; a missing folder or a full disk would fail the
    // same way each time.
    if (errno != EEXIST) return Error{"could not create " + candidate.string() + ": " + std::strerror(errno)};
  }
  return Error{"no free name for " + safe + " in " + folder.string()};
}

}  // namespace shell
