/*
 * Pins the text and decisions behind the shell's page serving, with expected values written out in
 * full. One group builds a policy string and asks which frame addresses it admits; the other picks
 * a content type and follows a request path through its fallbacks. The tables pair each input with
 * its expected result, and the failure output names the input. The fallback test runs against an
 * in-memory asset map, so no files on disk are involved.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "shell/serving.hpp"

TEST(Serving, PolicyGetsHashesAndNonceInScriptSrcOnly) {
  const std::string base =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; object-src 'none'";
  // The whole result is compared, so order counts too: existing sources stay first, then the
  // hashes in the given order, then the nonce.
  std::string p = shell::page_policy(base, {"'sha256-AAA='", "'sha256-BBB='"}, "N0NCE");
  EXPECT_EQ(p,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB=' 'nonce-N0NCE'; "
            "style-src 'self' 'unsafe-inline'; object-src 'none'");
  // A nonce in style-src would switch 'unsafe-inline' off for every style the page inserts.
  EXPECT_EQ(p.find("style-src 'self' 'unsafe-inline'; "), p.find("style-src"));
}

TEST(Serving, OnlyTheOriginsTheFrameDirectiveNamesLoadInAFrame) {
  // The directive mixes one exact host with a wildcard, a bare scheme and a host with a port, so
  // the table can show that only entries naming a full origin admit anything.
  const std::string policy =
      "default-src 'self'; script-src 'self' https://challenges.cloudflare.com; "
      "frame-src https://challenges.cloudflare.com https://*.example.dev http: https://frames.example.dev:8443";
  struct Case {
    const char* uri;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"https://challenges.cloudflare.com/cdn-cgi/challenge-platform/h/b/turnstile/if/ov2/av0/rcv0/0/abc", true},
      {"https://CHALLENGES.cloudflare.com:443/x", true},
      {"https://frames.example.dev:8443/widget", true},
      {"https://frames.example.dev/widget", false},             // another port
      {"http://challenges.cloudflare.com/x", false},            // not https
      {"https://user@challenges.cloudflare.com/x", false},      // credentials in the address
      {"https://evil.challenges.cloudflare.com.attacker/x", false},
      {"https://a.example.dev/x", false},                       // wildcards open nothing
      {"https://example.com/", false},                          // a bare scheme source opens nothing
      {"quor://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::policy_admits_frame(policy, c.uri), c.admitted);
  }
  // cases[0] was admitted above, so the refusal here can only come from the missing directive;
  // default-src does not stand in for it.
  EXPECT_FALSE(shell::policy_admits_frame("default-src https://challenges.cloudflare.com", cases[0].uri))
      << "without frame-src no frame is admitted";
}

TEST(Serving, ContentTypes) {
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  // The first six rows are decided by the extension, as a body of "x" says nothing. The last three
  // paths have no extension: two bodies are recognised by their leading bytes, and the third falls
  // back to the generic type.
  const Case cases[] = {
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/a.js", "x", "text/javascript"},
      {"/assets/a.css", "x", "text/css"},
      {"/favicon.svg", "<svg/>", "image/svg+xml"},
      {"/favicon.ico", "x", "image/vnd.microsoft.icon"},
      {"/fonts/OFL.txt", "x", "text/plain"},
      {"/blob", std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"/font", "wOF2....", "font/woff2"},
      {"/unknown", "????", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::asset_content_type(c.path, c.body), c.type) << c.path;
}

namespace {
class MapAssets : public shell::AssetSource {
 public:
  std::map<std::string, std::string> files;
  std::optional<std::string> lookup(std::string_view path) const override {
    auto it = files.find(std::string(path));
    // A missing file is nullopt, which stays distinct from a file that exists with an empty body.
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // The fallback test looks only at path, body and log, so an empty list is enough.
  std::vector<std::string> page_script_hashes(std::string_view) const override { return {}; }
};
}  // namespace

TEST(Serving, FallbacksEndAtTheStartPage) {
  MapAssets assets;
  assets.files = {{"/index.html", "start"}, {"/docs.html", "docs"}, {"/guide/index.html", "guide"}, {"/a.js", "js"}};
  struct Case {
    const char* request;
    const char* served;
    std::size_t misses;
  };
  // misses counts the log lines, one per failed candidate. "/settings" misses settings,
  // settings.html and settings/index.html before index.html answers, giving 3; "/guide" is found
  // one step earlier, giving 2.
  const Case cases[] = {
      {"", "/index.html", 0},         {"/", "/index.html", 0},          {"/a.js", "/a.js", 0},
      {"/docs", "/docs.html", 1},     {"/guide", "/guide/index.html", 2}, {"/settings", "/index.html", 3},
      {"/A.js", "/index.html", 3},  // exact comparison: case matters
  };
  for (const auto& c : cases) {
    auto r = shell::resolve_asset(&assets, c.request);
    EXPECT_EQ(r.path, c.served) << c.request;
    EXPECT_TRUE(r.body.has_value()) << c.request;
    EXPECT_EQ(r.log.size(), c.misses) << c.request;
  }
  auto settings = shell::resolve_asset(&assets, "/settings");
  // Log lines keep naming the requested asset, without its leading slash, and only the fallback
  // target changes from line to line.
  EXPECT_EQ(settings.log[0], "Asset `settings` not found; fallback to settings.html");
  EXPECT_EQ(settings.log[2], "Asset `settings` not found; fallback to index.html");
  // With no start page either, the chain ends without a body instead of failing in another way.
  MapAssets empty;
  EXPECT_FALSE(shell::resolve_asset(&empty, "/x").body.has_value());
}
