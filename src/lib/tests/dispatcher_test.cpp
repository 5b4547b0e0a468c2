/*
 * Checks the command names, the decoding of arguments and the whole path through the quor-invoke
 * program. The first three tests call the dispatcher's functions in process. The last two run the
 * built driver through a shell and judge it by its exit status and its combined output. They find
 * it through QUOR_BUILD_DIR and are skipped when that is not set.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "quor/lib/dispatcher.hpp"
#include "shell/json_parse.hpp"

using quor::Json;
using quor::lib::Command;
using quor::lib::match_command;

// Casts 0 to kCommandCount - 1 to Command, so the enum must stay contiguous from zero. A new
// command has to raise both that constant and the literal 30 below.
TEST(Dispatcher, EveryNameMatchesItself) {
  int matched = 0;
  for (int i = 0; i < quor::lib::kCommandCount; ++i) {
    auto c = static_cast<Command>(i);
    const char* name = quor::lib::command_info(c).name;
    auto m = match_command(name);
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(*m, c) << name;
    ++matched;
  }
  EXPECT_EQ(matched, 30);
}

// `session_store_reaD` and `relaunch-app` are as long as real names, so the length alone cannot
// rule them out.
TEST(Dispatcher, NearMissesAreUnknown) {
  for (const char* name : {"Relaunch_app", "relaunch_app ", "relaunch-app", "abcdefghijklm", "", "session_store_rea",
                           "session_store_reaD", "companion_notification_request_permissio"}) {
    EXPECT_FALSE(match_command(name).has_value()) << name;
  }
}

// In an ArgResult, index 0 is the value and index 1 the rejection text. The string `"true"` is
// refused as a boolean, while a real `true` under `flag` is taken.
TEST(Dispatcher, ArgumentTexts) {
  shell::Invocation inv;
  inv.payload = Json::parse(R"({"workspace":"/w","sha256":5,"enabled":"true","flag":true})");
  auto missing = quor::lib::arg_text(inv, "session_store_read", "id");
  ASSERT_EQ(missing.index(), 1u);
  EXPECT_EQ(std::get<1>(missing),
            "invalid args `id` for command `session_store_read`: command session_store_read missing required key id");
  auto wrong = quor::lib::arg_text(inv, "fetch_update_package", "sha256");
  ASSERT_EQ(wrong.index(), 1u);
  // rfind with position 0 tests for a prefix. The wording between the prefix and `expected a
  // string` is left open.
  EXPECT_EQ(std::get<1>(wrong).rfind("invalid args `sha256` for command `fetch_update_package`: invalid type: ", 0), 0u);
  EXPECT_NE(std::get<1>(wrong).find("expected a string"), std::string::npos);
  EXPECT_EQ(quor::lib::arg_bool(inv, "companion_autostart_set", "enabled").index(), 1u);
  EXPECT_EQ(quor::lib::arg_bool(inv, "companion_autostart_set", "flag").index(), 0u);

  // A bytes payload has no keys to look up and gets a message of its own, whereas the array
  // further down is reported as lacking the key.
  shell::Invocation bytes;
  bytes.payload = std::vector<std::uint8_t>{1, 2, 3};
  auto b = quor::lib::arg_text(bytes, "session_store_list", "workspace");
  ASSERT_EQ(b.index(), 1u);
  EXPECT_EQ(std::get<1>(b), "invalid args `workspace` for command `session_store_list`: command session_store_list "
                            "expected a value for key workspace but the IPC call used a bytes payload");

  shell::Invocation not_object;
  not_object.payload = Json::array();
  EXPECT_EQ(std::get<1>(quor::lib::arg_text(not_object, "session_store_list", "workspace")),
            "invalid args `workspace` for command `session_store_list`: command session_store_list missing required "
            "key workspace");
}

// The real driver, as a page or a local process would reach the dispatcher.
TEST(Dispatcher, DeeplyNestedArgumentsAreRefusedBeforeAnyCommandReadsThem) {
  const char* build = std::getenv("QUOR_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "QUOR_BUILD_DIR is not set";
  // The arguments come to 120,014 bytes (two brackets per level plus 14), which leaves the shell
  // command below the 128 KiB limit for one argument unless the build path is very long.
  const std::size_t depth = 60000;
  std::string args = R"({"workspace":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  // Single quotes keep the shell from touching the JSON, which contains none itself. `2>&1` brings
  // error output into the compared text.
  std::string cmd = std::string(build) + "/quor-invoke session_store_list '" + args + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  // Status 1 means the command was dispatched and answered with an error; the driver uses 2 for
  // failures before that.
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_EQ(out, "{\"err\":\"invalid args `workspace` for command `session_store_list`: the value nests deeper than " +
                     std::to_string(shell::kMaxJsonDepth) + " levels\"}\n");
}

// Arguments larger than one command-line argument may be (128 KiB) reach the dispatcher from a file or from
// standard input.
TEST(Dispatcher, TheDriverTakesItsArgumentsFromAFileOrStandardInput) {
  const char* build = std::getenv("QUOR_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "QUOR_BUILD_DIR is not set";
  // 200 * 1024 is 204,800 characters, well over the 131,072 that one argument may hold.
  const std::string args = R"({"workspace":"/no-such-folder-)" + std::string(200 * 1024, 'x') + "\"}";
  const std::string file = ::testing::TempDir() + "/quor-invoke-args.json";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(args.data(), 1, args.size(), f);
  std::fclose(f);
  // `how` reaches the shell unquoted so that `< file` works as a redirection; the path must
  // therefore hold no blanks.
  auto run = [&](const std::string& how) {
    std::string cmd = std::string(build) + "/quor-invoke session_store_list " + how + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  auto from_file = run("@" + file);
  auto from_stdin = run("- < " + file);
  // pclose has waited for both runs, so nothing is still reading the file.
  std::remove(file.c_str());
  EXPECT_EQ(from_file.first, 1);
  EXPECT_EQ(from_file.second.rfind("{\"err\":", 0), 0u) << from_file.second.substr(0, 200);
  // Finding the folder name in the error shows that the long argument reached the command.
  EXPECT_NE(from_file.second.find("no-such-folder-xxxx"), std::string::npos) << from_file.second.substr(0, 200);
  EXPECT_EQ(from_stdin, from_file);
  // A file that cannot be opened ends the driver with 2, before any command is dispatched.
  EXPECT_EQ(run("@/no/such/args.json").first, 2);
}
