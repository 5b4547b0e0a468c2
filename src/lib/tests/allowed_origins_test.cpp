/*
 * Checks that a list of origins survives writing and reading, and that unfit entries or whole
 * texts yield nothing.
 */
#include <gtest/gtest.h>

#include "quor/lib/allowed_origins.hpp"

namespace lib = quor::lib;

TEST(AllowedOrigins, WrittenCompactAndReadBackKeepingOnlyOriginsTheConsentCouldAllow) {
  const std::vector<std::string> kept = {"http://127.0.0.1:11434", "https://llm.example.dev"};
  EXPECT_EQ(lib::allowed_origins_text(kept), R"({"origins":["http://127.0.0.1:11434","https://llm.example.dev"]})");
  EXPECT_EQ(lib::read_allowed_origins(lib::allowed_origins_text(kept)), kept);

  struct Case {
    const char* text;
    std::vector<std::string> origins;
  };
  // Ports show the rule for canonical form: `:8443` stays, while `:443` is dropped because it is
  // the default for https. `127.evil.example` merely begins like a loopback address.
  const std::vector<Case> cases = {
      {R"({"origins":["https://a.example","http://localhost:8080","https://b.example:8443"]})",
       {"https://a.example", "http://localhost:8080", "https://b.example:8443"}},
      // Not an origin as the consent writes one, plain http elsewhere, credentials, other values: dropped.
      {R"({"origins":["https://a.example/v1","HTTPS://A.example","http://example.com","https://u:p@a.example",
                      "ftp://a.example",7,null,"https://a.example:443","http://127.evil.example"]})",
       {}},
      {R"({"origins":"https://a.example"})", {}},
      {R"(["https://a.example"])", {}},
      {"{not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Adds the row's text to a failure message, which would otherwise show just the two lists.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lib::read_allowed_origins(c.text), c.origins);
  }
}
