// Problem reports of the real daemon: stored with their secrets cut out, read and triaged only with the
// administrator's key, kept across a restart, and refused whole when they cannot be a report.

#include <cstdlib>

#include "daemon_fixture.hpp"
#include "redact.hpp"

namespace {

using namespace quord_test;

const std::string ADMIN_KEY = "local-admin-key";

class Reports : public Daemon {
 protected:
  void SetUp() override {
    ::setenv("QUOR_ADMIN_KEY", ADMIN_KEY.c_str(), 1);
    Daemon::SetUp();
  }
  void TearDown() override {
    ::unsetenv("QUOR_ADMIN_KEY");
    Daemon::TearDown();
  }
  Answer report(const Json& body) { return send("POST", "/reports", body); }
  std::string made(const char* title, const char* kind = "bug") {
    Answer a = report(Json{{"kind", kind}, {"title", title}, {"description", "шаги"}, {"app_version", "0.10.2"}, {"os", "X11"}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["report"].value("id", std::string("none"));
  }
  Answer reports(const std::string& query = "", std::optional<std::string> key = ADMIN_KEY) {
    return send("GET", "/reports" + query, std::nullopt, true, std::move(key));
  }
  Answer set(const std::string& id, const Json& body, bool token = true, std::optional<std::string> key = ADMIN_KEY) {
    return send("POST", "/reports/" + id + "/status", body, token, std::move(key));
  }
};

TEST_F(Reports, AReportIsStoredWithoutItsSecretsAndReadOnlyWithTheKey) {
  const std::string pasted =
      "Запуск упал.\nAuthorization: Bearer abc.def-123\nmy api_key=\"sk-proj-abcdefghijkl\" and password: hunter2\n"
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\nконец";
  Json body{{"kind", "issue"}, {"title", "  Падает при запуске  "}, {"description", pasted}, {"app_version", "0.10.2"}, {"os", "X11; Linux"}};
  EXPECT_EQ(send("POST", "/reports", body, false).status, 401) << "a report needs the daemon token";
  Answer a = report(body);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const Json& r = a.body["report"];
  EXPECT_EQ(r["id"].get<std::string>().rfind("rep-", 0), 0u);
  EXPECT_EQ(r["title"], "Падает при запуске");
  EXPECT_EQ(r["status"], "new");
  EXPECT_EQ(r["kind"], "issue");
  EXPECT_EQ(r["description"],
            "Запуск упал.\nAuthorization: [секрет скрыт]\nmy api_key=\"[секрет скрыт]\" and password: [секрет скрыт]\n"
            "[ключ скрыт]\nконец");
  EXPECT_EQ(r["created_at"].get<std::string>().size(), 24u) << r["created_at"];
  const std::string stored = slurp(dir_ / "home" / "reports.json");
  EXPECT_NE(stored.find("Падает при запуске"), std::string::npos);
  for (const char* secret : {"abc.def-123", "sk-proj", "hunter2", "b3BlbnNz"}) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;

  struct Refusal {
    std::optional<std::string> key;
    const char* code;
  };
  for (const Refusal& c : {Refusal{std::nullopt, "ADMIN_KEY_REQUIRED"}, Refusal{"", "ADMIN_KEY_REQUIRED"}, Refusal{"local-admin-kez", "ADMIN_KEY_INVALID"}}) {
    Answer refused = reports("", c.key);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body["code"], c.code);
    EXPECT_FALSE(refused.body.contains("reports"));
  }
  Answer listed = reports();
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["reports"].size(), 1u);
  EXPECT_EQ(listed.body["reports"][0], r);
}

TEST_F(Reports, WhatCannotBeAReportIsRefusedAndNothingIsKept) {
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  const Json ok{{"kind", "bug"}, {"title", "t"}, {"description", "d"}};
  auto with = [&](const char* name, Json value) { Json b = ok; b[name] = std::move(value); return b.dump(); };
  const Case cases[] = {
      {"[1]", 400, "INVALID_BODY"},
      {"{\"kind\":", 400, "INVALID_BODY"},
      {with("kind", "crash"), 400, "INVALID_KIND"},
      {with("kind", nullptr), 400, "INVALID_KIND"},
      {with("title", "   "), 400, "REPORT_INCOMPLETE"},
      {with("description", "\n"), 400, "REPORT_INCOMPLETE"},
      {with("title", 5), 400, "INVALID_BODY"},
      {with("os", Json::array()), 400, "INVALID_BODY"},
      {with("title", std::string(301, 'a')), 413, "REPORT_TOO_LARGE"},
      {with("description", std::string(40'001, 'a')), 413, "REPORT_TOO_LARGE"},
      {with("app_version", std::string(201, 'a')), 413, "REPORT_TOO_LARGE"},
      {with("description", std::string(300 * 1024, 'a')), 413, "REPORT_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    Answer a = send_text("POST", "/reports", c.body, true, std::nullopt);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(a.body["code"], c.code) << c.body.substr(0, 80);
    EXPECT_EQ(a.body["isError"], true);
  }
  // A title of exactly 300 characters in Cyrillic (600 bytes) is still a title.
  std::string title;
  for (int i = 0; i < 300; ++i) title += "я";
  EXPECT_EQ(report(Json{{"kind", "feature"}, {"title", title}, {"description", "d"}}).status, 200);
  EXPECT_EQ(reports().body["reports"].size(), 1u);
}

TEST_F(Reports, TriageChangesTheStatusWithTheKeyAndTokenAndOutlivesARestart) {
  const std::string first = made("первый");
  const std::string second = made("второй", "feature");

  EXPECT_EQ(set(first, Json{{"status", "triage"}}, false).status, 401) << "a status change needs the daemon token";
  EXPECT_EQ(set(first, Json{{"status", "triage"}}, true, std::nullopt).status, 403) << "and the key";
  struct Case {
    std::string id;
    Json body;
    int status;
    const char* code;
  };
  const Case refused[] = {
      {first, Json{{"status", "done"}}, 400, "INVALID_STATUS"},
      {first, Json::object(), 400, "INVALID_STATUS"},
      {"rep-missing", Json{{"status", "fixed"}}, 404, "REPORT_NOT_FOUND"},
      {"..%2F..%2Fjournal", Json{{"status", "fixed"}}, 400, "INVALID_REPORT_ID"},
  };
  for (const Case& c : refused) {
    Answer a = set(c.id, c.body);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.body["code"], c.code) << c.id;
  }

  Answer changed = set(first, Json{{"status", "triage"}});
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_EQ(changed.body["report"]["status"], "triage");
  EXPECT_EQ(reports("?status=bogus").status, 400);

  child_.reset();
  start();
  Answer all = reports();
  ASSERT_EQ(all.body["reports"].size(), 2u);
  EXPECT_EQ(all.body["reports"][0]["id"], second) << "newest first";
  EXPECT_EQ(all.body["reports"][1]["status"], "triage");
  Answer triaged = reports("?status=triage");
  ASSERT_EQ(triaged.body["reports"].size(), 1u);
  EXPECT_EQ(triaged.body["reports"][0]["id"], first);
  EXPECT_EQ(reports("?status=new").body["reports"][0]["id"], second);
}

TEST_F(Reports, AnUnreadableStoreIsSetAsideNotOverwritten) {
  child_.reset();
  spit(dir_ / "home" / "reports.json", "{\"reports\": [cut by a crash");
  start();
  made("после сбоя");
  EXPECT_EQ(reports().body["reports"].size(), 1u);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir_ / "home")) {
    if (e.path().filename().string().rfind("reports.json.unreadable-", 0) == 0) kept = slurp(e.path()) == "{\"reports\": [cut by a crash";
  }
  EXPECT_TRUE(kept);
}

TEST_F(Reports, AFullStoreForgetsItsOldestClosedReportOnly) {
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back(made(("r" + std::to_string(i)).c_str()));
  Answer refused = report(Json{{"kind", "bug"}, {"title", "лишний"}, {"description", "d"}});
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body["code"], "REPORT_STORE_FULL");
  ASSERT_EQ(set(ids[7], Json{{"status", "closed"}}).status, 200);
  ASSERT_EQ(set(ids[9], Json{{"status", "closed"}}).status, 200);
  const std::string extra = made("ещё один");
  EXPECT_EQ(reports().body["reports"][0]["id"], extra);
  Json closed = reports("?status=closed").body["reports"];
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["id"], ids[9]);
  EXPECT_EQ(reports().body["reports"].size(), 500u);
}

class ReportsWithoutKey : public Daemon {};

TEST_F(ReportsWithoutKey, NobodyReadsReportsWhenTheDaemonHasNoKey) {
  HttpResponse r = call("GET", "/reports", {{"x-admin-key", ""}, {"x-quor-token", TOKEN}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json(r)["code"], "ADMIN_KEY_NOT_CONFIGURED");
}

TEST(RemoveSecrets, EachKindOfSecretBecomesAMarkerAndOrdinaryTextStays) {
  const std::string S(quord::SECRET_MARKER);
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"обычный текст, путь src/main.cpp и версия 1.2.3", "обычный текст, путь src/main.cpp и версия 1.2.3"},
      {"curl -H 'Authorization: Bearer xyz' https://a", "curl -H 'Authorization: " + S},
      {"bearer tok123, next", "bearer " + S + ", next"},
      {"keys ghp_abcdefgh12 sk-proj-abcdefgh xoxb-12345678 AKIAABCDEFGH quor_abcdefgh", "keys " + S + " " + S + " " + S + " " + S + " " + S},
      {"sk-abc ghp_1234567", "sk-abc ghp_1234567"},
      {R"({"api_key": "v1", "name": "x", "Token":"t\"q"})", R"({"api_key": ")" + S + R"(", "name": "x", "Token":")" + S + R"("})"},
      {"password='a b' secret=x&y=1 mytoken=z", "password='" + S + "' secret=" + S + "&y=1 mytoken=z"},
      {"hash 0123456789abcdef0123456789abcdef01 and aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "hash " + S + " and aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n(the rest was not pasted)", std::string(quord::KEY_MARKER)},
      {"token: [секрет скрыт] stays", "token: [секрет скрыт] stays"},
  };
  for (const Case& c : cases) {
    auto got = quord::remove_secrets(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

}  // namespace
