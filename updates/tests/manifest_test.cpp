/*
 * Checks how an update manifest is fetched over HTTPS and how its bytes become text. The decoding
 * cases call the decoder directly, while the fetch tests run against a local server whose routes
 * set the status, headers, delays and body. Each fetch answers with one JSON object, and the
 * server's request log shows which requests really went out. Several tests also check that failure
 * details name the file or host and not the full URL.
 */
#include <gtest/gtest.h>

#include "quor/updates/charset.hpp"
#include "quor/updates/manifest.hpp"
#include "support.hpp"

namespace quor::updates {
namespace {

using test::TempDir;
using test::UpdateServer;

TEST(DecodeBody, FollowsLabelsAndByteOrderMarks) {
  struct Case {
    std::string bytes;
    const char* content_type;  // null: no header
    std::string text;
  };
  // A byte order mark beats the header's label; with neither a mark nor a known label the text is
  // read as UTF-8, and bad bytes become U+FFFD. The pair D83D DE00 gives 0x10000 + 0x3D × 0x400 +
  // 0x200 = U+1F600, while a lone D83D is replaced and the h after it is kept. Strings with zero
  // bytes pass a length, as they would otherwise end at the first zero. The mark is a separate
  // literal because the c of café would be read as another hex digit.
  const Case cases[] = {
      {"caf\xE9 \x80", "application/json; charset=ISO-8859-1", "café €"},  // the label means windows-1252
      {"\x81", "text/plain;charset=latin1", "\u0081"},
      {"caf\xE9", nullptr, "caf\uFFFD"},
      {"caf\xE9", "application/json", "caf\uFFFD"},
      {"caf\xE9", "application/json; charset=no-such-thing", "caf\uFFFD"},
      {"\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=iso-8859-1", "café"},  // the mark wins
      {std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=utf-8", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), nullptr, "hi"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), nullptr, "\U0001F600"},
      {std::string("\xFF\xFE\x3D\xD8h\0", 6), nullptr, "\uFFFDh"},
      {std::string("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"},
      {"\xC0", "text/plain; charset=\"windows-1251\"", "А"},
      {"\xC1", "text/plain; charset=koi8-r", "а"},
      {"\x82\xA0", "text/plain; charset=shift_jis", "あ"},
      {"\xB0\xA1", "text/plain; charset=euc-kr", "가"},
      {"anything", "text/plain; charset=iso-2022-kr", "\uFFFD"},
      {"\xE2\x82", "application/json", "\uFFFD"},
  };
  for (const auto& c : cases) {
    // A missing header is passed as nullopt, which is a different input from an empty one.
    auto ct = c.content_type ? std::optional<std::string_view>(c.content_type) : std::nullopt;
    EXPECT_EQ(decode_body(c.bytes, ct), c.text) << (c.content_type ? c.content_type : "(none)");
  }
  // Labels are matched without regard to case or surrounding spaces, and an unknown one gives no
  // encoding.
  EXPECT_EQ(encoding_for_label(" US-ASCII "), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
  EXPECT_FALSE(encoding_for_label("utf-7"));
}

class ManifestFetch : public ::testing::Test {
 protected:
  UpdateServer server;
  TempDir cache;
  // Built from the server and the cache folder, so it must stay declared after both.
  UpdateEnv env = server.env(cache.path());
};

TEST_F(ManifestFetch, AnswersTheDecodedBody) {
  // The single byte E9 isn't valid UTF-8 here; it comes out as é only if the charset in the header
  // is used.
  server.route("/updates/latest.json", "{\"notes\":\"caf\xE9\"}", Json::array({Json::object()}), std::nullopt,
               "application/json; charset=iso-8859-1");
  Json r = fetch_update_manifest(env, server.url("/updates/latest.json"));
  EXPECT_EQ(r, Json::parse(R"({"ok":true,"code":"ok","status":200,"body":"{\"notes\":\"café\"}","detail":null})"));
  // Sorted by name, body would come first; this checks that the answer keeps ok at the front.
  EXPECT_EQ(r.begin().key(), "ok");
  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  // The request must have gone over HTTP/2.
  EXPECT_EQ(log[0]["version"], "2.0");
}

TEST_F(ManifestFetch, RefusesBadUrlsWithoutAnyRequest) {
  // The messages quote only the last path part or the host. In the third row this keeps the user
  // name and password out of the answer.
  const std::pair<std::string, std::string> cases[] = {
      {"http://updates.quor.test:1/updates/latest.json",
       "the manifest URL \"latest.json\" is not an absolute https URL"},
      {server.url("/updates/latest.json", test::kOtherHost),
       "the manifest URL host \"other.quor.test\" is not in the allowed update hosts"},
      {"https://me:pw@updates.quor.test/latest.json",
       "the manifest URL host \"updates.quor.test\" is not in the allowed update hosts"},
  };
  for (const auto& [url, detail] : cases) {
    Json r = fetch_update_manifest(env, url);
    EXPECT_EQ(r["code"], "invalid-url");
    // Status 0 stands for no response at all.
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["detail"], detail);
  }
  EXPECT_TRUE(server.log().empty());
}

TEST_F(ManifestFetch, AnyStatusButTwoHundredIsHttp) {
  // 204 and 304 aren't errors in HTTP, but they bring no manifest, so they are refused like 404
  // and 500.
  for (int status : {404, 204, 304, 500}) {
    server.route("/updates/latest.json", "{}", Json::array({{{"status", status}}}));
    Json r = fetch_update_manifest(env, server.url("/updates/latest.json"));
    EXPECT_EQ(r, Json({{"ok", false}, {"code", "http"}, {"status", status}, {"body", ""},
                       {"detail", "the update mirror answered HTTP " + std::to_string(status)}}));
  }
}

TEST_F(ManifestFetch, FollowsRedirectsOnlyToAllowedHosts) {
  server.route("/updates/latest.json", "{\"v\":1}");
  // The first redirect leads to another allowed host and is followed; the one below leads to a
  // host that isn't allowed, so the 302 itself becomes the answer.
  server.route("/old.json", "", Json::array({{{"status", 302}, {"headers", {{"location", server.url("/updates/latest.json", test::kApiHost)}}}}}));
  server.route("/away.json", "", Json::array({{{"status", 302}, {"headers", {{"location", server.url("/updates/latest.json", test::kOtherHost)}}}}}));
  Json ok = fetch_update_manifest(env, server.url("/old.json"));
  EXPECT_EQ(ok["body"], "{\"v\":1}");
  Json refused = fetch_update_manifest(env, server.url("/away.json"));
  EXPECT_EQ(refused["code"], "http");
  EXPECT_EQ(refused["status"], 302);
  test::expect_no_url(refused);
  std::vector<std::string> seen;
  for (const auto& req : server.log()) seen.push_back(req["path"].get<std::string>());
  // The manifest path appears once, from the first fetch. A second entry at the end would mean
  // that the refused redirect was followed.
  EXPECT_EQ(seen, (std::vector<std::string>{"/old.json", "/updates/latest.json", "/away.json"}));
}

TEST_F(ManifestFetch, TransportFailuresNameOnlyTheLabel) {
  // Stalled after the head: the overall time-out ends it with the status already known.
  env.timeouts.manifest_total = std::chrono::milliseconds(800);
  server.route("/updates/latest.json", "{}", Json::array({{{"stallMs", 5000}}}));
  Json stalled = fetch_update_manifest(env, server.url("/updates/latest.json"));
  EXPECT_EQ(stalled["code"], "network");
  EXPECT_EQ(stalled["status"], 200);
  EXPECT_EQ(stalled["body"], "");
  // rfind with position 0 tests for a prefix; the text in the brackets is left open.
  EXPECT_EQ(stalled["detail"].get<std::string>().rfind("latest.json: download timed out (", 0), 0u) << stalled;
  test::expect_no_url(stalled);

  // Nothing listens: no response at all.
  UpdateEnv closed = env;
  // The host:port:address form used by curl, which sends this name to the local machine without
  // DNS.
  closed.resolve = {std::string(test::kUpdateHost) + ":9:127.0.0.1"};
  Json refused = fetch_update_manifest(closed, "https://updates.quor.test:9/updates/latest.json");
  EXPECT_EQ(refused["status"], 0);
  EXPECT_EQ(refused["detail"].get<std::string>().rfind("latest.json: connection failed (", 0), 0u) << refused;
  test::expect_no_url(refused);

  // A certificate from another CA is a failed connection, not a manifest.
  UpdateEnv untrusted = env;
  untrusted.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  Json tls = fetch_update_manifest(untrusted, server.url("/updates/latest.json"));
  EXPECT_EQ(tls["code"], "network");
  EXPECT_NE(tls["detail"].get<std::string>().find("connection failed"), std::string::npos) << tls;
}

TEST_F(ManifestFetch, RefusesAManifestOverTheSizeLimit) {
  env.limits.max_manifest_bytes = 64;
  // One byte over the limit of 64.
  server.route("/updates/latest.json", std::string(65, ' '));
  // With no length announced, the limit can only be applied by counting the bytes as they arrive.
  server.route("/chunked.json", std::string(65, ' '), Json::array({{{"noLength", true}}}));
  for (const char* path : {"/updates/latest.json", "/chunked.json"}) {
    Json r = fetch_update_manifest(env, server.url(path));
    EXPECT_EQ(r["code"], "network") << path;
    EXPECT_NE(r["detail"].get<std::string>().find("larger than the limit of 64 bytes"), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace quor::updates
