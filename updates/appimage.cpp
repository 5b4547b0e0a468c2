/*
 * Replaces the AppImage named by $APPIMAGE with a newer signed release. apply_appimage_update lets
 * one update run at a time, asks the updater for release information, then has it download, verify
 * and swap the file, and turns the outcome into a JSON reply. Progress goes into the atomics of
 * UpdateRuntimeState, which callbacks update during the download. The package stays in memory
 * until verify_minisign accepts it, so unverified bytes do not reach the disk. The helpers above
 * the updater decode base64, minisign files and version numbers.
 */
#include "quor/updates/appimage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "file_util.hpp"
#include "http_client.hpp"
#include "quor/text.hpp"
#include "quor/updates/probes.hpp"
#include "quor/updates/text_forms.hpp"
#include "quor/updates/transport.hpp"
#include "quor/updates/url_rules.hpp"

namespace quor::updates {

namespace fs = std::filesystem;

namespace {

// ---- base64 and minisign ------------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view in) {
  while (!in.empty() && (in.front() == ' ' || in.front() == '\n' || in.front() == '\r' || in.front() == '\t')) in.remove_prefix(1);
  while (!in.empty() && (in.back() == ' ' || in.back() == '\n' || in.back() == '\r' || in.back() == '\t')) in.remove_suffix(1);
  std::size_t pad = 0;
  // At most two padding signs are removed. A third stays in the input and is rejected below,
  // because value() does not know '='.
  while (!in.empty() && in.back() == '=' && pad < 2) {
    in.remove_suffix(1);
    ++pad;
  }
  // One character left over in a group of four carries 6 bits, too few for a byte. Missing padding
  // is accepted, but padding that is present must complete the group: "QQ==" leaves 2 characters
  // plus 2 pads, which passes, while "QQ=" does not.
  if (in.size() % 4 == 1 || (pad > 0 && (in.size() + pad) % 4 != 0)) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is taken from the top as soon as 8 are waiting. For
    // "QQ" the accumulator holds 12 bits after the second character, the upper 8 give 0x41 ('A'),
    // and the last 4 are dropped. Old bits shifted out of acc have already been written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Splits at newlines and drops a carriage return before each, so "a\r\nb\n" gives "a" and "b".
// Empty lines inside the text are kept, because verify_minisign finds its fields by line position;
// only those at the end are removed.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison includes text.size() so that the empty piece after a final newline is still
  // visited; find then returns npos there and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Takes raw bytes, not base64: a 32-byte key and a 64-byte signature. A key that OpenSSL refuses
// counts as a failed verification.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
  // the result must be compared with 1 and not just tested for being nonzero.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Returns the 64 raw digest bytes, not hex, because they are used directly as the signed message.
std::string blake2b512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

struct MinisignKey {
  std::string key_id;  // 8 bytes
  std::string public_key;  // 32 bytes
};

// The configured key is base64 around a whole minisign key file, whose key line is base64 again,
// hence the two decodes. Empty lines and the untrusted comment are skipped. The first other line
// decides the result: if it is malformed, later lines are not tried.
std::optional<MinisignKey> parse_public_key(std::string_view public_key_b64) {
  auto file = base64_decode(public_key_b64);
  if (!file) return std::nullopt;
  for (const auto& line : text_lines(*file)) {
    if (line.empty() || line.rfind("untrusted comment:", 0) == 0) continue;
    auto raw = base64_decode(line);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
    return MinisignKey{raw->substr(2, 8), raw->substr(10, 32)};
  }
  return std::nullopt;
}

SignatureCheck signature_failure(SignatureFailure f, std::string text) { return SignatureCheck{f, std::move(text)}; }

// ---- versions -----------------------------------------------------------------------------------

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
};

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts an optional leading "v" and lets minor and patch be left out, in which case they stay 0.
// "v1.2-rc.1+build" becomes 1, 2, 0 with the pre-release parts "rc" and "1". Each step consumes
// its part from the front of s, so whatever remains at the end makes the text invalid.
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::string t = text::trim(text);
  std::string_view s = t;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  ReleaseVersion v;
  auto number = [&](std::uint64_t& out) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull below
    // cannot throw for being out of range.
    if (n == 0 || n > 19) return false;
    out = std::stoull(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    return true;
  };
  if (!number(v.major)) return std::nullopt;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    if (!number(v.minor)) return std::nullopt;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      if (!number(v.patch)) return std::nullopt;
    }
  }
  auto ident_run = [&](std::string& out) {
    std::size_t n = 0;
    while (n < s.size() && is_ident_char(s[n])) ++n;
    if (n == 0) return false;
    out = std::string(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  };
  if (!s.empty() && s.front() == '-') {
    s.remove_prefix(1);
    std::string pre;
    if (!ident_run(pre)) return std::nullopt;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = pre.find('.', start);
      v.prerelease.push_back(pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  // Build metadata must be well formed but is not stored, so versions that differ only there
  // compare as equal.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    std::string build;
    if (!ident_run(build)) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

// Returns -1, 0 or 1. Parts are compared from left to right and the first difference decides.
// Numbers compare by value, so "rc.2" is below "rc.10", which plain text order would reverse. If
// one list is the start of the other, the shorter is lower: "rc" is below "rc.1".
int compare_prerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;  // a release is above its pre-releases
  if (b.empty()) return -1;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // A run of more than 19 digits is treated as text, which keeps stoull within its range.
    bool an = all_digits(a[i]) && a[i].size() <= 19, bn = all_digits(b[i]) && b[i].size() <= 19;
    if (an && bn) {
      auto x = std::stoull(a[i]), y = std::stoull(b[i]);
      if (x != y) return x < y ? -1 : 1;
    } else if (an != bn) {
      // A numeric part ranks below one with other characters, so "1" comes before "alpha".
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- the updater --------------------------------------------------------------------------------

enum class UpdaterErrorKind { ReleaseInfo, Http, HttpStatus, Signature, Other };

struct UpdaterError {
  UpdaterErrorKind kind;
  std::string text;
};

// Reduces the error kinds to the reply codes. Trouble in fetching the release information or the
// package shares one code, and whatever falls under Other ends up as "install-failed", even when
// it arose in check().
const char* failure_code(UpdaterErrorKind kind) {
  switch (kind) {
    case UpdaterErrorKind::ReleaseInfo:
    case UpdaterErrorKind::Http:
    case UpdaterErrorKind::HttpStatus:
      return "download-failed";
    case UpdaterErrorKind::Signature:
      return "signature-mismatch";
    case UpdaterErrorKind::Other:
      break;
  }
  return "install-failed";
}

// This build's entry in the release information's "platforms".
std::string platform_key() { return "linux-" + std::string(kBuildArch); }

// The result of check(), with the version trimmed and the URL already tested for https and an
// allowed host. The signature is still the base64 text from the release information and has not
// been verified.
struct FoundUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

// Instances come from build(), which tests the configured key first so that a bad one is reported
// before any request is made. The object holds a pointer to the UpdateEnv, which must therefore
// outlive it.
class AppImageUpdater {
 public:
  static std::variant<AppImageUpdater, UpdaterError> build(const UpdateEnv& env) {
    if (!parse_public_key(env.update_pubkey)) {
      return UpdaterError{UpdaterErrorKind::Other, "the configured update public key is not a minisign Ed25519 key"};
    }
    return AppImageUpdater(env);
  }

  // The release information names a newer version for this platform, or nothing.
  std::variant<std::optional<FoundUpdate>, UpdaterError> check() const {
    if (env_->appimage_endpoint.empty()) return UpdaterError{UpdaterErrorKind::Other, "no update endpoint is configured"};
    // The endpoint must be https and its host on the allowed list before anything is sent. The
    // package URL goes through the same two tests below, since it comes from the downloaded
    // document and may name another host.
    auto endpoint = parse_https_url(env_->appimage_endpoint);
    if (!endpoint) {
      return UpdaterError{UpdaterErrorKind::Other, "the update endpoint " + env_->appimage_endpoint + " does not use a secure protocol"};
    }
    if (!is_allowed_update_host(*endpoint, env_->allowed_hosts)) {
      return UpdaterError{UpdaterErrorKind::Other,
                          "the update endpoint host " + quoted_form(endpoint->host) + " is not in the allowed update hosts"};
    }
    std::string body;
    // Stays 0 until response headers arrive, so a value of 0 cannot be mistaken for a successful
    // answer.
    long status = 0;
    bool too_large = false;
    http::Options options = client_options();
    options.headers = {"Accept: application/json"};
    http::Exchange ex = http::perform(
        *env_, endpoint->href, options,
        [&](const http::Response& r) {
          status = r.status;
          return status == 200;
        },
        [&](std::string_view chunk) {
          // The size is tested before appending, so body never grows past the limit. The flag
          // records why the exchange was stopped, because a refused status stops it as well.
          if (body.size() + chunk.size() > env_->limits.max_manifest_bytes) {
            too_large = true;
            return false;
          }
          body.append(chunk);
          return true;
        });
    const std::string& url = endpoint->href;
    // Transport failures come first, since status and body mean little after one. The size test
    // precedes the status test because an oversized answer had status 200 and would otherwise
    // continue as a cut-off document.
    if (auto err = exchange_error(ex, url)) return *err;
    if (ex.end == http::End::Stopped && too_large) {
      return UpdaterError{UpdaterErrorKind::ReleaseInfo, "the release information at " + url + " is larger than " +
                                                             std::to_string(env_->limits.max_manifest_bytes) + " bytes"};
    }
    if (status != 200) {
      return UpdaterError{UpdaterErrorKind::ReleaseInfo,
                          "could not fetch valid release information from " + url + ": HTTP " + std::to_string(status)};
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests together with the top-level type.
    Json info = Json::parse(body, nullptr, false);
    if (info.is_discarded() || !info.is_object()) {
      return UpdaterError{UpdaterErrorKind::Other, "the release information at " + url + " is not a JSON object"};
    }
    if (!info.contains("version") || !info["version"].is_string()) {
      return UpdaterError{UpdaterErrorKind::Other, "the release information at " + url + " has no version"};
    }
    std::string version = info["version"].get<std::string>();
    auto order = compare_release_versions(version, env_->current_version);
    if (!order) return UpdaterError{UpdaterErrorKind::Other, "the release version " + quoted_form(version) + " cannot be parsed"};
    // An equal or older version gives an empty optional, which means "no update" and is not an
    // error. An installed 1.3.0 is thus not replaced by an offered 1.2.9.
    if (*order <= 0) return std::optional<FoundUpdate>{};

    const std::string platform = platform_key();
    const Json* entry = nullptr;
    // Each key is tested with contains() before it is read, because operator[] on a mutable object
    // would insert the missing key.
    if (info.contains("platforms") && info["platforms"].is_object() && info["platforms"].contains(platform)) {
      entry = &info["platforms"][platform];
    }
    if (entry == nullptr || !entry->is_object()) {
      return UpdaterError{UpdaterErrorKind::Other, "the release information has no entry for " + platform};
    }
    if (!entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
        !(*entry)["signature"].is_string()) {
      return UpdaterError{UpdaterErrorKind::Other, "the release entry for " + platform + " lacks its url or signature"};
    }
    std::string package_url = (*entry)["url"].get<std::string>();
    auto parsed = parse_https_url(package_url);
    if (!parsed) return UpdaterError{UpdaterErrorKind::Other, "the AppImage URL " + package_url + " is not an absolute https URL"};
    if (!is_allowed_update_host(*parsed, env_->allowed_hosts)) {
      return UpdaterError{UpdaterErrorKind::Other, "the AppImage URL host " + quoted_form(parsed->host) + " is not in the allowed update hosts"};
    }
    // The normalized address from the parser is passed on, so the download uses the same form
    // whose host was tested.
    return std::optional<FoundUpdate>{FoundUpdate{text::trim(version), parsed->href, (*entry)["signature"].get<std::string>()}};
  }

  // Returns nothing on success. The order is to find the target, download into memory, call
  // on_finished, verify the signature and then replace the file. An error before the last step
  // leaves the installed AppImage untouched.
  std::optional<UpdaterError> download_and_install(const FoundUpdate& update,
                                                   const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk,
                                                   const std::function<void()>& on_finished) const {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage == nullptr || *appimage == '\0') {
      return UpdaterError{UpdaterErrorKind::Other, "$APPIMAGE is empty, so there is no file to replace"};
    }
    std::error_code ec;
    // Symbolic links are resolved here, so the later rename replaces the file itself and leaves a
    // link that points to it in place.
    fs::path target = fs::canonical(appimage, ec);
    struct stat st {};
    // The stat result is kept beyond this test: replace_file uses its mode for the new file.
    if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return UpdaterError{UpdaterErrorKind::Other, "the running AppImage " + lossy_utf8(appimage) + " is not an existing file"};
    }

    std::string body;
    long status = 0;
    std::optional<std::uint64_t> length;
    bool too_large = false;
    const std::uint64_t limit = env_->limits.max_package_bytes;
    http::Options options = client_options();
    options.headers = {"Accept: application/octet-stream"};
    http::Exchange ex = http::perform(
        *env_, update.url, options,
        [&](const http::Response& r) {
          status = r.status;
          if (status != 200) return false;
          if (const std::string* cl = r.header("content-length")) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
            // The length counts only if the whole header value is a number. Otherwise it stays
            // empty and progress is reported without a total.
            if (end != cl->c_str() && *end == '\0') length = n;
          }
          // A declared length above the limit ends the exchange before any of the body is taken
          // in.
          if (length && *length > limit) {
            too_large = true;
            return false;
          }
          return true;
        },
        [&](std::string_view chunk) {
          // The running total is tested as well, because the length header can be absent or differ
          // from what is sent.
          if (body.size() + chunk.size() > limit) {
            too_large = true;
            return false;
          }
          body.append(chunk);
          on_chunk(chunk.size(), length);
          return true;
        });
    if (auto err = exchange_error(ex, update.url)) return err;
    if (too_large) {
      return UpdaterError{UpdaterErrorKind::Http, "the AppImage at " + update.url + " is larger than the limit of " +
                                                      std::to_string(limit) + " bytes"};
    }
    if (status != 200) {
      return UpdaterError{UpdaterErrorKind::HttpStatus, "the AppImage download from " + update.url + " answered HTTP " + std::to_string(status)};
    }
    // This comes before the signature check, so the caller's Installing phase covers both
    // verification and replacement.
    on_finished();

    // The gate before the disk: replace_file runs only when the signature matches the downloaded
    // bytes.
    SignatureCheck check = verify_minisign(body, update.signature, env_->update_pubkey);
    if (!check.ok()) return UpdaterError{UpdaterErrorKind::Signature, check.text};
    return replace_file(target, st, body);
  }

 private:
  explicit AppImageUpdater(const UpdateEnv& env) : env_(&env) {}

  http::Options client_options() const {
    http::Options o;
    o.http2 = true;
    o.connect_timeout = env_->timeouts.download_connect;
    o.read_timeout = env_->timeouts.download_read;
    o.tcp_keepalive = env_->timeouts.tcp_keepalive;
    // The deadline is a fixed point in time, counted from this call. Options are therefore built
    // anew right before each request, so the package download does not lose the time spent on the
    // release information.
    o.abort_deadline = http::Clock::now() + env_->timeouts.updater_request;
    return o;
  }

  static std::optional<UpdaterError> exchange_error(const http::Exchange& ex, const std::string& url) {
    switch (ex.end) {
      case http::End::ClientFailed:
        return UpdaterError{UpdaterErrorKind::Other, "the HTTP client could not be built: " + ex.error.text};
      case http::End::Transport:
        return UpdaterError{UpdaterErrorKind::Http, describe_transport_error(ex.error, url)};
      case http::End::Deadline:
        return UpdaterError{UpdaterErrorKind::Http,
                            format_transport_error(url_label(url), TransportKind::Timeout, "the updater request timed out")};
      // A stopped exchange also lands here, because the callbacks stop it on purpose. The callers
      // then look at their own too_large and status variables to learn the reason.
      default:
        return std::nullopt;
    }
  }

  // A new file beside the old one, synced, then renamed over it: the AppImage is whole at every moment.
  static std::optional<UpdaterError> replace_file(const fs::path& target, const struct stat& old, std::string_view bytes) {
    const std::string shown = lossy_utf8(target.native());
    // Both files are named relative to this one directory handle. That keeps the temporary file on
    // the same file system as the target, which rename needs, and the handle serves to sync the
    // directory afterwards.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return UpdaterError{UpdaterErrorKind::Other, "could not replace " + shown + ": " + fileutil::errno_text(errno)};
    const std::string name = target.filename().native();
    const std::string temp = "." + name + ".update-" + fileutil::random_suffix();
    // O_EXCL refuses a name that already exists, so an existing file is not overwritten. Mode 0700
    // keeps the file private to its owner while it is being written.
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    // Takes the error number by value, so it is read before the cleanup calls below can change
    // errno.
    auto fail = [&](int err) {
      if (fd >= 0) ::close(fd);
      ::unlinkat(dir, temp.c_str(), 0);
      ::close(dir);
      return UpdaterError{UpdaterErrorKind::Other, "could not replace " + shown + ": " + fileutil::errno_text(err)};
    };
    if (fd < 0) return fail(errno);
    if (!fileutil::write_all(fd, bytes)) return fail(errno);
    // Carries over the old permission bits and makes sure the owner can read and run the file:
    // 0644 becomes 0744. fchmod is used because the mode given to openat is subject to the umask.
    if (::fchmod(fd, (old.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0) return fail(errno);
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing to an incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    // Rename swaps the name in one step. A process still running from the old file keeps that
    // file's contents until it lets go of them.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
    ::close(fd);
    ::fsync(dir);
    ::close(dir);
    return std::nullopt;
  }

  const UpdateEnv* env_;
};

// Clears the in-flight flag however the update ends.
struct InFlight {
  UpdateRuntimeState& state;
  ~InFlight() { state.in_flight.store(false); }
};

// All four keys are present in every reply; an absent version or detail is written as null rather
// than left out.
Json appimage_reply(bool ok, std::string code, std::optional<std::string> version, std::optional<std::string> detail) {
  Json r = Json::object();
  r["ok"] = ok;
  r["code"] = std::move(code);
  r["version"] = version ? Json(*version) : Json(nullptr);
  r["detail"] = detail ? Json(*detail) : Json(nullptr);
  return r;
}

}  // namespace

// Gives -1, 0 or 1, or nullopt when either text does not parse, so a caller must tell "equal" from
// "unknown". Omitted numbers count as 0, which makes "1.2" equal to "1.2.0".
std::optional<int> compare_release_versions(std::string_view a, std::string_view b) {
  auto x = parse_release_version(a), y = parse_release_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](std::uint64_t p, std::uint64_t q) { return p < q ? -1 : p > q ? 1 : 0; };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  return compare_prerelease(x->prerelease, y->prerelease);
}

// Checks two signatures made with the same key: one over the data and one over the trusted
// comment. The format is tested first, so Mismatch is returned only for a well-formed file that
// belongs to another key or fails verification. A default SignatureCheck means success.
SignatureCheck verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key) {
  auto key = parse_public_key(public_key);
  if (!key) return signature_failure(SignatureFailure::BadKey, "the configured update public key is not a minisign Ed25519 key");
  auto file = base64_decode(signature);
  if (!file) return signature_failure(SignatureFailure::NotBase64, "the update signature is not valid base64");
  if (!text::is_valid_utf8(*file)) return signature_failure(SignatureFailure::Undecodable, "the update signature is not UTF-8 text");
  auto lines = text_lines(*file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature, in that order.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0) {
    return signature_failure(SignatureFailure::Undecodable, "the update signature is not a minisign signature file");
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
  // signature has no such header and is 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return signature_failure(SignatureFailure::Undecodable, "the update signature is not a minisign signature file");
  }
  const std::string alg = sig->substr(0, 2), key_id = sig->substr(2, 8), raw = sig->substr(10, 64);
  if (alg != "Ed" && alg != "ED") {
    return signature_failure(SignatureFailure::Undecodable, "the update signature uses an unknown algorithm");
  }
  // The key id only gives a clearer message for a wrong key; the proof is the verification that
  // follows.
  if (key_id != key->key_id) return signature_failure(SignatureFailure::Mismatch, "the update was signed with a different key");
  // "ED" signs the BLAKE2b-512 digest of the data, while "Ed" signs the data itself. Mixing the
  // two up would make a good signature fail.
  const std::string message = alg == "ED" ? blake2b512(data) : std::string(data);
  if (!ed25519_verify(key->public_key, raw, message)) {
    return signature_failure(SignatureFailure::Mismatch, "the update signature does not verify against the update public key");
  }
  const std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix, which ties the comment to this signature.
  if (!ed25519_verify(key->public_key, *global, raw + trusted)) {
    return signature_failure(SignatureFailure::Mismatch, "the trusted comment of the update signature does not verify");
  }
  return SignatureCheck{};
}

// Builds the reply for an update task that ended with an error of its own. The phase becomes
// Failed only if it was Downloading or Installing, so a finished or untouched phase is kept. A
// null state is allowed and skips that step.
Json appimage_task_failed(UpdateRuntimeState* state, std::string_view error) {
  if (state != nullptr) {
    auto phase = static_cast<AppImageUpdatePhase>(state->phase.load());
    if (phase == AppImageUpdatePhase::Downloading || phase == AppImageUpdatePhase::Installing) {
      state->phase.exchange(static_cast<std::uint8_t>(AppImageUpdatePhase::Failed));
    }
  }
  return appimage_reply(false, "updater-unavailable", std::nullopt, "the update task failed: " + redact_urls(error));
}

// Runs a whole update and reports each outcome as a reply. The phase is not touched until a newer
// version has been found, so "no-update" or a failed check leaves the phase of the previous run in
// place.
Json apply_appimage_update(UpdateRuntimeState* state, const UpdateEnv& env) {
  if (state == nullptr) return appimage_reply(false, "updater-unavailable", std::nullopt, "the update runtime state was not registered");
  // Only an unset variable is refused here. An empty one passes and is caught in
  // download_and_install, where it gives "install-failed".
  if (std::getenv("APPIMAGE") == nullptr) {
    return appimage_reply(false, "not-an-appimage", std::nullopt,
                          "$APPIMAGE is unset: this installation is not an AppImage and cannot be replaced in place");
  }
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // just one sees false and goes on.
  if (state->in_flight.exchange(true)) {
    return appimage_reply(false, "already-running", std::nullopt, "an AppImage update is already in flight");
  }
  // The guard must come after the test above. Created earlier, it would clear the flag of the
  // running update when a second caller is turned away.
  InFlight guard{*state};

  auto built = AppImageUpdater::build(env);
  if (auto* err = std::get_if<UpdaterError>(&built)) {
    return appimage_reply(false, "updater-unavailable", std::nullopt, "the updater plugin is not usable here: " + redact_urls(err->text));
  }
  const AppImageUpdater& updater = std::get<AppImageUpdater>(built);

  auto checked = updater.check();
  if (auto* err = std::get_if<UpdaterError>(&checked)) {
    return appimage_reply(false, failure_code(err->kind), std::nullopt, redact_urls(err->text));
  }
  // This refers into checked, which must stay alive until the final reply has used the version.
  const auto& found = std::get<std::optional<FoundUpdate>>(checked);
  if (!found) {
    return appimage_reply(false, "no-update", std::nullopt, "the configured endpoint reports that the installed version is the newest");
  }

  // The counters are cleared before the phase changes, so that a reader who sees Downloading does
  // not find the previous run's numbers. A total of 0 remains when the server declares no usable
  // length.
  state->downloaded.exchange(0);
  state->total.exchange(0);
  state->phase.exchange(static_cast<std::uint8_t>(AppImageUpdatePhase::Downloading));
  auto failed = updater.download_and_install(
      *found,
      [state](std::uint64_t chunk, std::optional<std::uint64_t> length) {
        // The callback receives the size of one chunk, not the sum so far, so it is added to the
        // counter.
        state->downloaded.fetch_add(chunk);
        if (length) state->total.exchange(*length);
      },
      [state] { state->phase.exchange(static_cast<std::uint8_t>(AppImageUpdatePhase::Installing)); });
  if (failed) {
    state->phase.exchange(static_cast<std::uint8_t>(AppImageUpdatePhase::Failed));
    // From here on replies carry the version, since it is known which release was being installed.
    return appimage_reply(false, failure_code(failed->kind), found->version, redact_urls(failed->text));
  }
  state->phase.exchange(static_cast<std::uint8_t>(AppImageUpdatePhase::Done));
  return appimage_reply(true, "ok", found->version, std::nullopt);
}

}  // namespace quor::updates
