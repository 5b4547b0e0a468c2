/*
 * Checks how a package install is planned and then run through pkexec, using shell scripts in
 * place of the real tools. A fixture writes and records a package, and PATH holds just the
 * scripts' folder, so nothing on the host is found. The tests set what the fake pkexec will do,
 * call the planner or the installer, and compare the JSON answer with the arguments the script
 * recorded. The same runtime state goes to the recording helper and to the calls under test, so a
 * package must be recorded before it can be planned.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "quor/updates/download.hpp"
#include "quor/updates/install.hpp"
#include "quor/updates/url_rules.hpp"
#include "support.hpp"

namespace quor::updates {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// Fake package tools in a trusted folder; the fake pkexec records its argv and ends as told by
// files beside it (exit, stdout, stderr, signal).
class ElevatedInstall : public ::testing::Test {
 protected:
  // The cache folder must be set before the package is written, because verified_package derives
  // its target from it.
  void SetUp() override {
    env.app_cache_dir = home / "cache";
    // Without this list the default rule would apply, which wants root-owned folders and would
    // pass over the temporary one.
    env.trusted_program_dirs = std::vector<fs::path>{bin};
    package = verified_package(env, "quor_0.11.0_amd64.deb");
    install_tools({"apt-get", "dpkg", "rpm", "pkexec"});
  }

  // Puts a package through the same steps as a finished download: write it into the cache of e,
  // then record path and hash in the shared state. Taking e as a parameter lets a test use another
  // cache folder.
  fs::path verified_package(const UpdateEnv& e, const std::string& name) {
    WrittenPackage w = write_package_file(updates_cache_dir(e), name, "package bytes");
    EXPECT_TRUE(w.ok) << w.error;
    // The hash must cover the very text written above; change one literal without the other and
    // the install tests end in unverified-package.
    w.identity.sha256 = sha256_hex("package bytes");
    record_verified_package(state, w.path, w.identity);
    return w.path;
  }

  // Empties the folder first, so the tools on PATH are exactly the given names and nothing is left
  // from an earlier row.
  void install_tools(const std::set<std::string>& names) {
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const auto& n : names) {
      if (n != "pkexec") {
        // The fake pkexec records its arguments but doesn't run them, so this script runs only if
        // the code calls a manager directly; status 99 and the message then show up in the result.
        test::write_script(bin / n, "echo \"the real manager must not run here\" >&2; exit 99");
        continue;
      }
      const std::string d = control.path().string();
      // PATH holds only the fake tools, so cat needs its full path. Arguments are appended one per
      // line, and both streams are written before the kill, so a killed run can still leave
      // output. With no exit file the status is 0.
      test::write_script(bin / n, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + d + "/argv; done\n"
                                  "[ -f " + d + "/stderr ] && /bin/cat " + d + "/stderr >&2\n"
                                  "[ -f " + d + "/stdout ] && /bin/cat " + d + "/stdout\n"
                                  "[ -f " + d + "/signal ] && kill -9 $$\n"
                                  "exit $(/bin/cat " + d + "/exit 2>/dev/null || echo 0)");
    }
  }

  // Sets up the next run and clears the traces of the last one. An empty err or out leaves its
  // file absent, so the script writes nothing there.
  void pkexec_ends(int exit, const std::string& err = "", const std::string& out = "") {
    // The script appends to argv, so an old file would mix two runs. The signal file goes too,
    // which means a test that wants a kill must create it after this call.
    for (const char* f : {"argv", "stdout", "stderr", "signal"}) fs::remove(control / f);
    test::write_file(control / "exit", std::to_string(exit));
    if (!err.empty()) test::write_file(control / "stderr", err);
    if (!out.empty()) test::write_file(control / "stdout", out);
  }

  // Gives nullopt when pkexec left no record, which is how a test tells that nothing ran. One line
  // is one argument, so an argument with a line break would come back as two.
  std::optional<std::vector<std::string>> recorded_argv() {
    if (!fs::exists(control / "argv")) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(read_file(control / "argv"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // These members initialise in order of declaration: home must stay above bin and path, which are
  // built from it. The control folder is separate, so install_tools doesn't wipe it.
  TempDir home, control;
  fs::path bin = home / "bin";
  ScopedEnv path{"PATH", (home / "bin").string()};
  UpdateEnv env;
  UpdateRuntimeState state;
  fs::path package;
};

TEST_F(ElevatedInstall, PlanRefusesFormatsOtherThanDebAndRpm) {
  // Formats match exactly: upper case and a trailing space are refused. The name is escaped inside
  // the message, so the input r"pm appears there as r\"pm.
  const std::pair<const char*, const char*> cases[] = {
      {"exe", R"("exe" is not a package format this app installs; expected "deb" or "rpm")"},
      {"DEB", R"("DEB" is not a package format this app installs; expected "deb" or "rpm")"},
      {"deb ", R"("deb " is not a package format this app installs; expected "deb" or "rpm")"},
      {"r\"pm", R"("r\"pm" is not a package format this app installs; expected "deb" or "rpm")"},
  };
  for (const auto& [format, detail] : cases) {
    EXPECT_EQ(plan_local_package_install(&state, env, format, package.string()).to_json(),
              Json({{"ok", false}, {"code", "unsupported-format"}, {"program", "pkexec"}, {"args", Json::array()},
                    {"command", ""}, {"manager", ""}, {"detail", detail}}));
  }
}

// The manager is looked up before pkexec: with rpm alone and a deb package both are missing, and
// the answer is manager-missing. For deb, apt-get wins over dpkg when both exist.
TEST_F(ElevatedInstall, PlanPicksTheManagerThatIsThere) {
  struct Case {
    std::set<std::string> tools;
    const char* format;
    const char* code;
    const char* manager;
    std::vector<std::string> args;  // "@" stands for the tool's folder
    const char* detail;
  };
  const std::string p = package.string();
  const Case cases[] = {
      {{"apt-get", "dpkg", "rpm", "pkexec"}, "deb", "ok", "apt-get", {"@/apt-get", "install", "-y", p}, nullptr},
      {{"dpkg", "pkexec"}, "deb", "ok", "dpkg", {"@/dpkg", "-i", p}, nullptr},
      {{"rpm", "pkexec"}, "deb", "manager-missing", "", {}, "neither apt-get nor dpkg is on PATH"},
      {{"rpm"}, "deb", "manager-missing", "", {}, "neither apt-get nor dpkg is on PATH"},
      {{"apt-get", "dpkg", "pkexec"}, "rpm", "manager-missing", "", {}, "rpm is not on PATH"},
      {{"rpm", "pkexec"}, "rpm", "ok", "rpm", {"@/rpm", "-U", p}, nullptr},
      {{"apt-get"}, "deb", "pkexec-missing", "apt-get", {"@/apt-get", "install", "-y", p},
       "pkexec is not on PATH, so the interactive polkit prompt cannot be shown; the manager command is still reported "
       "for a manual install"},
  };
  for (const auto& c : cases) {
    // Must come before the loop below, since canonical needs the folder to exist.
    install_tools(c.tools);
    PackageInstallPlan plan = plan_local_package_install(&state, env, c.format, p);
    std::vector<std::string> args;
    // Tools are reported by resolved path, so the expected one is resolved as well: "@/dpkg"
    // becomes the real folder plus "/dpkg". The package path doesn't start with "@" and stays as
    // it is.
    for (auto a : c.args) args.push_back(a[0] == '@' ? fs::canonical(bin).string() + a.substr(1) : a);
    SCOPED_TRACE(std::string(c.format) + " with " + std::to_string(c.tools.size()) + " tools");
    EXPECT_EQ(plan.code, c.code);
    EXPECT_EQ(plan.ok, std::string(c.code) == "ok");
    EXPECT_EQ(plan.program, "pkexec");
    EXPECT_EQ(plan.manager, c.manager);
    EXPECT_EQ(plan.args, args);
    // A null detail means the plan must carry none, not that the check is skipped.
    EXPECT_EQ(plan.detail, c.detail ? std::optional<std::string>(c.detail) : std::nullopt);
    // The command is empty exactly when there are no arguments, so the row without pkexec still
    // has one to show to the user.
    EXPECT_EQ(plan.command.empty(), args.empty());
  }
  install_tools({"apt-get", "pkexec"});
  const std::string b = fs::canonical(bin).string();
  EXPECT_EQ(plan_local_package_install(&state, env, "deb", p).command, "pkexec " + b + "/apt-get install -y '" + p + "'");
}

TEST_F(ElevatedInstall, OnlyThePackagePathIsQuoted) {
  UpdateEnv quoted_env = env;
  // The apostrophe would end a single-quoted shell word early, which makes it the hard case for
  // the displayed command.
  quoted_env.app_cache_dir = home / "it's cache";
  fs::path pkg = verified_package(quoted_env, "pkg.deb");
  PackageInstallPlan plan = plan_local_package_install(&state, quoted_env, "deb", pkg.string());
  ASSERT_TRUE(plan.ok) << *plan.detail;
  // The argument vector keeps the raw path; quoting belongs to the command text alone.
  EXPECT_EQ(plan.args.back(), pkg.string());
  // Each apostrophe becomes '\'' in the command: close the quote, add an escaped apostrophe, open
  // the quote again. So it's cache turns into it'\''s cache.
  const std::string escaped = (home / "it'\\''s cache").string() + "/updates/pkg.deb";
  EXPECT_EQ(plan.command, "pkexec " + plan.args[0] + " install -y '" + escaped + "'");
}

TEST_F(ElevatedInstall, InstallRunsExactlyThePlannedVector) {
  pkexec_ends(0, "", "Setting up quor-bench (0.11.0) ...\n");
  PackageInstallPlan plan = plan_local_package_install(&state, env, "deb", package.string());
  Json r = install_local_package(&state, env, "deb", package.string());
  EXPECT_EQ(r, Json({{"ok", true}, {"code", "ok"}, {"program", "pkexec"}, {"argv", plan.args}, {"exitCode", 0},
                     {"stdoutTail", "Setting up quor-bench (0.11.0) ...\n"}, {"stderrTail", ""}, {"detail", nullptr}}));
  // The script's own record shows that all four arguments arrived whole and in order, not just
  // that the answer repeats the plan.
  EXPECT_EQ(recorded_argv(), plan.args);
}

TEST_F(ElevatedInstall, OutcomesAreSortedByStatusAndStandardError) {
  struct Case {
    int exit;
    std::string err, out;
    const char* code;
    const char* detail;
  };
  // Status 126 means cancelled, 127 is decided by standard error, and the other statuses here are
  // install-failed. A missing agent wins over a refusal when the text names both. Case is ignored
  // for ASCII letters but not for Cyrillic ones, so the upper-case Russian line falls through to
  // manager-missing. The row with "not authorized" on standard output shows that this stream isn't
  // consulted.
  const Case cases[] = {
      {126, "", "", "elevation-cancelled", "pkexec reported that the authorisation request was dismissed; nothing was changed"},
      {127, "Error executing command as another user: Not authorized\n", "", "elevation-denied",
       "pkexec reported that the authorisation request was refused"},
      {127, "NOT AUTHORIZED", "", "elevation-denied", "pkexec reported that the authorisation request was refused"},
      {127, "Permission denied", "", "elevation-denied", "pkexec reported that the authorisation request was refused"},
      {127, "Error: No authentication agent found.", "", "no-polkit-agent",
       "pkexec reported that no polkit authentication agent is available to ask"},
      {127, "not authorized; no authentication agent", "", "no-polkit-agent",
       "pkexec reported that no polkit authentication agent is available to ask"},
      {127, "нет агента аутентификации", "", "no-polkit-agent",
       "pkexec reported that no polkit authentication agent is available to ask"},
      {127, "НЕТ АГЕНТА АУТЕНТИФИКАЦИИ", "", "manager-missing", nullptr},
      {127, "", "", "manager-missing",
       "pkexec exited 127 and the output names neither a missing agent nor a refusal, so the package manager itself looks "
       "unavailable"},
      {127, "", "not authorized", "manager-missing", nullptr},
      {1, "E: dpkg was interrupted", "", "install-failed", "pkexec exited with status 1"},
      {100, "", "", "install-failed", "pkexec exited with status 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.exit) + " " + c.err + c.out);
    pkexec_ends(c.exit, c.err, c.out);
    Json r = install_local_package(&state, env, "deb", package.string());
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["exitCode"], c.exit);
    // Rows with a null detail check the code alone.
    if (c.detail != nullptr) {
      EXPECT_EQ(r["detail"], c.detail);
    }
    EXPECT_EQ(r["stderrTail"], c.err);
    EXPECT_EQ(r["stdoutTail"], c.out);
  }
  pkexec_ends(0);
  // Written after pkexec_ends, which would delete it. The script kills itself before its exit
  // line, so the prepared status 0 is never reported and exitCode is null.
  test::write_file(control / "signal", "");
  Json killed = install_local_package(&state, env, "deb", package.string());
  EXPECT_EQ(killed["code"], "install-failed");
  EXPECT_EQ(killed["exitCode"], nullptr);
  EXPECT_EQ(killed["detail"], "pkexec was terminated before it reported an exit status");
}

TEST_F(ElevatedInstall, TailsKeepTheLastTwoThousandCharacters) {
  std::string long_out;
  // The Cyrillic letter takes two bytes in UTF-8, so 5000 characters are 7500 bytes. The tail
  // counts characters: the last 2000 are 3000 bytes, and a cut by bytes would fail here.
  for (int i = 0; i < 5000; ++i) long_out += (i % 2 == 0) ? "й" : "x";
  // Exactly at the limit, so it must come back whole.
  const std::string short_err(2000, 'e');
  pkexec_ends(1, short_err, long_out);
  Json r = install_local_package(&state, env, "deb", package.string());
  EXPECT_EQ(r["stderrTail"], short_err);
  std::string expected;
  // Starts at 5000 - 2000 = 3000, keeping the same even and odd pattern as above.
  for (int i = 3000; i < 5000; ++i) expected += (i % 2 == 0) ? "й" : "x";
  EXPECT_EQ(r["stdoutTail"], expected);
}

TEST_F(ElevatedInstall, ReadsBothStreamsTogether) {
  // Far more than a pipe holds on standard error before anything on standard output: reading one
  // stream after the other would leave both processes waiting forever.
  pkexec_ends(0, std::string(400'000, 'e'), std::string(400'000, 'o'));
  // A detached runner, so that a hang fails this test instead of blocking the whole binary.
  auto done = std::make_shared<std::promise<Json>>();
  std::future<Json> run = done->get_future();
  // The thread shares ownership of the promise and has its own copies of the environment and path,
  // because it may outlive the test body after a time-out.
  std::thread([done, s = &state, e = env, p = package.string()] { done->set_value(install_local_package(s, e, "deb", p)); })
      .detach();
  // Stops here on a time-out; get would otherwise wait for the stuck call.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Json r = run.get();
  EXPECT_EQ(r["code"], "ok");
  EXPECT_EQ(r["stdoutTail"], std::string(2000, 'o'));
}

TEST_F(ElevatedInstall, NothingRunsForAPackageThatIsNotVerified) {
  // Lies in the right cache folder but was never recorded, so the location alone isn't enough.
  test::write_file(package.parent_path() / "stranger.deb", "not downloaded");
  Json stranger = install_local_package(&state, env, "deb", (package.parent_path() / "stranger.deb").string());
  EXPECT_EQ(stranger["code"], "unverified-package");
  EXPECT_EQ(stranger["argv"], Json::array());

  PackageInstallPlan plan = plan_local_package_install(&state, env, "deb", package.string());
  ASSERT_TRUE(plan.ok);
  // The plan succeeded, so the refusal below shows that the install checks the bytes again instead
  // of relying on an earlier plan.
  test::write_file(package, "swapped bytes");  // after the plan, before the install
  Json swapped = install_local_package(&state, env, "deb", package.string());
  EXPECT_EQ(swapped["code"], "unverified-package");
  EXPECT_EQ(swapped["exitCode"], nullptr);

  install_tools({"apt-get"});
  // Needs a new package, as the first one no longer matches its recorded hash.
  Json no_pkexec = install_local_package(&state, env, "deb", verified_package(env, "again.deb").string());
  EXPECT_EQ(no_pkexec["code"], "pkexec-missing");
  // The manager path, install, -y and the package path: the vector is reported for a manual
  // install although nothing ran.
  EXPECT_EQ(no_pkexec["argv"].size(), 4u);
  // No step in this test clears the record, so this covers all three attempts.
  EXPECT_EQ(recorded_argv(), std::nullopt);
}

}  // namespace
}  // namespace quor::updates
