#include <gtest/gtest.h>

#include "quor/updates/download.hpp"
#include "quor/updates/runtime_state.hpp"
#include "quor/updates/url_rules.hpp"
#include "support.hpp"

namespace quor::updates {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// A cache with one package downloaded and verified the way fetch_update_package records it.
class VerifiedRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    env.app_cache_dir = home.path() / "cache";
    WrittenPackage w = write_package_file(updates_cache_dir(env), "pkg.deb", content);
    ASSERT_TRUE(w.ok) << w.error;
    w.identity.sha256 = sha256_hex(content);
    record_verified_package(state, w.path, w.identity);
    package = w.path;
  }
  ResolvedPackage resolve(const std::string& p) { return resolve_verified_package(&state, env, p); }

  TempDir home;
  UpdateEnv env;
  UpdateRuntimeState state;
  std::string content = "a verified package";
  fs::path package;
};

TEST_F(VerifiedRegistry, AdmitsOnlyTheRecordedFile) {
  const fs::path dir = package.parent_path();
  fs::create_symlink(package, dir / "link.deb");
  fs::create_directories(dir / "sub");
  fs::copy_file(package, dir / "sub" / "pkg.deb");
  test::write_file(dir / "stranger.deb", "never downloaded");
  test::write_file(home / "outside.deb", "elsewhere");
  fs::create_directory_symlink(dir, home / "via-link");

  struct Case {
    std::string path, code, detail;
  };
  const std::string d = dir.string();
  const Case cases[] = {
      {"", "file-missing", "\"\" is not an absolute path to an existing file"},
      {"pkg.deb", "file-missing", "\"pkg.deb\" is not an absolute path to an existing file"},
      {d + "/gone.deb", "file-missing", "\"" + d + "/gone.deb\" is not an existing file"},
      {d + "/link.deb", "untrusted-path", "\"" + d + "/link.deb\" must be a regular file, not a symlink or directory"},
      {d + "/sub", "untrusted-path", "\"" + d + "/sub\" must be a regular file, not a symlink or directory"},
      {d + "/sub/pkg.deb", "untrusted-path",
       "\"" + d + "/sub/pkg.deb\" (resolved to " + d + "/sub/pkg.deb) is outside the verified updates cache " + d},
      {(home / "outside.deb").string(), "untrusted-path",
       "\"" + (home / "outside.deb").string() + "\" (resolved to " + (home / "outside.deb").string() +
           ") is outside the verified updates cache " + d},
      {d + "/stranger.deb", "unverified-package", d + "/stranger.deb was not downloaded and SHA-256 verified in the current session"},
      {d + "/sub/../pkg.deb", "", ""},
      {(home / "via-link" / "pkg.deb").string(), "", ""},
  };
  for (const auto& c : cases) {
    ResolvedPackage r = resolve(c.path);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok) << c.path << ": " << r.detail;
      EXPECT_EQ(r.path, package) << "the canonical path, not the one passed in";
    } else {
      EXPECT_FALSE(r.ok) << c.path;
      EXPECT_EQ(r.code, c.code) << c.path;
      EXPECT_EQ(r.detail, c.detail) << c.path;
    }
  }
}

TEST_F(VerifiedRegistry, AFileChangedAfterVerificationIsRefused) {
  ASSERT_TRUE(resolve(package.string()).ok);
  ASSERT_TRUE(resolve(package.string()).ok);  // unchanged since it was hashed: admitted without hashing again
  const std::string changed = package.string() + " changed after it was downloaded and SHA-256 verified; download it again";
  // Rewritten in place: same inode and size, other bytes.
  test::write_file(package, std::string(content.size(), 'X'));
  ResolvedPackage rewritten = resolve(package.string());
  EXPECT_EQ(rewritten.code, "unverified-package");
  EXPECT_EQ(rewritten.detail, changed);
  // Replaced by another file with the original content under the same name.
  test::write_file(package.parent_path() / "swap", content);
  fs::rename(package.parent_path() / "swap", package);
  EXPECT_EQ(resolve(package.string()).detail, changed);
}

TEST_F(VerifiedRegistry, NothingSurvivesTheProcessOrAMissingState) {
  UpdateRuntimeState fresh;  // what the next start of the application has
  ResolvedPackage r = resolve_verified_package(&fresh, env, package.string());
  EXPECT_EQ(r.code, "unverified-package");
  EXPECT_EQ(resolve_verified_package(nullptr, env, package.string()).detail, "the update runtime state was not registered");
  UpdateEnv no_cache = env;
  no_cache.app_cache_dir_error = "neither XDG_CACHE_HOME nor HOME is set";
  ResolvedPackage c = resolve_verified_package(&state, no_cache, package.string());
  EXPECT_EQ(c.code, "untrusted-path");
  EXPECT_EQ(c.detail, "the app cache directory is unavailable: neither XDG_CACHE_HOME nor HOME is set");
}

TEST(UpdateProgress, ReadsThePhaseByteByName) {
  UpdateRuntimeState state;
  EXPECT_EQ(appimage_update_progress(state), Json::parse(R"({"phase":"idle","downloaded":0,"total":0})"));
  const std::pair<std::uint8_t, const char*> names[] = {{1, "downloading"}, {2, "installing"}, {3, "done"}, {4, "failed"},
                                                        {5, "idle"}, {255, "idle"}};
  for (auto [byte, name] : names) {
    state.phase = byte;
    EXPECT_EQ(appimage_update_progress(state)["phase"], name);
  }
}

}  // namespace
}  // namespace quor::updates
