// The secret store against a real Secret Service: each keyring test runs this binary again inside its own
// `dbus-run-session` (a bus without activatable services), where the child starts gnome-keyring-daemon the
// way the scenario needs, makes its calls and prints one line per answer for the parent to check.

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "plugin_harness.hpp"
#include "shell/plugins.hpp"

using harness::Json;

namespace {

// Set only in the environment that run() builds; its presence makes this binary act as the child.
constexpr const char* kScenarioVar = "SHELL_SECRET_STORE_SCENARIO";
constexpr const char* kIdentifier = "dev.example.shelltest";
const std::vector<std::string> kSecretKeys = {"plugin:secret-store|read", "plugin:secret-store|write",
                                              "plugin:secret-store|delete"};
const std::string kKeyringPassword = "test-keyring-password";
// Non-ASCII text, quotes and a backslash must survive the keyring and the JSON line printed to the
// parent.
const std::string kSecondValue = "ключ ✓ \"quoted\" \\ end";

// ---- the child side ----

struct Keyring {
  // 0 stands for no daemon: the state before a start, after a failed start and after
  // stop_keyring().
  GPid pid = 0;
  bool running() const { return pid != 0; }
};

// Polls the bus every 50 ms until ownership of the Secret Service name equals `want`. Returns
// false at the deadline, or at once when there is no session bus.
bool secrets_owned(bool want, std::chrono::seconds within) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  auto end = std::chrono::steady_clock::now() + within;
  // Starts as the opposite of `want`, so a run of failed calls ends as false and not as a match.
  bool owned = !want;
  while (std::chrono::steady_clock::now() < end) {
    // Asks the bus itself who owns the name, so the check sends nothing to the keyring daemon.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r != nullptr) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      g_variant_unref(r);
      owned = b;
    }
    if (owned == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(bus);
  return owned == want;
}

// gnome-keyring-daemon in the foreground; with `unlock` it reads the password from its standard input and
// unlocks (or creates) the login keyring with it.
Keyring start_keyring(bool unlock) {
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlock) args.push_back("--unlock");
  // These pointers refer into the strings of `args`, which must therefore be complete by now and
  // outlive the spawn. The closing null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Keyring k;
  gint in = -1;
  GError* err = nullptr;
  // Without reaping by GLib, the process stays available for the waitpid in stop_keyring().
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                         G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &k.pid, &in, nullptr, nullptr, &err)) {
    // A "start" step is printed only when starting fails, so the parent can test for its absence.
    std::printf("STEP {\"step\":\"start\",\"ok\":false,\"value\":\"%s\"}\n", err->message);
    g_error_free(err);
    return {};
  }
  if (unlock) {
    ssize_t n = write(in, kKeyringPassword.data(), kKeyringPassword.size());
    (void)n;
  }
  // End of file marks the end of the password, which is written without a newline.
  close(in);
  // Waiting for the bus name keeps the first step from running before the daemon can answer.
  if (!secrets_owned(true, std::chrono::seconds(15))) std::printf("STEP {\"step\":\"start\",\"ok\":false,\"value\":\"no name\"}\n");
  return k;
}

void stop_keyring(Keyring& k) {
  // Besides skipping needless work, this keeps pid 0 away from kill, which would signal the whole
  // process group.
  if (!k.running()) return;
  kill(k.pid, SIGTERM);
  int status = 0;
  waitpid(k.pid, &status, 0);
  g_spawn_close_pid(k.pid);
  k.pid = 0;
  // The next start_keyring() waits for the same name; were the old owner still listed, that wait
  // would end too early.
  secrets_owned(false, std::chrono::seconds(10));
}

// The application under test inside the child process. Each step sends one command through
// dispatch, permission check included, and prints the answer as a line the parent parses. Cleanup
// runs in the destructor body, before app_ is destroyed.
class Child {
 public:
  Child() {
    shell::Builder b;
    b.plugin(shell::plugins::secret_store({"quor.a", "quor.b"}));
    shell::Context ctx;
    ctx.product_name = "ShellTest";
    ctx.identifier = kIdentifier;
    ctx.permissions = harness::grants(kSecretKeys);
    app_.reset(b.build_headless(std::move(ctx)).value().release());
  }
  ~Child() { app_->run_cleanup(); }

  void step(const std::string& label, const std::string& cmd, Json args) {
    // Shared with the reply callback, so an answer that comes after the wait below has ended still
    // finds a live promise.
    auto p = std::make_shared<std::promise<harness::Reply>>();
    auto f = p->get_future();
    shell::Invocation inv;
    inv.command = "plugin:secret-store|" + cmd;
    inv.payload = std::move(args);
    inv.window_label = "main";
    inv.reply = shell::ReplyChannel([p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
    auto t0 = std::chrono::steady_clock::now();
    app_->dispatch(std::move(inv));
    Json line = Json::object();
    line["step"] = label;
    // No answer within 40 s is reported as a failed step, and the scenario goes on with the next
    // one.
    if (f.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      line["ok"] = false;
      line["value"] = "no answer";
    } else {
      auto r = f.get();
      line["ok"] = r.ok;
      line["value"] = r.value;
    }
    line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("STEP %s\n", line.dump().c_str());
    // Standard output is a pipe here and thus buffered in blocks; flushing each line preserves the
    // finished steps if the run is killed later.
    std::fflush(stdout);
  }

 private:
  std::unique_ptr<shell::App> app_;
};

// What another program sees in the keyring under our schema.
void lookup_directly(const std::string& label, const char* name) {
  // Gives "dev.example.shelltest.Secret". With SECRET_SCHEMA_NONE the lookup also matches the
  // schema name, so an entry stored under a different schema is not found.
  std::string schema_name = std::string(kIdentifier) + ".Secret";
  SecretSchema* schema = secret_schema_new(schema_name.c_str(), SECRET_SCHEMA_NONE, "name", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  gchar* v = secret_password_lookup_sync(schema, nullptr, nullptr, "name", name, nullptr);
  // A missing entry and a failed lookup both give null here, as no error is requested.
  Json line{{"step", label}, {"ok", true}, {"value", v != nullptr ? Json(std::string(v)) : Json(nullptr)}};
  std::printf("STEP %s\n", line.dump().c_str());
  if (v != nullptr) secret_password_free(v);
  secret_schema_unref(schema);
}

// Plays one scenario on the private bus. The inner block destroys the application before the
// keyring stops, so plug-in cleanup runs while the daemon is still there. An unknown scenario name
// prints nothing and returns 0.
int run_scenario(const std::string& scenario) {
  // Declared outside the block so that it outlives the Child and can be stopped after it.
  Keyring k;
  {
    Child c;
    if (scenario == "live") {
      // The application already exists when the daemon appears, so the plug-in has to cope with a
      // service that starts later.
      k = start_keyring(true);
      c.step("read-missing", "read", Json{{"name", "quor.a"}});
      c.step("write-first", "write", Json{{"name", "quor.a"}, {"value", "first"}});
      c.step("write-second", "write", Json{{"name", "quor.a"}, {"value", kSecondValue}});
      c.step("read-second", "read", Json{{"name", "quor.a"}});
      c.step("write-b", "write", Json{{"name", "quor.b"}, {"value", "other"}});
      lookup_directly("direct-a", "quor.a");
      c.step("delete-a", "delete", Json{{"name", "quor.a"}});
      c.step("delete-a-again", "delete", Json{{"name", "quor.a"}});
      c.step("read-a-deleted", "read", Json{{"name", "quor.a"}});
      c.step("read-b", "read", Json{{"name", "quor.b"}});
    } else if (scenario == "locked") {
      // The first daemon creates the login keyring and stores an entry; the second finds that file
      // but gets no password, so the keyring exists and stays locked.
      k = start_keyring(true);
      c.step("write-unlocked", "write", Json{{"name", "quor.a"}, {"value", "kept"}});
      stop_keyring(k);
      k = start_keyring(false);  // the same keyring file, not unlocked this time
      c.step("read-locked", "read", Json{{"name", "quor.a"}});
      c.step("write-locked", "write", Json{{"name", "quor.a"}, {"value", "new"}});
    } else if (scenario == "no-keyring") {
      // run() has emptied the data folder and no password is given, so there is no login keyring
      // to act as the default.
      k = start_keyring(false);
      c.step("read", "read", Json{{"name", "quor.a"}});
      c.step("delete", "delete", Json{{"name", "quor.a"}});
    } else if (scenario == "no-service") {
      // No daemon is started: `k` keeps pid 0 and the final stop_keyring() returns at once.
      c.step("read", "read", Json{{"name", "quor.a"}});
      c.step("write", "write", Json{{"name", "quor.a"}, {"value", "x"}});
    }
  }
  stop_keyring(k);
  return 0;
}

// Runs during static initialisation, before main, so in the child gtest never starts. It must stay
// below kSecretKeys, kKeyringPassword and kSecondValue, because the scenarios use them and dynamic
// initialisation within one source file follows the order of definition.
[[maybe_unused]] const bool kChildRun = [] {
  const char* scenario = std::getenv(kScenarioVar);
  if (scenario == nullptr) return false;
  int rc = run_scenario(scenario);
  // _exit does not flush stdio buffers, so this has to happen first.
  std::fflush(nullptr);
  _exit(rc);
}();

// ---- the parent side ----

struct ScenarioRun {
  // Keyed by step label; a repeated label would replace the earlier answer, so labels must be
  // unique within a scenario.
  std::map<std::string, harness::Reply> steps;
  std::map<std::string, long long> ms;
  std::string out, err;
  // The raw wait status, 0 only for a normal exit with code 0; an exit code of 124 from `timeout`
  // would read 124 * 256 = 31744. It stays -1 when nothing could be started.
  int status = -1;
};

// Names no service directories, so the bus cannot start a keyring by itself and a scenario meets
// only the daemon it started. @TMP@ is replaced in SetUp.
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=@TMP@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Gives each test a temporary home, data, config and runtime folder plus a bus configuration, and
// run() plays a scenario in them as a separate process.
class SecretStoreKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
      gchar* path = g_find_program_in_path(tool);
      // GTEST_SKIP returns from SetUp at this point, leaving dir_ empty; TearDown checks for that
      // before removing anything.
      if (path == nullptr) GTEST_SKIP() << tool << " is not installed";
      g_free(path);
    }
    char tmpl[] = "/tmp/shell-secret-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"home", "data", "config", "run"}) std::filesystem::create_directories(dir_ / sub);
    // A runtime directory has to be accessible to its owner alone.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    std::string conf = kBusConfig;
    // 5 is the length of "@TMP@"; the bus then creates its socket inside the test's folder.
    conf.replace(conf.find("@TMP@"), 5, dir_.string());
    std::ofstream(dir_ / "bus.conf") << conf;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Each run starts without keyring files.
  ScenarioRun run(const std::string& scenario) {
    ScenarioRun r;
    // Two runs can share one fixture: the login keyring left by "locked" would otherwise serve as
    // the default keyring in "no-keyring".
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::create_directories(dir_ / "data");
    char exe[4096];
    // readlink adds no terminator, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      ADD_FAILURE() << "cannot find this test program";
      return r;
    }
    exe[n] = '\0';
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // `timeout` ends a hung run after 90 seconds; dbus-run-session starts the private bus and
    // passes its address to this same binary.
    std::vector<std::string> args = {"timeout", "90", "dbus-run-session", config, "--", exe};
    // This is the child's entire environment, not an addition to the parent's. The session bus
    // address and display of the desktop running the tests are therefore not inherited.
    std::vector<std::string> env = {std::string(kScenarioVar) + "=" + scenario,
                                    "HOME=" + (dir_ / "home").string(),
                                    "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    // Blocks until the child has ended and collects both of its output streams.
    if (!g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &r.status,
                      &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return r;
    }
    r.out = out != nullptr ? out : "";
    r.err = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Other output is skipped, so libraries may print to standard output without upsetting the
      // parse. The JSON starts after the five characters of "STEP ".
      if (line.rfind("STEP ", 0) != 0) continue;
      Json j = Json::parse(line.substr(5));
      r.steps[j["step"].get<std::string>()] = harness::Reply{j["ok"].get<bool>(), j["value"]};
      // Only Child::step measures time; "start" and "direct-a" lines carry no "ms".
      if (j.contains("ms")) r.ms[j["step"].get<std::string>()] = j["ms"].get<long long>();
    }
    return r;
  }

  std::filesystem::path dir_;
};

// The answer to a successful read; a null value means that no such entry exists.
Json ok_value(const Json& value) { return Json{{"status", "ok"}, {"value", value}}; }

}  // namespace

// Runs in the parent process without a private bus or daemon, so each refusal has to come from the
// checks on names and arguments.
TEST(SecretStore, NamesAndArgumentsAreCheckedBeforeTheKeyringIsAsked) {
  auto app = harness::headless_app(shell::plugins::secret_store({"quor.a"}), harness::grants(kSecretKeys));
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  // The oversized value is one byte past the limit: 64 * 1024 + 1 = 65537. The name check covers
  // an empty name too, and an array is refused even when it holds an allowed name.
  const Case cases[] = {
      {"read", Json{{"name", "quor.other"}}, "plugin:secret-store|read: the entry name `quor.other` is not allowed"},
      {"delete", Json{{"name", ""}}, "plugin:secret-store|delete: the entry name `` is not allowed"},
      {"write", Json{{"name", 7}, {"value", "v"}}, "plugin:secret-store|write needs a text `name`"},
      {"write", Json{{"name", "quor.a"}}, "plugin:secret-store|write needs a text `value`"},
      {"write", Json{{"name", "quor.a"}, {"value", Json{{"k", "v"}}}}, "plugin:secret-store|write needs a text `value`"},
      {"write", Json{{"name", "quor.a"}, {"value", std::string(64 * 1024 + 1, 's')}},
       "plugin:secret-store|write: the value is 65537 bytes, above the limit of 65536"},
      {"read", Json::array({"quor.a"}), "plugin:secret-store|read needs an arguments object"},
  };
  for (const auto& c : cases) {
    auto r = harness::call(*app, std::string("plugin:secret-store|") + c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.value, c.error);
  }
}

TEST_F(SecretStoreKeyring, ReadWriteDeleteAgainstAnUnlockedKeyring) {
  ScenarioRun r = run("live");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Without this check a daemon that failed to start would show up only as puzzling mismatches
  // below.
  ASSERT_EQ(r.steps.count("start"), 0u) << r.out;
  EXPECT_EQ(r.steps["read-missing"].value, ok_value(nullptr));
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma.
  EXPECT_EQ(r.steps["write-first"].value, (Json{{"status", "ok"}}));
  EXPECT_EQ(r.steps["write-second"].value, (Json{{"status", "ok"}}));
  EXPECT_EQ(r.steps["read-second"].value, ok_value(kSecondValue));  // replaced, not added beside
  EXPECT_EQ(r.steps["direct-a"].value, kSecondValue);                 // a real keyring entry under our schema
  EXPECT_EQ(r.steps["delete-a"].value, (Json{{"status", "ok"}, {"deleted", true}}));
  // Deleting an absent entry is still "ok"; only the `deleted` flag tells the two cases apart.
  EXPECT_EQ(r.steps["delete-a-again"].value, (Json{{"status", "ok"}, {"deleted", false}}));
  EXPECT_EQ(r.steps["read-a-deleted"].value, ok_value(nullptr));
  EXPECT_EQ(r.steps["read-b"].value, ok_value("other"));
  // Stored values must not leak into the child's standard error, for example through log messages.
  for (const char* secret : {"first", "ключ", "other"}) EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

TEST_F(SecretStoreKeyring, LockedOrMissingKeyringIsUnavailableWithoutAPrompt) {
  ScenarioRun locked = run("locked");
  ASSERT_EQ(locked.status, 0) << locked.out << locked.err;
  EXPECT_EQ(locked.steps["write-unlocked"].value, (Json{{"status", "ok"}}));
  const Json is_locked{{"status", "unavailable"}, {"reason", "the default keyring is locked"}};
  EXPECT_EQ(locked.steps["read-locked"].value, is_locked);
  EXPECT_EQ(locked.steps["write-locked"].value, is_locked);
  // Well below the 40 s after which the step itself gives up, so a call stuck on a prompt fails
  // here.
  EXPECT_LT(locked.ms["read-locked"], 10000);  // answered, not waiting on an unlock prompt

  ScenarioRun none = run("no-keyring");
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  const Json no_keyring{{"status", "unavailable"}, {"reason", "there is no default keyring"}};
  // `steps[...]` creates a default Reply for a label that was never printed; its null value fails
  // the comparison, so a lost step does not pass unnoticed.
  EXPECT_EQ(none.steps["read"].value, no_keyring);
  EXPECT_EQ(none.steps["delete"].value, no_keyring);
}

TEST_F(SecretStoreKeyring, NoSecretServiceOnTheBusIsUnavailable) {
  ScenarioRun r = run("no-service");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step : {"read", "write"}) {
    const Json& v = r.steps[step].value;
    // An unavailable store is a regular answer with its own status, not a rejected call.
    EXPECT_TRUE(r.steps[step].ok) << step;
    EXPECT_EQ(v["status"], "unavailable") << v;
    // Only the start is compared, since the text after the colon depends on the error met.
    EXPECT_EQ(v["reason"].get<std::string>().rfind("no Secret Service answers on the session bus: ", 0), 0u) << v;
  }
}
