#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.hpp"
#include "plugin_harness.hpp"
#include "shell/http_scope.hpp"
#include "shell/plugins.hpp"

using harness::Json;
using harness::Reply;

namespace {

std::string b64(const std::string& bytes) {
  gchar* t = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(t);
  g_free(t);
  return out;
}

std::string unb64(const std::string& text) {
  gsize len = 0;
  guchar* d = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(d), len);
  g_free(d);
  return out;
}

shell::CommandScope allow(const std::vector<std::string>& patterns, const std::vector<std::string>& denied = {}) {
  shell::CommandScope s;
  for (const auto& p : patterns) s.allow.push_back(Json{{"url", p}});
  for (const auto& p : denied) s.deny.push_back(Json{{"url", p}});
  return s;
}

const std::vector<std::string> kHttpKeys = {"plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
                                            "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"};

}  // namespace

TEST(HttpScope, PatternsMatchTheWayUrlPatternsDo) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://api.example.dev/*", "https://api.example.dev/", true},
      {"https://api.example.dev/*", "https://api.example.dev/v1/models?x=1#top", true},
      {"https://api.example.dev/*", "https://API.Example.DEV/v1", true},
      {"https://api.example.dev/*", "https://api.example.dev:443/v1", true},    // default port is no port
      {"https://api.example.dev/*", "https://api.example.dev:8443/v1", false},  // no port unless given
      {"https://api.example.dev/*", "http://api.example.dev/v1", false},
      {"https://api.example.dev/*", "https://api.example.dev.evil.test/v1", false},
      {"https://api.example.dev/*", "https://evil.test/api.example.dev/", false},
      {"https://api.example.dev/*", "https://api.example.dev@evil.test/", false},
      {"https://api.example.dev/*", "https://user:pw@api.example.dev/", true},  // credentials are not part of the pattern
      {"https://api.example.dev/*", "https://xapi.example.dev/", false},
      {"https://api.example.dev/v1/*", "https://api.example.dev/v1/../admin", false},  // dot segments resolved first
      {"https://api.example.dev/v1/*", "https://api.example.dev/v1/a/./b", true},
      {"https://api.example.dev/v1/*", "https://api.example.dev/v1", false},
      {"https://api.example.dev/v1/*", "https://api.example.dev/V1/x", false},  // paths compare with case
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/a", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8081/a", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1/a", false},
      {"https://*.example.dev/*", "https://a.b.example.dev/x", true},
      {"https://*.example.dev/*", "https://example.dev/x", false},
      {"https://:tenant.example.dev/*", "https://acme.example.dev/x", true},
      {"https://:tenant.example.dev/*", "https://a.b.example.dev/x", false},
      {"https://api.example.dev/users/:id", "https://api.example.dev/users/42", true},
      {"https://api.example.dev/users/:id", "https://api.example.dev/users/42/keys", false},
      {"https://api.example.dev/search?q=*", "https://api.example.dev/search?q=cats", true},
      {"https://api.example.dev/search?q=*", "https://api.example.dev/search?page=2", false},
      {"*://api.example.dev/*", "http://api.example.dev/x", true},
      {"https://api.example.dev:*/*", "https://api.example.dev:9999/x", true},
  };
  for (const auto& c : cases) {
    auto pattern = shell::UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    auto url = shell::parse_http_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.match) << c.pattern << " vs " << c.url;
  }
  for (const char* bad : {"api.example.dev/*", "https://api.example.dev/(v1|v2)/*", "https://api.example.dev/{a}?",
                          "https:///x", "https://api.example.dev/a+"}) {
    EXPECT_FALSE(shell::UrlPattern::parse(bad)) << bad;
  }
  for (const char* not_http : {"ftp://api.example.dev/", "file:///etc/passwd", "/relative", "https://", "javascript:x"}) {
    EXPECT_FALSE(shell::parse_http_url(not_http)) << not_http;
  }
}

TEST(HttpScope, DenyWinsAndUnreadableTablesFailClosed) {
  auto url = *shell::parse_http_url("https://api.example.dev/v1/admin/x");
  auto other = *shell::parse_http_url("https://api.example.dev/v1/models");
  auto s = allow({"https://api.example.dev/*"}, {"https://api.example.dev/v1/admin/*"});
  EXPECT_FALSE(shell::url_allowed_by_scope(url, &s));
  EXPECT_TRUE(shell::url_allowed_by_scope(other, &s));
  EXPECT_FALSE(shell::url_allowed_by_scope(other, nullptr));
  shell::CommandScope empty;
  EXPECT_FALSE(shell::url_allowed_by_scope(other, &empty));
  shell::CommandScope bad_deny = allow({"https://api.example.dev/*"});
  bad_deny.deny.push_back(Json{{"url", "https://api.example.dev/(x)"}});
  EXPECT_FALSE(shell::url_allowed_by_scope(other, &bad_deny));
  shell::CommandScope odd_allow;
  odd_allow.allow = {Json("https://api.example.dev/*"), Json{{"url", 3}}, Json{{"url", "https://api.example.dev/*"}}};
  EXPECT_TRUE(shell::url_allowed_by_scope(other, &odd_allow));
  odd_allow.allow.pop_back();
  EXPECT_FALSE(shell::url_allowed_by_scope(other, &odd_allow));
  EXPECT_EQ(shell::display_url(*shell::parse_http_url("https://u:secret@api.example.dev:8443/a?b=1#c")),
            "https://api.example.dev:8443/a?b=1");
}

namespace {

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

std::string pattern_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The test server's routes.
void routes(const loopback::Request& r, loopback::Connection& c, const std::string& other_origin) {
  const std::string& t = r.target;
  if (t == "/hello") {
    c.write("HTTP/1.1 201 Created Here\r\nX-One: a\r\nSet-Cookie: s=1\r\nSet-Cookie: t=2\r\nX-Latin: caf\xe9\r\n"
            "Content-Length: 256\r\nConnection: close\r\n\r\n" + all_bytes());
  } else if (t == "/echo" || t.rfind("/echo?", 0) == 0) {
    Json headers = Json::object();
    for (const auto& [n, v] : r.headers) headers[n] = v;
    Json e{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}};
    c.write(loopback::response(200, "OK", e.dump(-1, ' ', false, Json::error_handler_t::replace),
                               {{"Content-Type", "application/json"}}));
  } else if (t == "/to-hello") {
    c.write(loopback::response(302, "Found", "", {{"Location", "/hello"}}));
  } else if (t == "/to-other") {
    c.write(loopback::response(302, "Found", "", {{"Location", other_origin + "/echo"}}));
  } else if (t == "/to-off-scope") {
    c.write(loopback::response(307, "Temporary Redirect", "", {{"Location", "http://localhost:1/secret"}}));
  } else if (t == "/see-other") {
    c.write(loopback::response(303, "See Other", "", {{"Location", "/echo"}}));
  } else if (t == "/keep-method") {
    c.write(loopback::response(307, "Temporary Redirect", "", {{"Location", "/echo"}}));
  } else if (t.rfind("/loop", 0) == 0) {
    c.write(loopback::response(302, "Found", "", {{"Location", "/loop" + std::to_string(t.size())}}));
  } else if (t == "/chunked") {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 10; ++i) c.write("64\r\n" + std::string(100, 'x') + "\r\n");
    c.write("0\r\n\r\n");
  } else if (t == "/declared") {
    c.write(loopback::response(200, "OK", std::string(1000, 'y')));
  } else if (t == "/slow") {
    c.pause(std::chrono::seconds(5));
    c.write(loopback::response(200, "OK", "late"));
  } else if (t.rfind("/big/", 0) == 0) {
    std::string body = pattern_body(std::stoul(t.substr(5)));
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    for (std::size_t off = 0; off < body.size(); off += 65536) {
      if (!c.write(body.substr(off, 65536))) return;
    }
  } else if (t == "/stream") {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nfirst\r\n");
    c.pause(std::chrono::seconds(5));
  } else {
    c.write(loopback::response(404, "Not Found", "no route"));
  }
}

class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_ = std::make_unique<loopback::Server>([this](const loopback::Request& r, loopback::Connection& c) {
      routes(r, c, "");
    });
    server_ = std::make_unique<loopback::Server>([this](const loopback::Request& r, loopback::Connection& c) {
      routes(r, c, other_->origin());
    });
    app_ = harness::headless_app(shell::plugins::http(),
                                 harness::grants(kHttpKeys, allow({server_->origin() + "/*", other_->origin() + "/*"})));
    ASSERT_TRUE(app_);
  }

  Reply fetch(Json args) { return harness::call(*app_, "plugin:http|fetch", std::move(args)); }

  // fetch + send; on success the answer is the response head.
  Reply open(Json args) {
    Reply id = fetch(std::move(args));
    if (!id.ok) return id;
    return harness::call(*app_, "plugin:http|fetch_send", Json{{"rid", id.value}});
  }

  struct Body {
    bool ok = true;
    std::string bytes;
    std::string error;
    std::size_t largest_chunk = 0;
  };
  Body read_all(const Json& rid) {
    Body b;
    for (int guard = 0; guard < 10000; ++guard) {
      Reply r = harness::call(*app_, "plugin:http|fetch_read_body", Json{{"rid", rid}});
      if (!r.ok) {
        b.ok = false;
        b.error = r.value.get<std::string>();
        return b;
      }
      std::string chunk = unb64(r.value["data"].get<std::string>());
      b.largest_chunk = std::max(b.largest_chunk, chunk.size());
      b.bytes += chunk;
      if (r.value["done"].get<bool>()) return b;
    }
    b.ok = false;
    return b;
  }

  std::string url(const std::string& path) const { return server_->origin() + path; }

  std::unique_ptr<loopback::Server> other_, server_;
  harness::AppPtr app_;
};

}  // namespace

TEST_F(HttpPluginTest, ResponseHeadAndBinaryBodyComeBackFaithfully) {
  Reply head = open(Json{{"url", url("/hello#fragment")}});
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 201);
  EXPECT_EQ(head.value["statusText"], "Created Here");
  EXPECT_EQ(head.value["url"], url("/hello"));
  // Order and repeated names as sent; bytes above 0x7F read as the code point of the same number.
  Json expected = Json::array({Json::array({"X-One", "a"}), Json::array({"Set-Cookie", "s=1"}),
                               Json::array({"Set-Cookie", "t=2"}), Json::array({"X-Latin", "caf\xc3\xa9"}),
                               Json::array({"Content-Length", "256"}), Json::array({"Connection", "close"})});
  EXPECT_EQ(head.value["headers"], expected);
  Body body = read_all(head.value["rid"]);
  ASSERT_TRUE(body.ok) << body.error;
  EXPECT_EQ(body.bytes, all_bytes());
  // The body is forgotten once its end was read.
  EXPECT_FALSE(harness::call(*app_, "plugin:http|fetch_read_body", Json{{"rid", head.value["rid"]}}).ok);
}

TEST_F(HttpPluginTest, RequestCarriesMethodHeadersAndBodyUnchanged) {
  std::string payload = std::string("\x00\x01{\"a\":1}\xff", 11);
  Reply head = open(Json{{"method", "post"},
                         {"url", url("/echo?q=1")},
                         {"headers", Json::array({Json::array({"X-Token", "  abc  "}), Json::array({"Content-Length", "999"}),
                                                  Json::array({"X-Latin", "caf\xc3\xa9"})})},
                         {"body", b64(payload)}});
  ASSERT_TRUE(head.ok) << head.value;
  ASSERT_TRUE(read_all(head.value["rid"]).ok);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/echo?q=1");
  EXPECT_EQ(reqs[0].body, payload);
  EXPECT_EQ(reqs[0].header("X-Token"), "abc");
  EXPECT_EQ(reqs[0].header("X-Latin"), "caf\xe9");
  EXPECT_EQ(reqs[0].header("Content-Length"), "11");  // the transport's own, not the page's
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));   // no form type made up for the page
  EXPECT_FALSE(reqs[0].has_header("Expect"));

  Reply put = open(Json{{"method", "PUT"}, {"url", url("/echo")}});
  ASSERT_TRUE(put.ok) << put.value;
  ASSERT_TRUE(read_all(put.value["rid"]).ok);
  EXPECT_EQ(server_->requests().at(1).header("Content-Length"), "0");
}

TEST_F(HttpPluginTest, BadRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    Json args;
    std::string error;  // exact text, or a part of it when `exact` is false
    bool exact;
  };
  const std::string off_port = "http://127.0.0.1:1/x";
  const Case cases[] = {
      {Json{{"url", off_port}}, "url not allowed on the configured scope: " + off_port, true},
      {Json{{"url", "http://localhost:" + std::to_string(server_->port()) + "/hello"}},
       "url not allowed on the configured scope: http://localhost:" + std::to_string(server_->port()) + "/hello", true},
      {Json{{"url", "https://127.0.0.1:" + std::to_string(server_->port()) + "/hello"}}, "url not allowed", false},
      {Json{{"url", "http://user:hunter2@127.0.0.1:1/x"}}, "url not allowed on the configured scope: " + off_port, true},
      {Json{{"url", "file:///etc/passwd"}}, "not an absolute http or https address", false},
      {Json{{"url", 5}}, "needs a text `url`", false},
      {Json::array(), "needs an arguments object", false},
      {Json{{"url", url("/echo")}, {"headers", Json::array({Json::array({"X-A", "v\r\nInjected: 1"})})}},
       "is not a valid header value", false},
      {Json{{"url", url("/echo")}, {"headers", Json::array({Json::array({"Bad Name", "v"})})}}, "is not a header name", false},
      {Json{{"url", url("/echo")}, {"headers", Json::array({Json::array({"X-A", "\xe2\x82\xac"})})}},
       "is not a valid header value", false},
      {Json{{"url", url("/echo")}, {"headers", Json::object({{"X-A", "v"}})}}, "list of [name, value] pairs", false},
      {Json{{"url", url("/echo")}, {"body", b64("x")}}, "a GET or HEAD request cannot have a body", false},
      {Json{{"url", url("/echo")}, {"method", "POST"}, {"body", "not base64!"}}, "`body` must be base64", false},
      {Json{{"url", url("/echo")}, {"method", "CONNECT"}}, "the method CONNECT is not allowed", false},
      {Json{{"url", url("/echo")}, {"method", "GE T"}}, "not a method name", false},
      {Json{{"url", url("/echo")}, {"timeoutMs", -5}}, "`timeoutMs` must be a whole number", false},
      {Json{{"url", url("/echo")}, {"maxRedirects", 21}}, "`maxRedirects` must be a whole number from 0 to 20", false},
  };
  for (const auto& c : cases) {
    Reply r = fetch(c.args);
    ASSERT_FALSE(r.ok) << c.args;
    ASSERT_TRUE(r.value.is_string()) << r.value;
    if (c.exact) EXPECT_EQ(r.value.get<std::string>(), c.error);
    else EXPECT_NE(r.value.get<std::string>().find(c.error), std::string::npos) << r.value;
  }
  EXPECT_TRUE(server_->requests().empty());

  // Without a scope nothing passes.
  auto bare = harness::headless_app(shell::plugins::http(), harness::grants(kHttpKeys));
  Reply r = harness::call(*bare, "plugin:http|fetch", Json{{"url", url("/hello")}});
  EXPECT_EQ(r.value, "url not allowed on the configured scope: " + url("/hello"));
  for (const char* cmd : {"plugin:http|fetch_send", "plugin:http|fetch_read_body"}) {
    Reply unknown = harness::call(*app_, cmd, Json{{"rid", 999}});
    EXPECT_FALSE(unknown.ok) << cmd;
    EXPECT_NE(unknown.value.get<std::string>().find("999"), std::string::npos) << unknown.value;
  }
}

TEST_F(HttpPluginTest, RedirectsAreFollowedHereAndEveryHopIsChecked) {
  Reply in = open(Json{{"url", url("/to-hello")}});
  ASSERT_TRUE(in.ok) << in.value;
  EXPECT_EQ(in.value["url"], url("/hello"));
  EXPECT_EQ(in.value["status"], 201);
  EXPECT_EQ(read_all(in.value["rid"]).bytes, all_bytes());

  Reply off = open(Json{{"url", url("/to-off-scope")}});
  ASSERT_FALSE(off.ok);
  EXPECT_EQ(off.value, "url not allowed on the configured scope: http://localhost:1/secret");

  // 303 turns POST into GET without the body; 307 keeps both.
  Json post{{"method", "POST"}, {"headers", Json::array({Json::array({"Content-Type", "text/plain"})})}, {"body", b64("data")}};
  Json see = post;
  see["url"] = url("/see-other");
  Reply s = open(see);
  ASSERT_TRUE(s.ok) << s.value;
  Json echoed = Json::parse(read_all(s.value["rid"]).bytes);
  EXPECT_EQ(echoed["method"], "GET");
  EXPECT_EQ(echoed["body"], "");
  EXPECT_FALSE(echoed["headers"].contains("Content-Type"));
  Json keep = post;
  keep["url"] = url("/keep-method");
  Reply k = open(keep);
  ASSERT_TRUE(k.ok) << k.value;
  echoed = Json::parse(read_all(k.value["rid"]).bytes);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["body"], "data");

  // To another allowed origin: the credentials stay behind, other headers go along.
  Reply x = open(Json{{"url", url("/to-other")},
                      {"headers", Json::array({Json::array({"Authorization", "Bearer t0ken"}), Json::array({"X-Keep", "1"})})}});
  ASSERT_TRUE(x.ok) << x.value;
  EXPECT_EQ(x.value["url"], other_->origin() + "/echo");
  echoed = Json::parse(read_all(x.value["rid"]).bytes);
  EXPECT_FALSE(echoed["headers"].contains("Authorization"));
  EXPECT_EQ(echoed["headers"]["X-Keep"], "1");

  // Told to follow none, the redirect itself is the answer.
  Reply manual = open(Json{{"url", url("/to-hello")}, {"maxRedirects", 0}});
  ASSERT_TRUE(manual.ok) << manual.value;
  EXPECT_EQ(manual.value["status"], 302);
  EXPECT_EQ(manual.value["url"], url("/to-hello"));

  Reply loop = open(Json{{"url", url("/loop")}, {"maxRedirects", 3}});
  ASSERT_FALSE(loop.ok);
  EXPECT_EQ(loop.value, "request failed: too many redirects (more than 3)");
  EXPECT_EQ(other_->requests().size(), 1u);
}

TEST_F(HttpPluginTest, SizeCapsTimeOutsAndCancels) {
  // A body longer than the cap, with and without a declared length: the reader learns it, after the
  // bytes that fitted.
  Reply chunked = open(Json{{"url", url("/chunked")}, {"maxBytes", 250}});
  ASSERT_TRUE(chunked.ok) << chunked.value;
  Body b = read_all(chunked.value["rid"]);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error, "response body exceeds the limit of 250 bytes");
  EXPECT_LE(b.bytes.size(), 250u);
  Reply declared = open(Json{{"url", url("/declared")}, {"maxBytes", 999}});
  ASSERT_TRUE(declared.ok);
  b = read_all(declared.value["rid"]);
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.bytes.empty());
  Reply fits = open(Json{{"url", url("/declared")}, {"maxBytes", 1000}});
  EXPECT_EQ(read_all(fits.value["rid"]).bytes, std::string(1000, 'y'));

  auto t0 = std::chrono::steady_clock::now();
  Reply slow = open(Json{{"url", url("/slow")}, {"timeoutMs", 300}});
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.value, "request timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  // A cancel answers the waiting send at once.
  Reply id = fetch(Json{{"url", url("/slow")}});
  harness::Pending pending = harness::start(*app_, "plugin:http|fetch_send", Json{{"rid", id.value}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pending.ready());
  EXPECT_TRUE(harness::call(*app_, "plugin:http|fetch_cancel", Json{{"rid", id.value}}).ok);
  Reply cancelled = pending.get(std::chrono::seconds(2));
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "request cancelled");
  EXPECT_TRUE(harness::call(*app_, "plugin:http|fetch_cancel", Json{{"rid", id.value}}).ok);  // again: no error

  // Dropping a body mid-stream answers the waiting read.
  Reply stream = open(Json{{"url", url("/stream")}});
  ASSERT_TRUE(stream.ok);
  Reply first = harness::call(*app_, "plugin:http|fetch_read_body", Json{{"rid", stream.value["rid"]}});
  EXPECT_EQ(unb64(first.value["data"].get<std::string>()), "first");
  harness::Pending waiting = harness::start(*app_, "plugin:http|fetch_read_body", Json{{"rid", stream.value["rid"]}});
  Reply second = harness::call(*app_, "plugin:http|fetch_read_body", Json{{"rid", stream.value["rid"]}});
  EXPECT_NE(second.value.get<std::string>().find("already waiting"), std::string::npos);
  EXPECT_TRUE(harness::call(*app_, "plugin:http|fetch_cancel_body", Json{{"rid", stream.value["rid"]}}).ok);
  EXPECT_EQ(waiting.get(std::chrono::seconds(2)).value, "request cancelled");
}

TEST_F(HttpPluginTest, LargeBodyArrivesWholeThroughAPausedTransfer) {
  const std::size_t size = 5 * 1024 * 1024 + 17;
  Reply head = open(Json{{"url", url("/big/" + std::to_string(size))}});
  ASSERT_TRUE(head.ok) << head.value;
  // Let the transfer run ahead of the reader until it has to pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Body b = read_all(head.value["rid"]);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.bytes.size(), size);
  EXPECT_TRUE(b.bytes == pattern_body(size));
  EXPECT_LE(b.largest_chunk, 256u * 1024u);
}

TEST_F(HttpPluginTest, ShutdownAnswersEverythingStillWaiting) {
  Reply id = fetch(Json{{"url", url("/slow")}});
  harness::Pending pending = harness::start(*app_, "plugin:http|fetch_send", Json{{"rid", id.value}});
  app_->run_cleanup();
  EXPECT_EQ(pending.get(std::chrono::seconds(2)).value, "the application is shutting down");
  EXPECT_FALSE(fetch(Json{{"url", url("/hello")}}).ok);
}

namespace {

// A provider that answers like a model service and sends no CORS headers at all.
void provider_routes(const loopback::Request& r, loopback::Connection& c) {
  if (r.target == "/v1/models") {
    c.write(loopback::response(200, "OK", R"({"object":"list","data":[{"id":"m1"}]})", {{"Content-Type", "application/json"}}));
  } else {
    c.write(loopback::response(404, "Not Found", "no route"));
  }
}

struct ConsentLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // origin, label
  std::vector<std::function<void(bool)>> pending;
};

}  // namespace

TEST(HttpPluginConsent, AnOriginOutsideTheScopeIsReachedOnlyAfterTheConsentAllowsIt) {
  loopback::Server vendor([](const loopback::Request&, loopback::Connection& c) { c.write(loopback::response(200, "OK", "v")); });
  loopback::Server provider(provider_routes);
  auto log = std::make_shared<ConsentLog>();
  auto consent = [log](shell::App&, const std::string&, const std::string& origin, const std::string& label,
                       std::function<void(bool)> decide) {
    std::lock_guard<std::mutex> lock(log->mu);
    log->asked.emplace_back(origin, label);
    log->pending.push_back(std::move(decide));
  };
  auto app = harness::headless_app(shell::plugins::http(consent), harness::grants(kHttpKeys, allow({vendor.origin() + "/*"})));
  ASSERT_TRUE(app);
  const std::string models = provider.origin() + "/v1/models";

  // Two requests while the question is open: one question, both held.
  harness::Pending first = harness::start(*app, "plugin:http|fetch", Json{{"url", models}, {"consentLabel", "Локальный"}});
  harness::Pending second = harness::start(*app, "plugin:http|fetch", Json{{"url", models}});
  EXPECT_FALSE(first.ready(std::chrono::milliseconds(50)));
  {
    std::lock_guard<std::mutex> lock(log->mu);
    ASSERT_EQ(log->asked.size(), 1u);
    EXPECT_EQ(log->asked[0], (std::pair<std::string, std::string>{provider.origin(), "Локальный"}));
  }
  log->pending.at(0)(true);
  for (harness::Pending* p : {&first, &second}) {
    Reply id = p->get();
    ASSERT_TRUE(id.ok) << id.value;
    Reply head = harness::call(*app, "plugin:http|fetch_send", Json{{"rid", id.value}});
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 200);
    bool cors = false;
    for (const auto& h : head.value["headers"]) cors = cors || h[0].get<std::string>().rfind("access-control", 0) == 0;
    EXPECT_FALSE(cors);
  }
  // Granted for the process: no second question.
  EXPECT_TRUE(harness::call(*app, "plugin:http|fetch", Json{{"url", provider.origin() + "/other"}}).ok);
  EXPECT_EQ(log->asked.size(), 1u);
}

TEST(HttpPluginConsent, RefusalsCredentialsPlainHttpAndDeniedAddressesAreNotReached) {
  loopback::Server provider(provider_routes);
  auto asked = std::make_shared<std::vector<std::string>>();
  bool answer = false;
  auto consent = [asked, &answer](shell::App&, const std::string&, const std::string& origin, const std::string&,
                                  std::function<void(bool)> decide) {
    asked->push_back(origin);
    decide(answer);
  };
  auto app = harness::headless_app(shell::plugins::http(consent),
                                   harness::grants(kHttpKeys, allow({"https://api.example.dev/*"}, {"http://localhost:*/*"})));
  ASSERT_TRUE(app);
  const std::string models = provider.origin() + "/v1/models";
  Reply refused = harness::call(*app, "plugin:http|fetch", Json{{"url", models}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>().rfind("url not allowed on the configured scope: ", 0), 0u) << refused.value;
  // A refusal stands for the process: asked once.
  answer = true;
  EXPECT_FALSE(harness::call(*app, "plugin:http|fetch", Json{{"url", models}}).ok);
  EXPECT_EQ(*asked, std::vector<std::string>{provider.origin()});

  for (const char* never : {"http://example.com/v1/models", "https://user:pw@llm.example.org/v1", "http://localhost:9/v1"}) {
    Reply r = harness::call(*app, "plugin:http|fetch", Json{{"url", never}});
    EXPECT_FALSE(r.ok) << never;
  }
  EXPECT_EQ(asked->size(), 1u);
  // Without a consent nothing is added and nobody is asked.
  auto plain = harness::headless_app(shell::plugins::http(), harness::grants(kHttpKeys, allow({"https://api.example.dev/*"})));
  EXPECT_FALSE(harness::call(*plain, "plugin:http|fetch", Json{{"url", models}}).ok);
}

TEST(HttpPluginConsent, AllowedOriginsAreRememberedAndAPageEventForgetsOne) {
  loopback::Server provider(provider_routes);
  auto asked = std::make_shared<int>(0);
  auto consent = [asked](shell::App&, const std::string&, const std::string&, const std::string&,
                         std::function<void(bool)> decide) {
    ++*asked;
    decide(true);
  };
  auto kept = std::make_shared<std::vector<std::string>>();
  auto remembered = [kept] {
    shell::plugins::RememberedOrigins r;
    r.load = [kept](shell::App&) { return *kept; };
    r.save = [kept](shell::App&, const std::vector<std::string>& origins) { *kept = origins; };
    r.forget_event = "test://provider-removed";
    return r;
  };
  std::vector<std::string> keys = kHttpKeys;
  keys.push_back("plugin:event|emit");
  const std::string models = provider.origin() + "/v1/models";
  {
    auto app = harness::headless_app(shell::plugins::http(consent, remembered()),
                                     harness::grants(keys, allow({"https://api.example.dev/*"})));
    ASSERT_TRUE(harness::call(*app, "plugin:http|fetch", Json{{"url", models}}).ok);
    EXPECT_EQ(*kept, std::vector<std::string>{provider.origin()});
  }
  // The next run reaches it without a question (a headless build starts no plug-in by itself).
  auto app = harness::headless_app(shell::plugins::http(consent, remembered()),
                                   harness::grants(keys, allow({"https://api.example.dev/*"})));
  ASSERT_TRUE(app->plugin("http")->initialize(*app));
  ASSERT_TRUE(harness::call(*app, "plugin:http|fetch", Json{{"url", models}}).ok);
  EXPECT_EQ(*asked, 1);
  // Other events and other origins change nothing; the event naming the address forgets its origin.
  harness::call(*app, "plugin:event|emit", Json{{"event", "test://other"}, {"payload", {{"url", models}}}});
  harness::call(*app, "plugin:event|emit",
                Json{{"event", "test://provider-removed"}, {"payload", {{"url", "https://elsewhere.example/v1"}}}});
  EXPECT_EQ(*kept, std::vector<std::string>{provider.origin()});
  Reply forgot = harness::call(*app, "plugin:event|emit",
                               Json{{"event", "test://provider-removed"}, {"payload", {{"url", provider.origin() + "/v1"}}}});
  EXPECT_TRUE(forgot.ok) << forgot.value;
  EXPECT_TRUE(kept->empty());
  ASSERT_TRUE(harness::call(*app, "plugin:http|fetch", Json{{"url", models}}).ok);
  EXPECT_EQ(*asked, 2) << "asked again after the origin was forgotten";
}
