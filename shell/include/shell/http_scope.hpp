#pragma once
// Which addresses the HTTP plug-in may reach: URL patterns of the permission scope (the subset of the URL
// Pattern syntax that scope entries use) matched against a parsed request address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace shell {

// A request address split into its components, as the URL parser normalised them: scheme and host in lower
// case, the default port of the scheme written as no port, dot segments of the path resolved. `search` and
// `hash` are without their "?" and "#".
struct UrlParts {
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};

// Parses an absolute http or https address; nothing for anything else.
std::optional<UrlParts> parse_http_url(std::string_view url);

// "scheme://host[:port]", the port only when it is not the scheme's default.
std::string origin_of(const UrlParts& url);

// A host of this machine (localhost, *.localhost, ::1, a dotted 127.x.x.x): plain http goes only there, since a
// key sent over it to anywhere else could be read on the way.
bool loopback_host(const std::string& host);

// One pattern such as "https://api.example.dev/*" or "http://127.0.0.1:8080/v1/:name". Per component:
// literal text, "*" (any text, also empty) and ":name" (one or more characters up to the next "/" in the
// path or "." in the host). Components the pattern leaves out after the host (search, hash) and the user
// name and password match anything; the port matches only what is written, so a pattern without a port
// allows only the scheme's default port. The scheme and the host compare without regard to case.
class UrlPattern {
 public:
  // Nothing for text outside the subset (groups, modifiers, escapes, no "scheme://" start).
  static std::optional<UrlPattern> parse(std::string_view pattern);
  bool matches(const UrlParts& url) const;

  struct Token {
    enum Kind { Literal, Wildcard, Segment } kind;
    std::string text;
  };
  using Component = std::vector<Token>;

 private:
  Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// True when `url` matches the "url" pattern of an allow entry and no deny entry. No scope, an allow entry
// that cannot be read, or an allow list without entries allow nothing; a deny entry that cannot be read
// denies everything, so a mistaken table fails closed.
bool url_allowed_by_scope(const UrlParts& url, const CommandScope* scope);

// True when a deny entry of `scope` matches `url` or cannot be read.
bool url_denied_by_scope(const UrlParts& url, const CommandScope* scope);

// The address as the scope refusal shows it: without user name, password and fragment.
std::string display_url(const UrlParts& url);

}  // namespace shell
