/*
 * Checks the generated asset table against the fixture page read straight from disk, and the
 * decoder against damaged input. The helpers work out the expected files, script hashes and
 * compressed streams on their own, through the file system, OpenSSL and the Brotli encoder, so
 * that the table is not measured against itself. The last test builds a one-entry table by hand,
 * because the generated one holds only good streams.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "fixture_assets.hpp"
#include "quor/context/embedded_assets.hpp"

namespace fs = std::filesystem;
using namespace quor::context;

namespace {

const fs::path kFixture = QUOR_CONTEXT_FIXTURE_DIR;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fixture page's files as the table must hold them, read straight from disk.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kFixture / "page")) {
    // Keys are built as the table spells them, with a leading slash and forward slashes:
    // page/docs/read me.txt becomes "/docs/read me.txt".
    if (e.is_regular_file()) out["/" + e.path().lexically_relative(kFixture / "page").generic_string()] = read(e.path());
  }
  return out;
}

// Builds a policy source, quotes included. The 32 digest bytes encode to 44 characters, so the
// 64-byte buffer has room for them and the terminating zero that EVP_EncodeBlock adds.
std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // size goes in as the room available and comes back as the bytes written, which is why out is
  // cut to it afterwards.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The result is only a view: the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(EmbeddedAssets, EveryFixtureFileLooksUpToItsExactBytes) {
  auto table = fixtures::fixture_assets();
  auto files = fixture_files();
  ASSERT_GE(files.size(), 10u);
  // Equal counts here, together with a successful lookup of every file below, rule out extra
  // entries in the table.
  EXPECT_EQ(table->list_assets().size(), files.size());
  for (const auto& [path, bytes] : files) {
    auto got = table->lookup_asset(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, bytes) << path;
    EXPECT_EQ(table->lookup(path), got) << "the shell's lookup is the same lookup";
  }
  // The listing is checked apart from the lookup, since a path could be found by one and be wrong
  // in the other.
  std::set<std::string> listed;
  for (const auto& e : table->list_assets()) listed.emplace(e.path);
  for (const auto& [path, bytes] : files) EXPECT_EQ(listed.count(path), 1u) << path;
  // An empty file is found and is empty, not missing; a name with a blank is stored as it is.
  EXPECT_EQ(table->lookup_asset("/assets/empty.css"), std::string());
  EXPECT_TRUE(table->lookup_asset("/docs/read me.txt"));
}

TEST(EmbeddedAssets, OnlyTheExactPathIsFound) {
  auto table = fixtures::fixture_assets();
  // Lookup does not fold case, trim blanks, add a missing slash or fall back to an index page, and
  // a folder is not an asset.
  for (const char* miss : {"/INDEX.HTML", "/Index.html", "index.html", "/index.htm", "/index.html/", "/index.html ",
                           "", "/", "/settings", "/brand/QUOR-MARK.svg", "/assets"}) {
    EXPECT_FALSE(table->lookup_asset(miss)) << '"' << miss << '"';
  }
}

TEST(EmbeddedAssets, IdenticalFilesShareOneStoredStream) {
  auto table = fixtures::fixture_assets();
  std::map<std::string, const std::uint8_t*> stream_of;
  std::set<const std::uint8_t*> streams;
  for (const auto& e : table->list_assets()) {
    stream_of[std::string(e.path)] = e.bytes.data();
    // Collects the address of each stored stream, so files that share storage count once.
    streams.insert(e.bytes.data());
  }
  EXPECT_EQ(stream_of.at("/favicon.svg"), stream_of.at("/brand/quor-mark.svg"));
  EXPECT_EQ(table->lookup_asset("/favicon.svg"), table->lookup_asset("/brand/quor-mark.svg"));
  // With one shared pair, N listed paths have N - 1 different addresses.
  EXPECT_EQ(streams.size(), table->list_assets().size() - 1) << "only the one pair of identical files is shared";
}

TEST(EmbeddedAssets, PageScriptHashesAreTheShellsThenThePagesOwn) {
  auto table = fixtures::fixture_assets();
  // These two texts must match the fixture page byte for byte, blanks and line breaks included,
  // since the hashes are taken over exact bytes. The second contains "</scrip>", which must not
  // end the script, and is closed by "</SCRIPT >", which must.
  const std::string probe = "document.documentElement.setAttribute(\"data-render\", \"lite\");";
  const std::string watchdog =
      "\n      window.__quorSplashFail = function (text) { return text || \"</scrip>\"; };\n    ";
  const std::string page = read(kFixture / "page/index.html");
  // Checked first so that an edited fixture is reported as such and not as a wrong hash.
  ASSERT_NE(page.find("<script>" + probe + "</script>"), std::string::npos) << "fixture changed";
  ASSERT_NE(page.find(">" + watchdog + "</SCRIPT >"), std::string::npos) << "fixture changed";

  const std::string shared = sha256_source(read(kFixture / "bridge.js"));
  // Order counts: the bridge script's hash comes first, then the page's scripts as they appear in
  // the document.
  EXPECT_EQ(table->page_script_hashes("/index.html"),
            (std::vector<std::string>{shared, sha256_source(probe), sha256_source(watchdog)}));
  // A page without inline scripts, a page not in the map and a near miss get the shell's hashes only.
  for (const char* other : {"/about.html", "/missing.html", "/INDEX.html"}) {
    EXPECT_EQ(table->page_script_hashes(other), std::vector<std::string>{shared}) << other;
  }
}

TEST(EmbeddedAssets, ADamagedStreamIsNotServed) {
  const std::string text = "<!doctype html><p>start page</p>";
  const std::string good = brotli(text);
  // Losing the last two bytes leaves the stream unfinished, and the extra byte below leaves input
  // over after its end. Both must be refused, though much of the text could be decoded.
  const std::string truncated = good.substr(0, good.size() - 2);
  const std::string trailing = good + "x";
  EXPECT_EQ(brotli_decode(bytes_of(good)), text);
  EXPECT_FALSE(brotli_decode(bytes_of(truncated)));
  EXPECT_FALSE(brotli_decode(bytes_of(trailing)));
  EXPECT_FALSE(brotli_decode(bytes_of(std::string("not brotli at all"))));

  const std::vector<std::string> keys{"/index.html"};
  auto layout = build_perfect_hash(keys);
  ASSERT_TRUE(layout);
  // The entry views the bytes of truncated, and the table is given a span over entry, so both must
  // stay alive while the table is used. A single key can only have slot 0, so the one-element
  // array is already in slot order.
  const StoredAsset entry{"/index.html", bytes_of(truncated)};
  EmbeddedAssetTable table(EmbeddedAssetData{layout->seed, layout->displacements, {&entry, 1}, {}, 0, {}, {}});
  // The path itself is stored, so this miss comes from the stream: a failed decode gives no value,
  // not partial text.
  EXPECT_FALSE(table.lookup_asset("/index.html"));
  EXPECT_TRUE(table.page_script_hashes("/index.html").empty());
}
