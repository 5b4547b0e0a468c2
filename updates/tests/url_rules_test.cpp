#include <gtest/gtest.h>

#include "quor/updates/appimage.hpp"
#include "quor/updates/download.hpp"
#include "quor/updates/manifest.hpp"
#include "quor/updates/text_forms.hpp"
#include "quor/updates/transport.hpp"
#include "quor/updates/url_rules.hpp"

namespace quor::updates {
namespace {

const std::vector<std::string> kHosts = {"updates.quor.test", "api.quor.test"};

TEST(ParseHttpsUrl, NormalisesLikeTheUrlStandard) {
  struct Case {
    const char* input;
    bool ok;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"https://Updates.Quor.TEST/a/../b/./pkg.deb", true, "updates.quor.test", "/b/pkg.deb"},
      {"  https://h.test/x \n", true, "h.test", "/x"},
      {"HTTPS://h.test", true, "h.test", "/"},
      {"https://h.test/a b", true, "h.test", "/a%20b"},
      {"https://h.test/%2e%2E/x/%2e/y", true, "h.test", "/x/y"},
      {"https://h.test\\a\\b", true, "h.test", "/a/b"},
      {"https://h.test/p\té", true, "h.test", "/p%C3%A9"},
      {"https://[::1]:8443/x", true, "[::1]", "/x"},
      {"https://h.test/pkg.deb?sig=1#frag", true, "h.test", "/pkg.deb"},
      {"http://h.test/x", false, "", ""},
      {"ftp://h.test/x", false, "", ""},
      {"https://", false, "", ""},
      {"https://:443/x", false, "", ""},
      {"https://?x", false, "", ""},
      {"not a url", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_https_url(c.input);
    ASSERT_EQ(url.has_value(), c.ok) << c.input;
    if (!c.ok) continue;
    EXPECT_EQ(url->scheme, "https") << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
  }
}

TEST(AllowedUpdateHost, RefusesUserInformationAndOtherHosts) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.quor.test/x", true},
      {"https://UPDATES.QUOR.TEST:8443/x?y", true},
      {"https://api.quor.test/", true},
      {"https://@updates.quor.test/x", true},  // an empty user name is no user name
      {"https://user@updates.quor.test/x", false},
      {"https://:secret@updates.quor.test/x", false},
      {"https://user:secret@updates.quor.test/x", false},
      {"https://updates.quor.test.evil.test/x", false},
      {"https://evil.test/updates.quor.test", false},
  };
  for (const auto& c : cases) {
    auto url = parse_https_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_allowed_update_host(*url, kHosts), c.allowed) << c.url;
  }
}

TEST(ValidatePackageDownload, AppliesTheRulesInOrder) {
  const std::string base = "https://updates.quor.test/updates/";
  const std::string long_ok = std::string(196, 'a') + ".deb";
  const std::string too_long = std::string(197, 'a') + ".deb";
  struct Case {
    std::string name, url, code, detail;
  };
  const Case cases[] = {
      {"pkg.deb", "http://updates.quor.test/pkg.deb", "invalid-url",
       "the package URL \"pkg.deb\" is not an absolute https URL"},
      {"", base, "invalid-file-name", "\"\" is not a single plain file name"},
      {too_long, base + too_long, "invalid-file-name", "\"" + too_long + "\" is not a single plain file name"},
      {long_ok, base + long_ok, "", ""},
      {"a..b.deb", base + "a..b.deb", "invalid-file-name", "\"a..b.deb\" is not a single plain file name"},
      {"a/b.deb", base + "a/b.deb", "invalid-file-name", "\"a/b.deb\" is not a single plain file name"},
      {"a:b.deb", base + "a:b.deb", "invalid-file-name", "\"a:b.deb\" is not a single plain file name"},
      {"a\\b.deb", base + "a%5Cb.deb", "invalid-file-name", "\"a\\\\b.deb\" is not a single plain file name"},
      {"a b.deb", base + "a%20b.deb", "invalid-file-name", "\"a b.deb\" is not a single plain file name"},
      {".hidden.deb", base + ".hidden.deb", "invalid-file-name", "\".hidden.deb\" is not a single plain file name"},
      {"install.sh", base + "install.sh", "invalid-file-name", "\"install.sh\" is not a single plain file name"},
      {"pkg.deb", base + "other.deb", "invalid-file-name",
       "the URL path \"/updates/other.deb\" does not end with /pkg.deb"},
      {"pkg.deb", base + "xpkg.deb", "invalid-file-name", "the URL path \"/updates/xpkg.deb\" does not end with /pkg.deb"},
      {"pkg.deb", base + "pkg.deb?token=1", "", ""},
      {"Quor_1.2.0_amd64.AppImage", base + "Quor_1.2.0_amd64.AppImage", "", ""},
      {"pkg.deb", "https://evil.test/pkg.deb", "invalid-url",
       "the package URL host \"evil.test\" is not in the allowed update hosts"},
      {"pkg.deb", "https://me@updates.quor.test/pkg.deb", "invalid-url",
       "the package URL host \"updates.quor.test\" is not in the allowed update hosts"},
  };
  for (const auto& c : cases) {
    auto v = validate_package_download(c.name, c.url, " ABCdef\n", kHosts);
    if (c.code.empty()) {
      ASSERT_TRUE(v.request) << c.url << ": " << v.failure.detail;
      EXPECT_EQ(v.request->file_name, c.name);
      EXPECT_EQ(v.request->sha256, "abcdef");
    } else {
      ASSERT_FALSE(v.request) << c.url;
      EXPECT_EQ(v.failure.code, c.code) << c.url;
      EXPECT_EQ(v.failure.detail, c.detail) << c.url;
    }
  }
}

TEST(UrlLabel, NamesTheLastSegmentOrTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://updates.quor.test/updates/pkg_1.2.0_amd64.deb", "pkg_1.2.0_amd64.deb"},
      {"https://h.test/a/b/", "b"},
      {"https://h.test/", "h.test"},
      {"https://h.test", "h.test"},
      {"https://h.test/a%20b?x=1", "a%20b"},
      {"  not a url  ", "not a url"},
      {"mailto:someone@h.test", "mailto:someone@h.test"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_label(in), out) << in;
}

TEST(RedactUrls, ReplacesEveryUrlByItsLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"no url here", "no url here"},
      {"failed (https://h.test/a/latest.json) now", "failed (latest.json) now"},
      {"at https://h.test/a/x.deb, then", "at x.deb, then"},
      {"https://a.test/one.deb and http://b.test/two.rpm", "one.deb and two.rpm"},
      {"'https://h.test/q.deb' [https://h.test/r.deb]", "'q.deb' [r.deb]"},
      {"host only https://h.test/\tend", "host only h.test\tend"},
      {"\"https://user:pw@h.test/s/p.deb\"", "\"p.deb\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_urls(in), out) << in;
}

TEST(TransportErrors, SortLibcurlCodesIntoRetryClasses) {
  struct Case {
    int code;
    bool after_headers;
    TransportKind kind;
  };
  const Case cases[] = {
      {28, false, TransportKind::Timeout},    {28, true, TransportKind::Timeout},
      {6, false, TransportKind::Connection},  {7, false, TransportKind::Connection},
      {35, false, TransportKind::Connection}, {60, false, TransportKind::Connection},
      {97, false, TransportKind::Connection}, {5, false, TransportKind::Connection},
      {56, true, TransportKind::Transfer},    {18, true, TransportKind::Transfer},
      {92, true, TransportKind::Transfer},    {16, true, TransportKind::Transfer},
      {56, false, TransportKind::Request},    {52, false, TransportKind::Request},
      {55, false, TransportKind::Request},    {8, false, TransportKind::Request},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_transport_error(c.code, c.after_headers), c.kind) << c.code << " " << c.after_headers;
  }
  EXPECT_EQ(describe_transport_error({6, false, "Could not resolve host: https://h.test/x/latest.json"},
                                     "https://h.test/x/latest.json"),
            "latest.json: connection failed (Could not resolve host: latest.json)");
  EXPECT_EQ(format_transport_error("p.deb", TransportKind::Transfer, "boom"), "p.deb: interrupted transfer (boom)");
  EXPECT_EQ(format_transport_error("p.deb", TransportKind::Request, "boom"), "p.deb: request failed (boom)");
  EXPECT_EQ(format_transport_error("p.deb", TransportKind::Timeout, "t"), "p.deb: download timed out (t)");
}

TEST(QuotedForm, EscapesWhatCannotBeShownPlainly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {std::string("a\nb\rc\td\0e", 9), "\"a\\nb\\rc\\td\\0e\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"zero\u200Bwidth", "\"zero\\u{200b}width\""},
      {"\x7f", "\"\\u{7f}\""},
      {"é ü", "\"é ü\""},
      {"bad\xFF", "\"bad\uFFFD\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out) << in;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok é", "ok é"},
      {"\xE2\x82" "A", "\uFFFD" "A"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xC0\x80", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not UTF-8
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

TEST(Sha256Hex, GivesTheStandardDigestsInLowerCase) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quor::updates

// When a command's blocking task itself fails, the reply keeps the command's own shape and no full URL.
TEST(UpdateTaskFailures, AnswerInTheCommandsOwnFormWithUrlsRedacted) {
  const std::string error = "curl failed for https://updates.quorbench.dev/pkg/quorbench_1.0.deb?sig=abc";
  quor::Json download = quor::updates::download_task_failed(error);
  EXPECT_EQ(download.dump(),
            R"({"ok":false,"code":"network","path":null,"size":0,"sha256":"","detail":"the package download task failed: )"
            R"(curl failed for quorbench_1.0.deb"})");
  quor::Json manifest = quor::updates::manifest_task_failed(error);
  EXPECT_EQ(manifest.dump(), R"({"ok":false,"code":"network","status":0,"body":"","detail":"the manifest fetch task )"
                             R"(failed: curl failed for quorbench_1.0.deb"})");
  quor::updates::UpdateRuntimeState state;
  state.phase = static_cast<std::uint8_t>(quor::updates::AppImageUpdatePhase::Downloading);
  quor::Json appimage = quor::updates::appimage_task_failed(&state, error);
  EXPECT_EQ(appimage.dump(), R"({"ok":false,"code":"updater-unavailable","version":null,"detail":"the update task )"
                             R"(failed: curl failed for quorbench_1.0.deb"})");
  EXPECT_EQ(state.phase.load(), static_cast<std::uint8_t>(quor::updates::AppImageUpdatePhase::Failed));
  // A failure before any download leaves the phase of the previous update.
  state.phase = static_cast<std::uint8_t>(quor::updates::AppImageUpdatePhase::Done);
  quor::updates::appimage_task_failed(&state, error);
  EXPECT_EQ(state.phase.load(), static_cast<std::uint8_t>(quor::updates::AppImageUpdatePhase::Done));
}
