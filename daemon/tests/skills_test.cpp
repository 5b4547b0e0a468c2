// Installed skills of the real daemon: read from the project's and the user's skills folders at every
// request, the project's winning a shared name, and never reached through a link or a name that leads out.

#include <cstdlib>

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;

class Skills : public Daemon {
 protected:
  // The base class has already started a daemon with the old HOME. A process takes its environment
  // at the start, so HOME is changed first and the daemon then started again; in the other order
  // it would read the real user's skills.
  void SetUp() override {
    Daemon::SetUp();
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    user_ = dir_ / "user";
    fs::create_directories(user_);
    ::setenv("HOME", user_.c_str(), 1);
    child_.reset();
    start();
  }
  // HOME belongs to the test process and would leak into the tests after this one.
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    Daemon::TearDown();
  }
  // Writes a skill where the daemon looks for it. The folder's name is the skill's name, and root
  // is either a project or a home.
  static void skill(const fs::path& root, const std::string& name, const std::string& text) {
    spit(root / ".quorbench" / "skills" / name / "SKILL.md", text);
  }
  Answer get_path(const std::string& path, bool token = true) { return send("GET", path, std::nullopt, token); }
  fs::path user_;
  std::optional<std::string> saved_home_;
};

TEST_F(Skills, ProjectAndPersonalSkillsAreListedAndTheProjectWinsAName) {
  // The name in the frontmatter differs from the folder on purpose: the list below must show
  // release-notes.
  skill(ws_, "release-notes", "---\nname: ignored\ndescription: \"Пишет заметки к выпуску\"\nversion: 1.2.0\ntags: [git, docs]\n---\n# Заметки\nШаги.\n");
  skill(user_, "release-notes", "---\ndescription: личная версия\n---\nтело\n");
  skill(user_, "api.review", "# Без frontmatter\n");
  // A folder without SKILL.md is no skill, so it does not count among the three expected.
  spit(ws_ / ".quorbench" / "skills" / "no-file" / "README.md", "not a skill");

  Answer listed = get_path("/skills");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  const Json& s = listed.body["skills"];
  // Sorted by name, with the project's entry before the user's where a name is shared. The hidden
  // personal one stays in the list, marked with what shadows it.
  ASSERT_EQ(s.size(), 3u) << s.dump();
  EXPECT_EQ(s[0]["name"], "api.review");
  EXPECT_EQ(s[0]["source"], "user");
  EXPECT_EQ(s[0]["description"], "");
  EXPECT_EQ(s[0]["version"], nullptr);
  EXPECT_EQ(s[1]["name"], "release-notes");
  EXPECT_EQ(s[1]["source"], "project");
  EXPECT_EQ(s[1]["description"], "Пишет заметки к выпуску");
  EXPECT_EQ(s[1]["version"], "1.2.0");
  EXPECT_EQ(s[1]["tags"], Json::array({"git", "docs"}));
  EXPECT_EQ(s[1]["shadowedBy"], nullptr);
  EXPECT_EQ(s[2]["source"], "user");
  EXPECT_EQ(s[2]["shadowedBy"], "project");

  Answer doc = get_path("/skills/release-notes");
  ASSERT_EQ(doc.status, 200) << doc.body.dump();
  // The body begins after the frontmatter; for a file without one it is the whole text.
  EXPECT_EQ(doc.body["body"], "# Заметки\nШаги.\n");
  EXPECT_EQ(doc.body["path"], (ws_ / ".quorbench/skills/release-notes/SKILL.md").string());
  EXPECT_EQ(get_path("/skills/api.review").body["body"], "# Без frontmatter\n");

  // Read from disk each time: a skill put in place shows at the next reload.
  skill(user_, "later", "---\ndescription: позже\n---\n");
  HttpResponse reloaded = call("POST", "/skills/reload", {{"x-quor-token", TOKEN}});
  ASSERT_EQ(reloaded.status, 200);
  EXPECT_EQ(json(reloaded)["skills"].size(), 4u);
  EXPECT_EQ(call("POST", "/skills/reload").status, 401);
}

TEST_F(Skills, NamesAndLinksThatLeadOutAreRefused) {
  // Both targets outside contain the word "secret", which the loop below looks for in each answer.
  spit(dir_ / "outside" / "SKILL.md", "secret instructions");
  spit(dir_ / "outside-file", "secret file");
  fs::create_directories(ws_ / ".quorbench" / "skills" / "linked-file");
  // Two ways out: here the skill's folder is itself a link, while on the next line the folder is
  // real and the file in it is the link.
  fs::create_directory_symlink(dir_ / "outside", ws_ / ".quorbench" / "skills" / "linked-dir");
  fs::create_symlink(dir_ / "outside-file", ws_ / ".quorbench" / "skills" / "linked-file" / "SKILL.md");
  skill(ws_, "big", std::string(257 * 1024, 'a'));

  // The list passes over such entries without an error; asking for one by name gives the reason as
  // a status.
  EXPECT_EQ(get_path("/skills").body["skills"], Json::array()) << "nothing readable is listed";
  struct Case {
    const char* path;
    int status;
  };
  // Dots and slashes are tried in encoded form too, as the name has to be judged after decoding:
  // a%2F..%2F.. becomes a/../.. and is refused. The 257 KiB file is too large to be read.
  const Case cases[] = {
      {"/skills/linked-dir", 403},     {"/skills/linked-file", 403}, {"/skills/big", 422},
      {"/skills/..", 400},             {"/skills/%2E%2E", 400},      {"/skills/.hidden", 400},
      {"/skills/a%2F..%2F..", 400},    {"/skills/missing", 404},
  };
  for (const Case& c : cases) {
    Answer a = get_path(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body.dump();
    EXPECT_EQ(a.body.dump().find("secret"), std::string::npos) << c.path;
  }
}

// The workspace in the query takes the place of the daemon's own, so its skill is the single one
// listed.
TEST_F(Skills, AnotherWorkspaceIsReadOnlyWithTheToken) {
  fs::path other = dir_ / "other";
  skill(other, "elsewhere", "---\ndescription: другой проект\n---\n");
  const std::string path = "/skills?workspace=" + other.string();
  EXPECT_EQ(get_path(path, false).status, 401);
  Answer a = get_path(path, true);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body["skills"].size(), 1u);
  EXPECT_EQ(a.body["skills"][0]["name"], "elsewhere");
  EXPECT_EQ(get_path("/skills/elsewhere?workspace=" + other.string(), true).status, 200);
  // A workspace that does not exist is an error, which tells a mistyped folder from a project
  // without skills.
  EXPECT_EQ(get_path("/skills?workspace=" + (dir_ / "nowhere").string(), true).status, 404);
}

}  // namespace
