/*
 * Drives the package download against a local test server whose route steps script each answer:
 * drops, ignored ranges, error statuses or stalls. The tests check the JSON reply together with
 * the cached file, the registry of verified packages and the server's request log, which shows how
 * often and from which offset the client asked. Smaller tests cover Content-Range parsing and the
 * file writer on their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quor/updates/download.hpp"
#include "quor/updates/url_rules.hpp"
#include "support.hpp"

namespace quor::updates {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::TempDir;
using test::UpdateServer;

// A body with no repeating pattern, so an off-by-one resume cannot pass the digest by accident.
std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  // A xorshift generator with a fixed start value, so each run gets the same bytes. The start must
  // not be zero: shifts and XORs of zero give zero, and the body would be constant.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

class PackageDownload : public ::testing::Test {
 protected:
  // A short backoff keeps the many retry cases quick; the test that measures the waits sets its
  // own step.
  void SetUp() override { env.timeouts.backoff_step = std::chrono::milliseconds(20); }

  // Without an explicit digest the one of body is announced, so a call succeeds if the served
  // bytes arrive whole. Tests pass their own digest to force a mismatch.
  Json fetch(const std::string& name = "quor_0.11.0_amd64.deb", std::optional<std::string> digest = std::nullopt) {
    Json r = fetch_update_package(&state, env, name, server.url("/updates/" + name), digest.value_or(sha256_hex(body)));
    test::expect_no_url(r);
    return r;
  }
  // Replies and registry keys use resolved paths, and the temporary folder may itself lie behind a
  // link. Only that folder is resolved, since fs::canonical fails on a path that does not exist.
  fs::path cached(const std::string& name = "quor_0.11.0_amd64.deb") { return fs::canonical(cache.path()) / "updates" / name; }

  UpdateServer server;
  TempDir cache;
  // Built from server and cache, so both must be declared above it.
  UpdateEnv env = server.env(cache.path());
  UpdateRuntimeState state;
  std::string body = package_bytes(200'000);
  // The inner quotes belong to the value: an HTTP entity tag is a quoted string.
  const std::string etag = "\"v11\"";
};

TEST_F(PackageDownload, WritesAndRecordsAVerifiedPackage) {
  server.route("/updates/quor_0.11.0_amd64.deb", body, Json::array({Json::object()}), etag);
  Json r = fetch();
  const fs::path file = cached();
  EXPECT_EQ(r, Json({{"ok", true}, {"code", "ok"}, {"path", file.string()}, {"size", body.size()},
                     {"sha256", sha256_hex(body)}, {"detail", nullptr}}));
  EXPECT_EQ(read_file(file), body);
  struct stat dir {}, st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &dir), 0);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The cache folder is closed to other users, while the package itself is readable by everyone.
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);  // no temp left
  // The registry must hold the same canonical path that the reply returned, or a later launch
  // would not find the package.
  EXPECT_TRUE(state.verified_packages.count(file));

  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  // A first attempt goes over HTTP/2; the resume test below expects the retry over HTTP/1.1.
  EXPECT_EQ(log[0]["version"], "2.0");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/octet-stream");
  // A content encoding would change the bytes on the wire, and then neither the resume offsets nor
  // the digest would refer to the package itself.
  EXPECT_EQ(log[0]["headers"]["accept-encoding"], "identity");
  EXPECT_FALSE(log[0]["headers"].contains("range"));
}

TEST_F(PackageDownload, ResumesADroppedTransferOverHttp11) {
  // One step answers one request: the first breaks off after 100,000 of the 200,000 bytes, and the
  // second serves normally.
  server.route("/updates/quor_0.11.0_amd64.deb", body, Json::array({{{"dropAfter", 100'000}}, Json::object()}), etag);
  Json r = fetch();
  EXPECT_EQ(r["code"], "ok") << r;
  EXPECT_EQ(read_file(cached()), body);
  auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["version"], "1.1");
  // The offset equals the number of bytes already held. Offsets count from zero, so byte 100,000
  // is the first one still to come.
  EXPECT_EQ(log[1]["headers"]["range"], "bytes=100000-");
  // If-Range makes the server send a partial answer only while the entity tag still matches;
  // otherwise it sends the whole body, so halves of two different packages are not joined.
  EXPECT_EQ(log[1]["headers"]["if-range"], etag);
}

// One row per server behaviour: what the three attempts look like and how the call ends.
TEST_F(PackageDownload, RetryAndResumeStateMachine) {
  struct Case {
    const char* name;
    Json steps;
    const char* code;
    const char* detail;  // exact, or null to skip
    std::vector<const char*> ranges;  // the Range header of each request ("" for none)
  };
  // Each drop delivers 50,000 further bytes, so a resume after one drop asks from 50,000 and after
  // two from 100,000.
  const Json drop = {{"dropAfter", 50'000}};
  // The last step repeats when the client asks again, so a single 503 stands for three. An empty
  // range after a resumed request means that the client threw away what it held and started over,
  // as after a wrong Content-Range, a 416 or too many bytes. On the third attempt no restart is
  // left, and the failure itself becomes the reply.
  const Case cases[] = {
      {"server ignores Range", {drop, {{"ignoreRange", true}}}, "ok", nullptr, {"", "bytes=50000-"}},
      {"206 with a wrong start", {drop, {{"badRange", true}}, Json::object()}, "ok", nullptr, {"", "bytes=50000-", ""}},
      {"wrong 206 until the last attempt", {drop, drop, {{"badRange", true}}}, "network",
       "quor_0.11.0_amd64.deb: interrupted transfer (unexpected Content-Range on resumed download)",
       {"", "bytes=50000-", "bytes=100000-"}},
      {"416 on a resumed attempt", {drop, {{"status", 416}}, Json::object()}, "ok", nullptr, {"", "bytes=50000-", ""}},
      {"416 on the third attempt", {drop, drop, {{"status", 416}}}, "http", "the package URL answered HTTP 416",
       {"", "bytes=50000-", "bytes=100000-"}},
      {"206 without a Range asked", {{{"status", 206}}}, "http", "the package URL answered HTTP 206", {""}},
      {"404 at once", {{{"status", 404}}}, "http", "the package URL answered HTTP 404", {""}},
      {"429 then 200", {{{"status", 429}}, Json::object()}, "ok", nullptr, {"", ""}},
      {"three 503", {{{"status", 503}}}, "http", "the package URL answered HTTP 503", {"", "", ""}},
      {"more bytes than the total", {drop, {{"extra", test::base64("xyz")}}, Json::object()}, "ok", nullptr,
       {"", "bytes=50000-", ""}},
      {"drops without ranges restart from zero", {{{"dropAfter", 50'000}, {"noRanges", true}}, Json::object()}, "ok", nullptr,
       {"", ""}},
      {"three drops", {drop}, "network", nullptr, {"", "bytes=50000-", "bytes=100000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left on the server, so the log counted below belongs to this
    // row alone.
    server.clear();
    server.route("/updates/quor_0.11.0_amd64.deb", body, c.steps, etag);
    Json r = fetch();
    EXPECT_EQ(r["code"], c.code) << r;
    if (c.detail != nullptr) {
      EXPECT_EQ(r["detail"], c.detail);
    }
    if (std::string(c.code) == "ok") {
      EXPECT_EQ(read_file(cached()), body);
    }
    auto log = server.log();
    // This must be an ASSERT: the loop indexes c.ranges by the log's length and would run past its
    // end if there were more requests than expected.
    ASSERT_EQ(log.size(), c.ranges.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      // A request without a Range header reads as an empty string, which is how the table writes
      // it.
      std::string range = log[i]["headers"].value("range", "");
      EXPECT_EQ(range, c.ranges[i]) << "request " << i;
    }
  }
}

// The wait grows with the attempt number: one step after the first failure, two after the second.
TEST_F(PackageDownload, WaitsOneThenTwoSecondsBetweenAttempts) {
  env.timeouts.backoff_step = std::chrono::milliseconds(1000);
  server.route("/updates/quor_0.11.0_amd64.deb", body, Json::array({{{"status", 503}}, {{"status", 503}}, Json::object()}), etag);
  EXPECT_EQ(fetch()["code"], "ok");
  auto log = server.log();
  ASSERT_EQ(log.size(), 3u);
  const auto gap1 = log[1]["at"].get<long long>() - log[0]["at"].get<long long>();
  const auto gap2 = log[2]["at"].get<long long>() - log[1]["at"].get<long long>();
  EXPECT_GE(gap1, 1000);
  // The upper bounds leave 900 ms for slow machines but stay below the next full step, so a wait
  // of two steps in place of one would fail.
  EXPECT_LT(gap1, 1900);
  EXPECT_GE(gap2, 2000);
  EXPECT_LT(gap2, 2900);
}

TEST_F(PackageDownload, TheDeadlineEndsAStalledBody) {
  // The deadline of 1.5 seconds is far below the 10-second stall. Finishing within 5 seconds
  // therefore shows that the deadline ended the call, not the server.
  env.timeouts.download_deadline = std::chrono::milliseconds(1500);
  server.route("/updates/quor_0.11.0_amd64.deb", body, Json::array({{{"stallMs", 10'000}}}), etag);
  auto start = std::chrono::steady_clock::now();
  Json r = fetch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r["code"], "network");
  EXPECT_EQ(r["detail"], "quor_0.11.0_amd64.deb: download timed out (total transfer timeout exceeded)");
}

// An earlier file with the same name sits in the cache, so the test can tell a refused write from
// one that replaced or removed it.
TEST_F(PackageDownload, AMismatchWritesNothing) {
  fs::create_directories(cache.path() / "updates");
  test::write_file(cache.path() / "updates" / "quor_0.11.0_amd64.deb", "earlier");
  server.route("/updates/quor_0.11.0_amd64.deb", body);
  // It has the length of a SHA-256 digest in hex, so the comparison fails on its value and not on
  // its form.
  const std::string wrong(64, '0');
  Json r = fetch("quor_0.11.0_amd64.deb", wrong);
  // The reply gives the measured size and digest even though it fails, while path stays null
  // because no file was produced.
  EXPECT_EQ(r, Json({{"ok", false}, {"code", "checksum-mismatch"}, {"path", nullptr}, {"size", body.size()},
                     {"sha256", sha256_hex(body)},
                     {"detail", "the measured sha256 " + sha256_hex(body) + " does not match the announced " + wrong +
                                    "; nothing was written"}}));
  EXPECT_EQ(read_file(cache.path() / "updates" / "quor_0.11.0_amd64.deb"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path() / "updates"), fs::directory_iterator()), 1);
  EXPECT_TRUE(state.verified_packages.empty());
}

TEST_F(PackageDownload, DigestFormsAndShortBodies) {
  // The route sends no length, so the client cannot tell a complete body from a short one by
  // counting.
  server.route("/updates/quor_0.11.0_amd64.deb", body, Json::array({{{"noLength", true}}}));
  // Upper case and white space around the digest still match.
  Json upper = fetch("quor_0.11.0_amd64.deb", "  " + [&] {
    std::string d = sha256_hex(body);
    for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
  }() + "\n");
  EXPECT_EQ(upper["code"], "ok");
  // Without a known total the end of the body completes it: a short body fails on its digest.
  std::string longer = body + "tail";
  // The server still sends body, four bytes short of what the digest covers. The transfer ends
  // normally, and only the digest shows the difference.
  Json short_body = fetch("quor_0.11.0_amd64.deb", sha256_hex(longer));
  EXPECT_EQ(short_body["code"], "checksum-mismatch");
  EXPECT_EQ(short_body["size"], body.size());
  // A digest of the wrong length gets no code of its own; it is reported as a mismatch.
  EXPECT_EQ(fetch("quor_0.11.0_amd64.deb", "abc")["code"], "checksum-mismatch");
}

TEST_F(PackageDownload, RefusalsBeforeAndAfterTheTransfer) {
  // The scheme is refused before any request, which the empty server log confirms, so the short
  // digest plays no part.
  Json http = fetch_update_package(&state, env, "pkg.deb", "http://updates.quor.test/pkg.deb", "00");
  EXPECT_EQ(http, Json({{"ok", false}, {"code", "invalid-url"}, {"path", nullptr}, {"size", 0}, {"sha256", ""},
                        {"detail", "the package URL \"pkg.deb\" is not an absolute https URL"}}));
  EXPECT_TRUE(server.log().empty());

  server.route("/updates/quor_0.11.0_amd64.deb", body);
  UpdateEnv small = env;
  // The body of 200,000 bytes is far over this limit, so the transfer has to be refused for its
  // size and not for its digest.
  small.limits.max_package_bytes = 1000;
  Json big = fetch_update_package(&state, small, "quor_0.11.0_amd64.deb", server.url("/updates/quor_0.11.0_amd64.deb"), sha256_hex(body));
  EXPECT_EQ(big["code"], "network");
  EXPECT_EQ(big["detail"], "quor_0.11.0_amd64.deb: the package is larger than the limit of 1000 bytes");

  Json unregistered = fetch_update_package(nullptr, env, "quor_0.11.0_amd64.deb", server.url("/updates/quor_0.11.0_amd64.deb"), sha256_hex(body));
  EXPECT_EQ(unregistered["code"], "write-failed");
  EXPECT_EQ(unregistered["detail"], "the update runtime state was not registered");

  UpdateEnv no_cache = env;
  no_cache.app_cache_dir_error = "HOME is not set";
  Json uncached = fetch_update_package(&state, no_cache, "quor_0.11.0_amd64.deb", server.url("/updates/quor_0.11.0_amd64.deb"), sha256_hex(body));
  EXPECT_EQ(uncached["code"], "write-failed");
  EXPECT_EQ(uncached["detail"], "the app cache directory is unavailable: HOME is not set");
  // The full size shows that the package was transferred before the missing cache folder was
  // reported.
  EXPECT_EQ(uncached["size"], body.size());
}

TEST(ContentRange, ParsesOnlyWellFormedRanges) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t start, end, total;
  };
  // The end is inclusive and must lie below the total: 100-199/200 is the last valid range, while
  // 0-200/200 points one byte past the end. The unit ignores case, and extra spaces and a plus
  // sign are accepted. An unknown total, "*", is refused, and so is 18446744073709551616, which is
  // 2^64 and one more than a 64-bit integer holds.
  const Case cases[] = {
      {"bytes 100-199/200", true, 100, 199, 200}, {"BYTES 0-0/1", true, 0, 0, 1},
      {"  bytes  +5-9/10 ", true, 5, 9, 10},     {"bytes 100-99/200", false, 0, 0, 0},
      {"bytes 0-200/200", false, 0, 0, 0},        {"bytes */200", false, 0, 0, 0},
      {"bytes=0-1/2", false, 0, 0, 0},            {"bytes 0-1/*", false, 0, 0, 0},
      {"bytes 0-1/18446744073709551616", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_content_range(c.text);
    // This has to stop the test on a difference, because the fields are read only when a range was
    // parsed.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(std::make_tuple(r->start, r->end, r->total), std::make_tuple(c.start, c.end, c.total)) << c.text;
    }
  }
  // The third value starts like the first but ends in a control byte, so matching the beginning of
  // the header is not enough. A null pointer stands for an absent header.
  const std::string bytes = "bytes", none = "none", bad = "bytes\x01";
  EXPECT_TRUE(accepts_byte_ranges(&bytes));
  EXPECT_FALSE(accepts_byte_ranges(&none));
  EXPECT_FALSE(accepts_byte_ranges(&bad));
  EXPECT_FALSE(accepts_byte_ranges(nullptr));
}

TEST(WritePackageFile, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  test::write_file(dir / "outside.txt", "precious");
  fs::create_directories(dir / "updates");
  // The target name is already a link to a file outside the folder. Opening it for writing would
  // follow the link and overwrite that file, so the writer has to replace the directory entry
  // itself.
  fs::create_symlink(dir / "outside.txt", dir / "updates" / "pkg.deb");
  WrittenPackage w = write_package_file(dir / "updates", "pkg.deb", "new content");
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(read_file(dir / "outside.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "updates" / "pkg.deb"));
  EXPECT_EQ(read_file(dir / "updates" / "pkg.deb"), "new content");

  // The updates folder itself may not be a link to somewhere else.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  WrittenPackage linked = write_package_file(dir / "linked", "pkg.deb", "x");
  EXPECT_FALSE(linked.ok);
  // A reported failure alone would not prove that nothing was written, so the folder behind the
  // link is checked as well.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace quor::updates
