/*
 * Exercises the AppImage update from the published version information to the replaced file, along
 * with signature checking and version ordering. The fixture serves a manifest and a new build from
 * a local test server and points APPIMAGE at an old build in a temporary folder. Tests republish
 * with other versions, signatures or server steps, run the update, and then compare the reply, the
 * file and the shared progress state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "quor/updates/appimage.hpp"
#include "support.hpp"

namespace quor::updates {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::UpdateServer;

class AppImageUpdate : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so the server, the key and the paths exist by
  // now. Each test starts with an old build on disk and a correctly signed 0.11.0 on offer.
  void SetUp() override {
    test::write_file(appimage, "old build", fs::perms(0755));
    env.update_pubkey = key.public_key();
    env.appimage_endpoint = server.url("/updates/latest.json");
    publish("0.11.0", key.sign(fresh));
  }

  // The URL and file name stay at 0.11.0 whatever version is announced; only the version field
  // decides whether an update is offered. The steps shape the answers of the download route, not
  // those of the manifest.
  void publish(const std::string& version, const std::string& signature, Json steps = Json::array({Json::object()})) {
    Json info = {{"version", version},
                 {"platforms", {{"linux-x86_64", {{"url", server.url("/updates/Quor_0.11.0.AppImage")}, {"signature", signature}}}}}};
    server.route("/updates/latest.json", info.dump());
    server.route("/updates/Quor_0.11.0.AppImage", fresh, std::move(steps));
  }

  // Each reply obtained through this helper is also checked for leaked URLs; tests that call
  // apply_appimage_update directly skip that check.
  Json update() {
    Json r = apply_appimage_update(&state, env);
    test::expect_no_url(r);
    return r;
  }

  UpdateServer server;
  TempDir cache, app;
  // Declaration order matters from here on: app must exist before this path, this path before the
  // APPIMAGE variable, and server and cache before env, because members are initialized in the
  // order they are declared.
  fs::path appimage = app / "Quor.AppImage";
  ScopedEnv appimage_env{"APPIMAGE", appimage.string()};
  UpdateEnv env = server.env(cache.path());
  UpdateRuntimeState state;
  test::MinisignKey key;
  // 70,009 bytes in total, a different length and content from the old build, so a partial
  // replacement would show in the comparison.
  std::string fresh = std::string(70'000, 'n') + "new build";
};

TEST_F(AppImageUpdate, ReplacesTheFileAfterVerifyingIt) {
  Json r = update();
  EXPECT_EQ(r, Json({{"ok", true}, {"code", "ok"}, {"version", "0.11.0"}, {"detail", nullptr}}));
  EXPECT_EQ(read_file(appimage), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The replacement must end up with the 0755 that SetUp gave the old build, or it could not be
  // run.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(appimage_update_progress(state), Json({{"phase", "done"}, {"downloaded", fresh.size()}, {"total", fresh.size()}}));
  EXPECT_FALSE(state.in_flight);
  EXPECT_EQ(std::distance(fs::directory_iterator(app.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(AppImageUpdate, ABadSignatureLeavesTheFileAsItWas) {
  test::MinisignKey stranger;
  // The first two rows are well-formed signatures that do not fit the bytes or the key; the other
  // three fail as signature text. All must give the same code.
  const std::pair<const char*, std::string> cases[] = {
      {"signature of other bytes", key.sign("something else")},
      {"another key", stranger.sign(fresh)},
      {"not base64", "%%% not base64 %%%"},
      {"not a signature file", test::base64("hello\nworld\n")},
      {"not UTF-8", test::base64("\xFF\xFE\n")},
  };
  for (const auto& [name, signature] : cases) {
    SCOPED_TRACE(name);
    publish("0.11.0", signature);
    Json r = update();
    EXPECT_EQ(r["code"], "signature-mismatch") << r;
    // The version is known from the manifest by the time the signature fails, so the reply still
    // names it.
    EXPECT_EQ(r["version"], "0.11.0");
    EXPECT_EQ(read_file(appimage), "old build");
    EXPECT_EQ(appimage_update_progress(state)["phase"], "failed");
    EXPECT_FALSE(state.in_flight);
  }
}

TEST(VerifyMinisign, ChecksBothSignaturesInBothForms) {
  test::MinisignKey key;
  const std::string data = "payload";
  // The boolean picks one of two signature forms, and both must verify against the same key and
  // data.
  EXPECT_TRUE(verify_minisign(data, key.sign(data, true), key.public_key()).ok());
  EXPECT_TRUE(verify_minisign(data, key.sign(data, false), key.public_key()).ok());
  // Only the case of the last letter differs from the signed data.
  EXPECT_EQ(verify_minisign("payloaD", key.sign(data, false), key.public_key()).failure, SignatureFailure::Mismatch);
  // A trusted comment changed after signing breaks the second signature.
  EXPECT_EQ(verify_minisign(data, key.sign(data, true, "timestamp:1", "timestamp:2"), key.public_key()).failure,
            SignatureFailure::Mismatch);
  // The signature itself is good, so the failure must come from the key argument and be reported
  // as BadKey, not Mismatch.
  EXPECT_EQ(verify_minisign(data, key.sign(data), "bm90IGEga2V5").failure, SignatureFailure::BadKey);
}

// These refusals come before the AppImage download starts, so the phase must still be idle at the
// end and the old build untouched.
TEST_F(AppImageUpdate, RefusalsBeforeTheDownloadKeepThePhase) {
  publish("0.10.2", key.sign(fresh));
  EXPECT_EQ(update(), Json({{"ok", false}, {"code", "no-update"}, {"version", nullptr},
                            {"detail", "the configured endpoint reports that the installed version is the newest"}}));
  EXPECT_EQ(appimage_update_progress(state)["phase"], "idle");

  server.route("/updates/latest.json", "", Json::array({{{"status", 404}}}));
  Json missing = update();
  EXPECT_EQ(missing["code"], "download-failed");
  // The manifest request failed, so no version was learned and the field stays null.
  EXPECT_EQ(missing["version"], nullptr);
  EXPECT_NE(missing["detail"].get<std::string>().find("latest.json"), std::string::npos) << missing;

  // Changing a copy leaves the fixture's env intact for the calls that follow.
  UpdateEnv elsewhere = env;
  elsewhere.appimage_endpoint = server.url("/updates/latest.json", test::kOtherHost);
  EXPECT_EQ(apply_appimage_update(&state, elsewhere)["code"], "install-failed");

  UpdateEnv no_key = env;
  no_key.update_pubkey = "";
  Json unusable = apply_appimage_update(&state, no_key);
  EXPECT_EQ(unusable["code"], "updater-unavailable");
  EXPECT_EQ(unusable["detail"].get<std::string>().rfind("the updater plugin is not usable here: ", 0), 0u);

  // Without a state there is nowhere to keep progress, so the call must answer with a refusal
  // instead of using the pointer.
  EXPECT_EQ(apply_appimage_update(nullptr, env),
            Json({{"ok", false}, {"code", "updater-unavailable"}, {"version", nullptr},
                  {"detail", "the update runtime state was not registered"}}));
  {
    ScopedEnv unset("APPIMAGE", std::nullopt);
    EXPECT_EQ(update()["detail"], "$APPIMAGE is unset: this installation is not an AppImage and cannot be replaced in place");
  }
  EXPECT_EQ(appimage_update_progress(state)["phase"], "idle");
  EXPECT_FALSE(state.in_flight);
  EXPECT_EQ(read_file(appimage), "old build");
}

// Unlike a failed manifest request, a failed download comes after the version is known and the
// phase has moved on, so the reply names 0.11.0 and the phase ends as failed.
TEST_F(AppImageUpdate, AFailedDownloadIsFailedWithTheVersion) {
  publish("0.11.0", key.sign(fresh), Json::array({{{"status", 503}}}));
  Json r = update();
  EXPECT_EQ(r["code"], "download-failed");
  EXPECT_EQ(r["version"], "0.11.0");
  EXPECT_EQ(r["detail"], "the AppImage download from Quor_0.11.0.AppImage answered HTTP 503");
  EXPECT_EQ(appimage_update_progress(state)["phase"], "failed");
}

TEST_F(AppImageUpdate, ASecondCallWhileOneRunsIsRefused) {
  publish("0.11.0", key.sign(fresh), Json::array({{{"dripMs", 15}}}));
  Json first;
  std::thread runner([&] { first = apply_appimage_update(&state, env); });
  // Waits up to 500 × 10 ms, five seconds in all, for the first counted bytes, so the second call
  // falls while the slowed download is running.
  for (int i = 0; i < 500 && state.downloaded.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Json progress = appimage_update_progress(state);
  EXPECT_EQ(progress["phase"], "downloading");
  EXPECT_EQ(progress["total"], fresh.size());
  EXPECT_EQ(apply_appimage_update(&state, env),
            Json({{"ok", false}, {"code", "already-running"}, {"version", nullptr}, {"detail", "an AppImage update is already in flight"}}));
  // The thread writes first by reference, so it must be joined before first is read. The join also
  // ends the first update, which lets the next call start.
  runner.join();
  EXPECT_EQ(first["code"], "ok");
  publish("0.11.0", key.sign(fresh), Json::array({{{"noLength", true}}}));
  EXPECT_EQ(update()["code"], "ok");
  // Without a length the total stays 0 while the count grows.
  EXPECT_EQ(appimage_update_progress(state), Json({{"phase", "done"}, {"downloaded", fresh.size()}, {"total", 0}}));
}

TEST(ReleaseVersions, CompareLikeTheManifest) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of a compared with b: 1 for newer, 0 for equal, -1 for older, and nullopt if either
    // side is not a valid version.
    std::optional<int> order;
  };
  // Parts compare as numbers, so 0.10.10 is above 0.10.2 and rc.10 above rc.2. A pre-release sorts
  // below its release, a numeric identifier below a word, and a shorter pre-release below a longer
  // one with the same start. Build data after "+" does not count.
  const Case cases[] = {
      {"0.11.0", "0.10.2", 1},         {"0.10.10", "0.10.2", 1},     {"v1.2", "1.2.0", 0},
      {"1.2.0-rc.2", "1.2.0-rc.10", -1}, {"1.2.0-rc.10", "1.2.0", -1}, {"1.2.0-1", "1.2.0-alpha", -1},
      {"1.2.0-rc", "1.2.0-rc.1", -1},  {"1.2.0+build.7", "1.2.0", 0}, {" 2.0.0 ", "1.99.99", 1},
      {"1.x", "1.0.0", std::nullopt},  {"", "1.0.0", std::nullopt},   {"1.2.3.4", "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_release_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quor::updates
