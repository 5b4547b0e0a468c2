// The app scheme: the embedded page files served from memory, with the page policy on every HTML page.

#include <openssl/rand.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "app_impl.hpp"
#include "shell/http_scope.hpp"
#include "shell/serving.hpp"

namespace shell {
namespace {

// Pages carry these markers where a nonce belongs; on_request replaces them anew for each HTML
// response.
constexpr const char* kScriptNoncePlaceholder = "__QUOR_SCRIPT_NONCE__";
constexpr const char* kStyleNoncePlaceholder = "__QUOR_STYLE_NONCE__";

bool ends_with(const std::string& s, const char* suffix) {
  std::string suf(suffix);
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// Encodes 16 random bytes as base64: five groups of three bytes give 20 characters, and the last
// byte gives two more plus padding, 24 in all. A final byte of 255 becomes /w==.
std::string fresh_nonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The nonce is only worth anything when it cannot be guessed.
    std::abort();
  }
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int i = 0; i < 15; i += 3) {
    unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  unsigned v = raw[15] << 16;
  out += kB64[(v >> 18) & 63];
  out += kB64[(v >> 12) & 63];
  out += "==";
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the marker is not
// expanded again. `from` must not be empty, since an empty string matches at every position.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The suffix decides first, case-sensitively; the leading bytes are consulted only for paths with
// no listed suffix, and whatever remains is sent as octet-stream.
std::string content_type(const std::string& path, const std::string& body) {
  struct Ext {
    const char* ext;
    const char* type;
  };
  static const Ext kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},           {".svg", "image/svg+xml"},    {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain"},         {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},       {".png", "image/png"},        {".wasm", "application/wasm"},
  };
  for (const auto& t : kTypes) {
    if (ends_with(path, t.ext)) return t.type;
  }
  if (body.size() >= 8 && body.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "image/png";
  if (body.size() >= 4 && body.compare(0, 4, "wOF2") == 0) return "font/woff2";
  return "application/octet-stream";
}

// The policy with the page's script hashes and the response's nonce in script-src. No nonce goes into
// style-src: it would switch off 'unsafe-inline' there and block every style the page inserts.
std::string policy_for(const std::string& base, const std::vector<std::string>& hashes, const std::string& nonce) {
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  extra += " 'nonce-" + nonce + "'";
  std::string out;
  std::size_t start = 0;
  // Using <= keeps an empty piece after a trailing semicolon, so the base policy's own separators
  // survive. With base default-src 'self'; script-src 'self', one hash 'sha256-A' and nonce N, the
  // result is default-src 'self'; script-src 'self' 'sha256-A' 'nonce-N'.
  while (start <= base.size()) {
    std::size_t end = base.find(';', start);
    std::string directive = base.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t b = directive.find_first_not_of(' ');
    std::string trimmed = b == std::string::npos ? std::string() : directive.substr(b);
    // The space in the prefix keeps script-src-elem and similar names from matching. A policy
    // without script-src comes back unchanged, without hashes or nonce.
    if (trimmed.rfind("script-src ", 0) == 0 || trimmed == "script-src") directive += extra;
    if (!out.empty()) out += ";";
    out += directive;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Only the first directive with the name counts, as in CSP itself. An absent directive and one
// without sources both give an empty list.
std::vector<std::string> directive_sources(const std::string& policy, const std::string& name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::istringstream words(policy.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string word;
    if (words >> word && word == name) {
      while (words >> word) out.push_back(word);
      return out;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const auto& ctx = app->context();
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr ? webkit_uri_scheme_request_get_path(request) : "";
  ServedAsset asset = resolve_asset(ctx.assets.get(), path);
  for (const auto& line : asset.log) std::fprintf(stderr, "[shell] %s\n", line.c_str());
  std::optional<std::string>& body = asset.body;
  const std::string& served = asset.path;
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset %s not found", path.c_str());
    std::fprintf(stderr, "[shell] asset %s not found and no start page to fall back to\n", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::string type = content_type(served, *body);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (ends_with(served, ".html")) {
    std::string script_nonce = fresh_nonce();
    std::string style_nonce = fresh_nonce();
    replace_all(*body, kScriptNoncePlaceholder, script_nonce);
    replace_all(*body, kStyleNoncePlaceholder, style_nonce);
    // ctx.assets cannot be null here, because resolve_asset finds no body without a source and
    // that case returned above.
    std::string policy = policy_for(ctx.content_security_policy, ctx.assets->page_script_hashes(served), script_nonce);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    type += "; charset=utf-8";
  }
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The memory stream does not copy its data, so the body moves to the heap and is tied to the
  // stream, which deletes it when finalized. The length is taken after the nonces went in and so
  // matches the bytes sent.
  auto* owned = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      owned->data(), static_cast<gssize>(owned->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "shell-body", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The response takes ownership of headers, so there is no unref for them below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// Tries the exact path, then the fallbacks in order: /settings, /settings.html,
// /settings/index.html, /index.html. out.path names the last one tried, and each fallback adds a
// log line, so a direct hit logs nothing. If all fail, or assets is null, body stays empty.
ServedAsset resolve_asset(const AssetSource* assets, std::string path) {
  ServedAsset out;
  if (path.empty() || path == "/") path = "/index.html";
  if (path[0] != '/') path = "/" + path;
  out.path = path;
  if (assets == nullptr) return out;
  out.body = assets->lookup(path);
  if (out.body) return out;
  // A single page: every path that is not a file ends at the start page.
  const std::string name = path.substr(1);
  const std::string tries[] = {path + ".html", path + "/index.html", "/index.html"};
  const std::string notes[] = {name + ".html", name + "/index.html", "index.html"};
  for (int i = 0; i < 3; ++i) {
    out.log.push_back("Asset `" + name + "` not found; fallback to " + notes[i]);
    out.path = tries[i];
    out.body = assets->lookup(tries[i]);
    if (out.body) return out;
  }
  return out;
}

std::string page_policy(const std::string& base, const std::vector<std::string>& hashes, const std::string& nonce) {
  return policy_for(base, hashes, nonce);
}

// Admits a frame only over https, without user name or password, and only when its origin equals
// that of a listed source.
bool policy_admits_frame(const std::string& policy, const std::string& uri) {
  auto url = parse_http_url(uri);
  if (!url || url->protocol != "https" || !url->username.empty() || !url->password.empty()) return false;
  const std::string origin = origin_of(*url);
  for (const auto& source : directive_sources(policy, "frame-src")) {
    // The added slash makes a bare origin parse with pathname /. A source with a path, such as one
    // ending in /x, yields /x/ and is passed over, and wildcard sources are never expanded.
    auto named = parse_http_url(source + "/");
    if (named && named->protocol == "https" && named->pathname == "/" && source.find('*') == std::string::npos &&
        origin_of(*named) == origin) {
      return true;
    }
  }
  return false;
}

std::string asset_content_type(const std::string& path, const std::string& body) { return content_type(path, body); }

void register_app_scheme(App& app, WebKitWebContext* ctx) {
  // The handler keeps a plain pointer to app, so app must outlive the web context.
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_request, &app, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);
}

}  // namespace shell
