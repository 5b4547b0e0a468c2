// Usage statistics of the real daemon: a status that says nothing is sent, the two switches kept as the
// user sets them (also across a restart), and an account token held in memory only.

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;

class Telemetry : public Daemon {
 protected:
  // The body goes out as raw text, so a test can post broken JSON as easily as valid JSON. The
  // calls with token = false are the ones expected to get 401.
  Answer send(const std::string& path, const std::string& body, bool token = true) {
    return send_text("POST", path, body, token);
  }
  Json status() {
    HttpResponse r = call("GET", "/telemetry/status", {{"x-quor-token", TOKEN}});
    EXPECT_EQ(r.status, 200);
    return json(r);
  }
};

TEST_F(Telemetry, TheSwitchesAreKeptAndNothingIsEverSent) {
  Json first = status();
  EXPECT_EQ(first["enabled"], false);
  EXPECT_EQ(first["autoUpdate"], false);
  EXPECT_EQ(first["sending"], false);
  EXPECT_EQ(first["optOutPending"], false);
  EXPECT_EQ(first["lastSentAt"], nullptr);
  EXPECT_EQ(first["installId"].get<std::string>().size(), 32u);

  Answer on = send("/telemetry/config", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  EXPECT_EQ(on.body["enabled"], true);
  EXPECT_EQ(on.body["autoUpdate"], false) << "the other switch stays as it was";
  EXPECT_EQ(on.body["sending"], false) << "switched on, still nothing leaves the machine";
  EXPECT_NE(on.body["inactiveReason"], "env");
  EXPECT_EQ(send("/telemetry/config", R"({"autoUpdate":true})").body["autoUpdate"], true);

  // The first daemon is let go before start(), so the next status comes from a new process and can
  // only repeat switches and an install id that were stored.
  child_.reset();
  start();
  Json after = status();
  EXPECT_EQ(after["enabled"], true);
  EXPECT_EQ(after["autoUpdate"], true);
  EXPECT_EQ(after["installId"], first["installId"]);
}

TEST_F(Telemetry, ASwitchThatIsNotTrueOrFalseChangesNothing) {
  // The body is valid here and only the token is left out; the status check at the end covers this
  // call too.
  EXPECT_EQ(send("/telemetry/config", R"({"enabled":true})", false).status, 401);
  // The third body pairs a valid "enabled" with a numeric "autoUpdate": the whole request must be
  // refused, not half applied. The last one is JSON cut off in the middle.
  for (const char* body : {R"({})", R"({"enabled":"yes"})", R"({"enabled":true,"autoUpdate":1})", R"([true])", R"({"enabled":)"}) {
    Answer a = send("/telemetry/config", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body["code"], "INVALID_BODY") << body;
  }
  EXPECT_EQ(status()["enabled"], false);
}

TEST_F(Telemetry, TheAccountTokenIsHeldInMemoryOnly) {
  const std::string secret = "acct-token-0123456789";
  EXPECT_EQ(send("/telemetry/account", Json{{"token", secret}}.dump(), false).status, 401);
  for (const std::string& body : {std::string(R"({})"), std::string(R"({"token":5})"), std::string(R"({"token":"  "})")}) {
    EXPECT_EQ(send("/telemetry/account", body).status, 400) << body;
  }
  // 17 * 1024 = 17408 characters get 413, an answer of its own, apart from the 400 for a malformed
  // token.
  EXPECT_EQ(send("/telemetry/account", Json{{"token", std::string(17 * 1024, 'a')}}.dump()).status, 413);

  Answer linked = send("/telemetry/account", Json{{"token", secret}}.dump());
  ASSERT_EQ(linked.status, 200) << linked.body.dump();
  EXPECT_EQ(linked.body["account"], true);
  EXPECT_EQ(status()["account"], true);
  // Changing a switch while the token is held gives the daemon a reason to write its settings,
  // which makes the search of telemetry.json below meaningful.
  EXPECT_EQ(send("/telemetry/config", R"({"enabled":true})").status, 200);
  EXPECT_EQ(slurp(dir_ / "home" / "telemetry.json").find(secret), std::string::npos);
  EXPECT_EQ(send("/telemetry/account", R"({"token":null})").body["account"], false);

  // The null above unlinked the account, so it is linked again; otherwise the false after the
  // restart would prove nothing.
  send("/telemetry/account", Json{{"token", secret}}.dump());
  child_.reset();
  start();
  EXPECT_EQ(status()["account"], false) << "a restarted daemon has to be told the token again";
}

}  // namespace
