#pragma once
// A private scratch folder per test, a home and a workspace inside one, a few file helpers, and the short
// names the store's test files share.

#include <dirent.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quor/command_error.hpp"
#include "quor/session_store/store_roots.hpp"

namespace quor::session_store::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/quor-store-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // The canonical form, so paths compare with what the store resolves.
    path_ = std::filesystem::canonical(path_).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A home folder and a workspace folder side by side in one scratch folder, both made, and the roots of that home.
struct StoreDirs {
  ScratchDir base;
  std::string home = base / "home";
  std::string ws = base / "ws";
  StoreRoots roots{home, {}};
  StoreDirs() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(ws);
  }
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Every file below `dir` whose name ends in ".tmp".
inline std::vector<std::string> temp_files_below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace quor::session_store::testing

namespace ss = quor::session_store;
using quor::Json;
using ss::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
