#pragma once
// The argument and environment lists exec and posix_spawn take, made from strings the caller owns.

#include <string>
#include <vector>

namespace quor {

// Pointers into `items`, then a null; valid while `items` lives unchanged.
inline std::vector<char*> exec_pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace quor
