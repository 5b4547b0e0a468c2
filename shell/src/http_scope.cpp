/*
 * Decides whether an http or https URL may be requested under a command's scope. libcurl parses
 * the address into a handle, and url_parts copies it into a UrlParts with a lower-case scheme and
 * host and no default port. UrlPattern::parse cuts a pattern into the same parts and compiles them
 * to token lists, so matches can compare part by part. The scope checks parse their entries anew
 * on each call and keep no state. Deny entries are consulted before allow entries, and an
 * unreadable entry never helps a URL through.
 */
#include "shell/http_scope.hpp"

#include <cctype>

#include "http_url.hpp"

namespace shell {
namespace {

// The cast to unsigned char matters because std::tolower has undefined behaviour for negative
// values, which bytes above 127 can be.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace http_detail {
namespace {

// One part of a parsed handle; a part that is not present gives "".
std::optional<std::string> part(const CURLU* h, CURLUPart which, unsigned flags = 0) {
  // libcurl allocates the returned string, so it is copied and then released with curl_free.
  char* out = nullptr;
  CURLUcode rc = curl_url_get(const_cast<CURLU*>(h), which, &out, flags);
  if (rc == CURLUE_OK) {
    std::string s(out != nullptr ? out : "");
    curl_free(out);
    return s;
  }
  // An absent optional part is a normal result, kept apart from the nullopt of a real failure. A
  // missing scheme or host is not listed here, so it makes url_parts fail.
  if (rc == CURLUE_NO_USER || rc == CURLUE_NO_PASSWORD || rc == CURLUE_NO_PORT || rc == CURLUE_NO_QUERY ||
      rc == CURLUE_NO_FRAGMENT) {
    return std::string();
  }
  return std::nullopt;
}

}  // namespace

UrlHandle parse_url_handle(std::string_view url, const CURLU* base) {
  std::string text(url);
  // c_str() would end at an embedded NUL, and libcurl would then parse a shorter address than the
  // caller passed.
  if (text.find('\0') != std::string::npos) return nullptr;
  // Setting a URL on a handle that already holds one resolves it as a relative reference. Working
  // on a duplicate leaves the caller's base unchanged.
  UrlHandle h(base != nullptr ? curl_url_dup(const_cast<CURLU*>(base)) : curl_url());
  if (!h) return nullptr;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  // Only the success of url_parts counts here: a non-null handle is therefore known to be http or
  // https with a host.
  if (!url_parts(h.get())) return nullptr;
  return h;
}

std::optional<UrlParts> url_parts(const CURLU* h) {
  UrlParts p;
  auto scheme = part(h, CURLUPART_SCHEME);
  auto host = part(h, CURLUPART_HOST);
  auto port = part(h, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  auto path = part(h, CURLUPART_PATH);
  auto user = part(h, CURLUPART_USER);
  auto password = part(h, CURLUPART_PASSWORD);
  auto query = part(h, CURLUPART_QUERY);
  auto fragment = part(h, CURLUPART_FRAGMENT);
  if (!scheme || !host || !port || !path || !user || !password || !query || !fragment) return std::nullopt;
  p.protocol = lower_ascii(*scheme);
  if (p.protocol != "http" && p.protocol != "https") return std::nullopt;
  p.hostname = lower_ascii(*host);
  if (p.hostname.empty()) return std::nullopt;
  p.port = *port;
  // UrlPattern::parse also turns an empty path into "/", so the two sides agree.
  p.pathname = path->empty() ? "/" : *path;
  p.username = *user;
  p.password = *password;
  p.search = *query;
  p.hash = *fragment;
  return p;
}

}  // namespace http_detail

// Compares case-sensitively, so it expects the lower-case host that url_parts yields. The size
// check demands at least one character before ".localhost". The numeric form needs three dots,
// only digits otherwise and the prefix "127.", so 127.0.0.1.example.com fails at its first letter.
bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3 && host.rfind("127.", 0) == 0;
}

// Relies on url_parts having emptied a default port; a port that is set always appears in the
// result.
std::string origin_of(const UrlParts& url) {
  return url.protocol + "://" + url.hostname + (url.port.empty() ? "" : ":" + url.port);
}

std::optional<UrlParts> parse_http_url(std::string_view url) {
  auto h = http_detail::parse_url_handle(url);
  if (!h) return std::nullopt;
  return http_detail::url_parts(h.get());
}

namespace {

bool identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool identifier_char(char c) { return identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

std::optional<UrlPattern::Component> compile(std::string_view text, bool fold_case) {
  UrlPattern::Component out;
  auto literal = [&](char c) {
    if (fold_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.empty() || out.back().kind != UrlPattern::Token::Literal) out.push_back({UrlPattern::Token::Literal, ""});
    out.back().text += c;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '*') {
      out.push_back({UrlPattern::Token::Wildcard, ""});
    } else if (c == ':' && i + 1 < text.size() && identifier_start(text[i + 1])) {
      std::size_t j = i + 1;
      while (j < text.size() && identifier_char(text[j])) ++j;
      out.push_back({UrlPattern::Token::Segment, std::string(text.substr(i + 1, j - i - 1))});
      // The loop's own increment then moves on to the first character after the name.
      i = j - 1;
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?' || c == '\\') {
      return std::nullopt;  // regular-expression groups, modifiers and escapes are outside the subset
    } else {
      literal(c);
    }
  }
  return out;
}

UrlPattern::Component wildcard() { return {{UrlPattern::Token::Wildcard, ""}}; }

// Backtracking match of one component; `separator` bounds a ":name" segment (0: none).
bool match(const UrlPattern::Component& c, std::size_t ti, std::string_view s, char separator) {
  // Running out of tokens is a match only if the text is used up too, so a pattern covers the
  // whole part and not just a prefix.
  if (ti == c.size()) return s.empty();
  const auto& tok = c[ti];
  switch (tok.kind) {
    case UrlPattern::Token::Literal:
      return s.substr(0, tok.text.size()) == tok.text && match(c, ti + 1, s.substr(tok.text.size()), separator);
    case UrlPattern::Token::Wildcard:
      // A trailing "*" takes the rest at once.
      if (ti + 1 == c.size()) return true;
      for (std::size_t k = 0; k <= s.size(); ++k) {
        if (match(c, ti + 1, s.substr(k), separator)) return true;
      }
      return false;
    case UrlPattern::Token::Segment:
      // Starting at 1 means a segment never matches empty text. With "/a/:id" against "/a/b/c",
      // taking "b" leaves "/c" unmatched, and the next character is the separator, so the match
      // fails. A wildcard has no such limit and crosses separators.
      for (std::size_t k = 1; k <= s.size(); ++k) {
        if (separator != 0 && s[k - 1] == separator) return false;
        if (match(c, ti + 1, s.substr(k), separator)) return true;
      }
      return false;
  }
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<UrlPattern> UrlPattern::parse(std::string_view p) {
  std::size_t sep = p.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view protocol = p.substr(0, sep);
  std::string_view rest = p.substr(sep + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  std::optional<std::string_view> username, password;
  // The last "@" ends the user info, while the first colon inside it splits name from password.
  // Without a colon the password stays unset and later becomes a wildcard.
  std::size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    username = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) password = userinfo.substr(colon + 1);
  }
  std::string_view host = hostport, port;
  // An IPv6 host contains colons of its own, so only a colon after the closing bracket can
  // introduce a port. The brackets stay part of the host.
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view candidate = hostport.substr(colon + 1);
    if (candidate == "*" || all_digits(candidate)) {
      host = hostport.substr(0, colon);
      port = candidate;
    }
  }
  if (host.empty()) return std::nullopt;

  std::string_view pathname = tail, search, hash;
  bool has_search = false, has_hash = false;
  // The fragment is cut off first, so a "?" after "#" is not taken for the start of the query.
  if (std::size_t h = tail.find('#'); h != std::string_view::npos) {
    hash = tail.substr(h + 1);
    has_hash = true;
    pathname = tail.substr(0, h);
  }
  if (std::size_t q = pathname.find('?'); q != std::string_view::npos) {
    search = pathname.substr(q + 1);
    has_search = true;
    pathname = pathname.substr(0, q);
  }
  if (pathname.empty()) pathname = "/";

  // The URL parser writes a scheme's default port as no port; the pattern does the same.
  std::string port_text(port);
  std::string proto_lower = lower_ascii(std::string(protocol));
  if ((proto_lower == "http" && port_text == "80") || (proto_lower == "https" && port_text == "443")) port_text.clear();

  UrlPattern out;
  auto proto_c = compile(protocol, true);
  auto host_c = compile(host, true);
  auto port_c = compile(port_text, false);
  auto path_c = compile(pathname, false);
  if (!proto_c || !host_c || !port_c || !path_c) return std::nullopt;
  out.protocol_ = *proto_c;
  out.hostname_ = *host_c;
  out.port_ = *port_c;
  out.pathname_ = *path_c;
  // User name, password, query and fragment match anything when the pattern leaves them out.
  // Written but empty, as in a trailing "?", they match only an empty part.
  auto optional_component = [](std::optional<std::string_view> text, Component& into) {
    if (!text) {
      into = wildcard();
      return true;
    }
    auto c = compile(*text, false);
    if (!c) return false;
    into = *c;
    return true;
  };
  if (!optional_component(username, out.username_) || !optional_component(password, out.password_) ||
      !optional_component(has_search ? std::optional<std::string_view>(search) : std::nullopt, out.search_) ||
      !optional_component(has_hash ? std::optional<std::string_view>(hash) : std::nullopt, out.hash_)) {
    return std::nullopt;
  }
  return out;
}

// Scheme and host are folded to match the folded pattern; the other parts are case-sensitive. A
// host segment stops at "." and a path segment at "/".
bool UrlPattern::matches(const UrlParts& url) const {
  return match(protocol_, 0, lower_ascii(url.protocol), 0) && match(username_, 0, url.username, 0) &&
         match(password_, 0, url.password, 0) && match(hostname_, 0, lower_ascii(url.hostname), '.') &&
         match(port_, 0, url.port, 0) && match(pathname_, 0, url.pathname, '/') && match(search_, 0, url.search, 0) &&
         match(hash_, 0, url.hash, 0);
}

namespace {

// Gives nothing for an entry that is not an object, has no string "url" or holds an unsupported
// pattern; the two callers treat that result in opposite ways.
std::optional<UrlPattern> entry_pattern(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return UrlPattern::parse(it->get<std::string>());
}

}  // namespace

// An entry that cannot be read counts as a match, so one malformed deny entry blocks every URL
// under this scope.
bool url_denied_by_scope(const UrlParts& url, const CommandScope* scope) {
  if (scope == nullptr) return false;
  for (const auto& entry : scope->deny) {
    auto pattern = entry_pattern(entry);
    if (!pattern || pattern->matches(url)) return true;
  }
  return false;
}

// Without a scope nothing is allowed. A deny match wins over any allow entry, and unreadable allow
// entries are skipped.
bool url_allowed_by_scope(const UrlParts& url, const CommandScope* scope) {
  if (scope == nullptr) return false;
  if (url_denied_by_scope(url, scope)) return false;
  for (const auto& entry : scope->allow) {
    auto pattern = entry_pattern(entry);
    if (pattern && pattern->matches(url)) return true;
  }
  return false;
}

// Leaves out the user name, password and fragment, so credentials in the address do not show up in
// the text.
std::string display_url(const UrlParts& url) {
  std::string out = url.protocol + "://" + url.hostname;
  if (!url.port.empty()) out += ":" + url.port;
  out += url.pathname;
  if (!url.search.empty()) out += "?" + url.search;
  return out;
}

}  // namespace shell
