#pragma once
// The content of version `v` of session `k`, shared by the crash driver and the test that checks what
// survived: a torn or mixed file cannot match any version.

#include <cstdint>
#include <string>

namespace quor::session_store::crash {

inline std::string session_id(int k) { return "s" + std::to_string(k); }

inline std::string transcript_for(int k, std::uint32_t v) {
  std::size_t len = 1000 + (static_cast<std::size_t>(v) * 7919u + static_cast<std::size_t>(k) * 31u) % 120000u;
  std::string pad(len, 'a');
  for (std::size_t i = 0; i < len; ++i) pad[i] = static_cast<char>('a' + (i + v) % 26);
  return R"({"session":")" + session_id(k) + R"(","version":)" + std::to_string(v) + R"(,"pad":")" + pad + "\"}";
}

inline std::string meta_for(int k, std::uint32_t v) {
  return R"({"id":")" + session_id(k) + R"(","messageCount":)" + std::to_string(v) + R"(,"title":"version )" +
         std::to_string(v) + R"(","updatedAt":)" + std::to_string(1700000000000ull + v) + "}";
}

}  // namespace quor::session_store::crash
