#include "quor/updates/url_rules.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "quor/text.hpp"
#include "quor/updates/text_forms.hpp"

namespace quor::updates {

namespace {

// libcurl has the URL parser we can get from Debian; these steps bring its result to the standard's
// normal form where the two differ in ways the update rules can see.

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string leading_scheme(std::string_view s) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return {};
  while (i < s.size() && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return {};
  return ascii_lower(s.substr(0, i));
}

std::string percent_encode(std::string_view raw, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    if (!query) encode = encode || c == '`' || c == '{' || c == '}';
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  std::string l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves the dot segments libcurl leaves (the percent-encoded ones) the way the standard does.
std::string resolve_dots(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  bool trailing_dir = false;
  if (path.empty() || path[0] != '/') return path;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    bool last = end == path.size();
    trailing_dir = false;
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing_dir = true;
    } else if (is_single_dot(seg)) {
      trailing_dir = true;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    start = end + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  if (trailing_dir || result.empty()) result += "/";
  return result;
}

std::string get_part(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

bool is_ascii_space_or_control(unsigned char c) { return c <= 0x20; }

}  // namespace

std::vector<std::string> ParsedUrl::segments() const {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // The standard drops leading and trailing C0 controls and spaces, and tabs and newlines anywhere.
  std::size_t b = 0, e = text.size();
  while (b < e && is_ascii_space_or_control(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_ascii_space_or_control(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string input;
  for (char c : text.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string scheme = leading_scheme(input);
  if (scheme.empty()) return std::nullopt;
  std::size_t hash = input.find('#');
  if (hash != std::string::npos) input.resize(hash);
  if (is_special_scheme(scheme)) {
    // In special URLs a backslash before the query is a path separator.
    std::size_t q = input.find('?');
    for (std::size_t i = 0; i < input.size() && i < q; ++i) {
      if (input[i] == '\\') input[i] = '/';
    }
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl url;
  url.scheme = ascii_lower(get_part(u.get(), CURLUPART_SCHEME));
  url.user = get_part(u.get(), CURLUPART_USER);
  url.password = get_part(u.get(), CURLUPART_PASSWORD);
  url.host = get_part(u.get(), CURLUPART_HOST);
  if (url.host.empty() || url.host.find_first_of(" <>^|%") != std::string::npos) return std::nullopt;
  if (url.host[0] != '[') url.host = ascii_lower(url.host);
  url.port = get_part(u.get(), CURLUPART_PORT);
  if (url.scheme == "https" && url.port == "443") url.port.clear();
  if (url.scheme == "http" && url.port == "80") url.port.clear();
  url.path = resolve_dots(percent_encode(get_part(u.get(), CURLUPART_PATH), false));
  char* q = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &q, 0) == CURLUE_OK && q != nullptr) {
    url.has_query = true;
    url.query = percent_encode(q, true);
    curl_free(q);
  }
  url.href = url.scheme + "://";
  if (!url.user.empty() || !url.password.empty()) {
    url.href += url.user;
    if (!url.password.empty()) url.href += ":" + url.password;
    url.href += "@";
  }
  url.href += url.host;
  if (!url.port.empty()) url.href += ":" + url.port;
  url.href += url.path;
  if (url.has_query) url.href += "?" + url.query;
  return url;
}

std::optional<ParsedUrl> parse_https_url(std::string_view text) {
  auto url = parse_url(text::trim(text));
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
  return url;
}

bool is_allowed_update_host(const ParsedUrl& url, const std::vector<std::string>& allowed_hosts) {
  if (!url.user.empty() || !url.password.empty() || url.host.empty()) return false;
  std::string host = ascii_lower(url.host);
  for (const auto& allowed : allowed_hosts) {
    if (!allowed.empty() && host == ascii_lower(allowed)) return true;
  }
  return false;
}

namespace {

constexpr std::size_t kMaxFileNameBytes = 200;
// Kinds of file the update flow downloads: Linux packages and the installer kinds of the manifest.
constexpr std::array<std::string_view, 6> kPackageSuffixes = {".deb", ".rpm", ".appimage", ".exe", ".msi", ".apk"};

bool is_plain_file_name(std::string_view n) {
  if (n.empty() || n.size() > kMaxFileNameBytes) return false;
  if (n.find("..") != std::string_view::npos) return false;
  if (n.find_first_of("/:\\") != std::string_view::npos) return false;
  // Beyond the rule above the name must be a bare portable name with a package suffix, so nothing
  // the page sends can name a hidden file, a device or an odd character on disk.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(n[0])) return false;
  for (char c : n) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  std::string lower = ascii_lower(n);
  for (auto suffix : kPackageSuffixes) {
    if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

}  // namespace

PackageValidation validate_package_download(std::string_view file_name, std::string_view url_text,
                                            std::string_view sha256, const std::vector<std::string>& allowed_hosts) {
  PackageValidation v;
  auto url = parse_https_url(url_text);
  if (!url) {
    v.failure = {"invalid-url", "the package URL " + quoted_form(url_label(url_text)) + " is not an absolute https URL"};
    return v;
  }
  if (!is_plain_file_name(file_name)) {
    v.failure = {"invalid-file-name", quoted_form(file_name) + " is not a single plain file name"};
    return v;
  }
  std::string suffix = "/" + std::string(file_name);
  if (url->path.size() < suffix.size() ||
      url->path.compare(url->path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    v.failure = {"invalid-file-name", "the URL path " + quoted_form(url->path) + " does not end with " + suffix};
    return v;
  }
  if (!is_allowed_update_host(*url, allowed_hosts)) {
    v.failure = {"invalid-url", "the package URL host " + quoted_form(url->host) + " is not in the allowed update hosts"};
    return v;
  }
  v.request = ValidatedPackageRequest{*url, std::string(file_name), ascii_lower(text::trim(sha256))};
  return v;
}

std::string url_label(std::string_view text) {
  std::string t = text::trim(text);
  if (auto url = parse_url(t)) {
    if (!url->path.empty() && url->path[0] == '/') {
      auto segs = url->segments();
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (!it->empty()) return lossy_utf8(*it);
      }
    }
    if (!url->host.empty()) return lossy_utf8(url->host);
  }
  return lossy_utf8(t);
}

namespace {

// Length of a Unicode white-space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) return 0;
  std::u32string cp;
  if (!text::decode_utf8(s.substr(i, len), cp) || cp.size() != 1) return 0;
  return text::is_unicode_space(cp[0]) ? len : 0;
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t a = text.find("https://", pos), b = text.find("http://", pos);
    std::size_t start = std::min(a, b);
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    while (end < text.size()) {
      char c = text[end];
      if (c == '"' || c == '\'' || c == ')' || c == ',' || c == ']' || space_at(text, end) > 0) break;
      ++end;
    }
    out += url_label(text.substr(start, end - start));
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return lossy_utf8(out);
}

std::string format_transport_error(std::string_view label, TransportKind kind, std::string_view error) {
  const char* phrase = "request failed";
  switch (kind) {
    case TransportKind::Timeout: phrase = "download timed out"; break;
    case TransportKind::Connection: phrase = "connection failed"; break;
    case TransportKind::Transfer: phrase = "interrupted transfer"; break;
    case TransportKind::Request: phrase = "request failed"; break;
  }
  return lossy_utf8(label) + ": " + phrase + " (" + redact_urls(error) + ")";
}

}  // namespace quor::updates
