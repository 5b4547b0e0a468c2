#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugin_harness.hpp"
#include "shell/atomic_file.hpp"
#include "shell/dialog_options.hpp"
#include "shell/plugins.hpp"

using shell::Json;

TEST(DialogOptions, OpenAndSaveArgumentsDecode) {
  auto folder = shell::decode_open_options(
      Json{{"directory", true}, {"multiple", false}, {"title", "Выберите папку проекта"}, {"defaultPath", "/home/u"}});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder.value().directory);
  EXPECT_FALSE(folder.value().multiple);
  EXPECT_EQ(folder.value().title, "Выберите папку проекта");
  EXPECT_EQ(folder.value().default_path, "/home/u");

  auto defaults = shell::decode_open_options(Json{{"title", nullptr}, {"unused", 1}});
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults.value().directory);
  EXPECT_TRUE(defaults.value().title.empty());

  auto save = shell::decode_save_options(
      Json{{"defaultPath", "quorbench-data.json"},
           {"filters", Json::array({Json{{"name", "Архив (JSON)"}, {"extensions", Json::array({".json", "JSON5"})}},
                                    Json{{"extensions", Json::array({"*"})}}})}});
  ASSERT_TRUE(save) << save.error();
  ASSERT_EQ(save.value().filters.size(), 2u);
  EXPECT_EQ(save.value().filters[0].name, "Архив (JSON)");
  EXPECT_EQ(save.value().filters[0].extensions, (std::vector<std::string>{"json", "JSON5"}));
  EXPECT_EQ(save.value().filters[1].extensions, std::vector<std::string>{"*"});
  EXPECT_FALSE(save.value().contents.has_value());
  auto with_text = shell::decode_save_options(Json{{"contents", "{\n  \"format\": 1\n}"}});
  ASSERT_TRUE(with_text) << with_text.error();
  EXPECT_EQ(with_text.value().contents, std::optional<std::string>("{\n  \"format\": 1\n}"));
  EXPECT_EQ(shell::extension_glob("json5"), "*.[jJ][sS][oO][nN]5");
  EXPECT_EQ(shell::extension_glob("*"), "*");
}

TEST(DialogOptions, WrongArgumentsAreRefusedWithTheKey) {
  struct Case {
    bool save;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {false, Json::array(), "needs an arguments object"},
      {false, Json{{"directory", "yes"}}, "`directory` must be true or false"},
      {false, Json{{"multiple", 1}}, "`multiple` must be true or false"},
      {false, Json{{"title", 5}}, "`title` must be text"},
      {true, Json{{"defaultPath", Json::array()}}, "`defaultPath` must be text"},
      {true, Json{{"defaultPath", std::string("a\0b", 3)}}, "holds a NUL character"},
      {true, Json{{"contents", Json{{"a", 1}}}}, "`contents` must be text"},
      {true, Json{{"filters", Json::object()}}, "`filters` must be a list"},
      {true, Json{{"filters", Json::array({Json{{"name", "x"}}})}}, "needs a list of `extensions`"},
      {true, Json{{"filters", Json::array({Json{{"extensions", Json::array()}}})}}, "needs a list of `extensions`"},
      {true, Json{{"filters", Json::array({Json{{"extensions", Json::array({"../x"})}}})}}, "is not a file extension"},
      {true, Json{{"filters", Json::array({Json{{"extensions", Json::array({"j*"})}}})}}, "is not a file extension"},
      {true, Json{{"filters", Json::array({Json{{"extensions", Json::array({1})}}})}}, "an extension must be text"},
      {false, Json{{"directory", true}, {"filters", Json::array({Json{{"extensions", Json::array({"txt"})}}})}},
       "a folder choice takes no `filters`"},
  };
  for (const auto& c : cases) {
    std::string error = c.save ? shell::decode_save_options(c.args).error() : shell::decode_open_options(c.args).error();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.args << " -> " << error;
    EXPECT_EQ(error.rfind(c.save ? "plugin:dialog|save" : "plugin:dialog|open", 0), 0u) << error;
  }
}

TEST(DialogOptions, AChooserOpensInTheLastChoicesFolderElseHome) {
  auto root = std::filesystem::temp_directory_path() / ("shell-start-folder-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "home" / "projects");
  const std::string home = (root / "home").string(), projects = (root / "home" / "projects").string();
  const std::string gone = (root / "gone").string(), file = (root / "home" / "notes.txt").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string last, home, start;
  };
  const std::vector<Case> cases = {
      {projects, home, projects},  // where the last folder was chosen
      {"", home, home},            // nothing chosen yet: home, never the recent files
      {gone, home, home},          // that folder went away meanwhile
      {file, home, home},          // not a folder
      {"", gone, ""},              // no home either: the toolkit's own choice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last + " | " + c.home);
    EXPECT_EQ(shell::chooser_start_folder(c.last, c.home), c.start);
  }
  std::filesystem::remove_all(root);
}

TEST(DialogPlugin, WithoutADisplayItRefusesAndMessageDialogsAreNotItsCommands) {
  auto app = harness::headless_app(shell::plugins::dialog(),
                                   harness::grants({"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message"}));
  auto r = harness::call(*app, "plugin:dialog|open", Json{{"directory", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "plugin:dialog|open: there is no display to show a dialog on");
  auto m = harness::call(*app, "plugin:dialog|message", Json{{"message", "hi"}});
  EXPECT_EQ(m.value, "plugin command plugin:dialog|message is not available in this application");
}

TEST(AtomicFile, ReplacesTheTargetPrivatelyAndLeavesNothingBehindOnFailure) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("quor-atomic-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "quorbench-data.json";
  { std::ofstream(target) << "old"; }
  ASSERT_TRUE(shell::write_file_atomically(target, "новое содержимое"));
  std::stringstream read;
  read << std::ifstream(target).rdbuf();
  EXPECT_EQ(read.str(), "новое содержимое");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = shell::write_file_atomically(dir / "no-such-folder" / "x.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("could not create a temporary file beside"), std::string::npos) << missing.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}
