// Links opened from the desktop window: only http, https and mailto, handed to the opener as one argument
// with no shell between, and only with the daemon token.

#include <sys/stat.h>

#include <cstdlib>

#include "daemon_fixture.hpp"
#include "open_external.hpp"

namespace {

using namespace quord_test;

TEST(OpenExternal, OnlyWebAndMailLinksAreOpenable) {
  for (const char* ok : {"https://example.com/a?b=1&c=$(id)", "http://localhost:3000/", "mailto:owner@example.com",
                         "MAILTO:a@b.c", "https://user@example.com/"}) {
    EXPECT_TRUE(quord::openable_link(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-h", "--help https://example.com", "mailto:",
                          "https://", "https://example.com/\nx", "ssh://host", "", "example.com"}) {
    EXPECT_FALSE(quord::openable_link(bad)) << bad;
  }
}

class OpenLinks : public Daemon {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quor-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tools_ = pattern;
    opener_ = tools_ / "opener";
    // Records its arguments one per line; a link asking for it makes the opener fail.
    spit(opener_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (tools_ / "args").string() +
                      "'; done\ncase \"$1\" in *fail*) exit 3;; esac\n");
    ::chmod(opener_.c_str(), 0755);
    ::setenv("QUOR_TEST_OPENER", opener_.c_str(), 1);
    Daemon::SetUp();
  }
  void TearDown() override {
    ::unsetenv("QUOR_TEST_OPENER");
    Daemon::TearDown();
    fs::remove_all(tools_);
  }
  Answer open(const Json& body, bool token = true) { return send("POST", "/open-external", body, token); }
  fs::path tools_, opener_;
};

TEST_F(OpenLinks, TheLinkReachesTheOpenerAsOneArgumentAndNothingElseRuns) {
  const std::string link = "https://example.com/?q=a b&x=$(touch " + (tools_ / "pwned").string() + ");echo";
  Answer bad_space = open(Json{{"url", link}});
  EXPECT_EQ(bad_space.status, 400) << "a blank is not part of a link";

  const std::string tricky = "https://example.com/?x=$(touch%20" + (tools_ / "pwned").string() + ")&y=`id`;echo";
  Answer a = open(Json{{"url", tricky}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body, Json({{"ok", true}}));
  EXPECT_EQ(open(Json{{"url", "mailto:owner@example.com"}}).status, 200);
  EXPECT_EQ(slurp(tools_ / "args"), tricky + "\nmailto:owner@example.com\n");
  EXPECT_FALSE(fs::exists(tools_ / "pwned"));

  Answer failed = open(Json{{"url", "https://example.com/fail"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body["error"].get<std::string>().find("завершился с кодом 3"), std::string::npos);

  for (const Json& body : {Json{{"url", "file:///etc/passwd"}}, Json{{"url", "-h"}}, Json{{"url", 5}}, Json::object()}) {
    Answer r = open(body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body["error"], "Открываются только адреса http, https и mailto") << body.dump();
  }
  EXPECT_EQ(open(Json{{"url", "https://example.com/"}}, false).status, 401);
  EXPECT_EQ(slurp(tools_ / "args"), tricky + "\nmailto:owner@example.com\nhttps://example.com/fail\n")
      << "nothing refused reached the opener";
}

}  // namespace
