#include <gtest/gtest.h>

#include "shell/serving.hpp"

TEST(Serving, PolicyGetsHashesAndNonceInScriptSrcOnly) {
  const std::string base =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; object-src 'none'";
  std::string p = shell::page_policy(base, {"'sha256-AAA='", "'sha256-BBB='"}, "N0NCE");
  EXPECT_EQ(p,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB=' 'nonce-N0NCE'; "
            "style-src 'self' 'unsafe-inline'; object-src 'none'");
  // A nonce in style-src would switch 'unsafe-inline' off for every style the page inserts.
  EXPECT_EQ(p.find("style-src 'self' 'unsafe-inline'; "), p.find("style-src"));
}

TEST(Serving, ContentTypes) {
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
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
