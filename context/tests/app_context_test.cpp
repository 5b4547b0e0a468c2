/*
 * Checks the values built into the application: the policy text, the main window settings, the
 * record handed to the shell, the update key and the window icon. Expected settings are spelled
 * out here, so a deliberate change to one of them needs the matching change in its test. The
 * policy test cuts its text up with split, while the key test uses split together with
 * base64_decode to unwrap two layers of base64. No state passes from one test to another.
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fixture_assets.hpp"
#include "quor/context/app_context.hpp"
#include "quor/context/deployment.hpp"

using namespace quor::context;

namespace {

// Keeps empty pieces, so text that ends in the separator yields a final empty string, and text
// without it yields one piece. The separator must not be empty: find would then match at start
// without ever moving on.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0, at;
  while ((at = s.find(sep, start)) != std::string::npos) {
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

// Returns an empty string when the decoder rejects the text, which the callers' size checks then
// catch.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
  // so the padding must be taken off again. "QQ==" gives n = 3 and pad = 2, leaving the single
  // byte "A".
  std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

TEST(AppContext, PolicyDirectivesInOrderWithTheShellsSources) {
  const std::vector<std::string> want = {
      "default-src 'self' quor: http://quor.localhost",
      // The human check at sign-up: its script and its frame, from the challenge host and nowhere else.
      "script-src 'self' 'wasm-unsafe-eval' https://challenges.cloudflare.com",
      "worker-src 'self' blob:",
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self' data:",
      "img-src 'self' asset: http://asset.localhost data: blob: https:",
      "media-src 'self' asset: http://asset.localhost data: blob: https:",
      "connect-src 'self' ipc: http://ipc.localhost quor: http://quor.localhost http://127.0.0.1:* ws://127.0.0.1:* "
      "http://localhost:* ws://localhost:* https:",
      "frame-src 'self' quor: http://quor.localhost https://challenges.cloudflare.com",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
  };
  const std::string policy(content_security_policy());
  // The comparison covers order and separators too: a directive added, moved or joined by anything
  // but "; " changes the pieces.
  EXPECT_EQ(split(policy, "; "), want);
  EXPECT_EQ(policy.find('\n'), std::string::npos);
  EXPECT_EQ(policy.find("nonce"), std::string::npos) << "a nonce in style-src would switch off 'unsafe-inline'";

  // The page's test server reads the same file, so the compiled-in text must be that file's one line.
  std::ifstream in(QUOR_CONTEXT_POLICY_FILE);
  // Only line ends at the end of the file are dropped below, so a break inside the policy still
  // fails. A file that cannot be opened reads as empty and fails as well.
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!file.empty() && (file.back() == '\n' || file.back() == '\r')) file.pop_back();
  EXPECT_EQ(file, policy);
}

TEST(AppContext, MainWindowConfiguration) {
  shell::WindowConfig w = main_window_config();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "QuorBench");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 900));
  EXPECT_EQ(w.min_width, 1200);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_FALSE(w.create) << "the setup hook creates the window, not the shell";
  EXPECT_EQ(w.theme, shell::Theme::Dark);
  // Stops the test here if no colour is set, because the next check dereferences it.
  ASSERT_TRUE(w.background);
  // The channels are widened to int so that a failure prints numbers and not characters. The
  // colour is the same 06 07 09 that the icon test expects as background.
  EXPECT_EQ((std::vector<int>{w.background->r, w.background->g, w.background->b, w.background->a}),
            (std::vector<int>{0x06, 0x07, 0x09, 0xff}));
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.focus && w.visible && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized);
}

TEST(AppContext, RecordCarriesIdentityUpdaterIconPermissionsAndTheGivenAssets) {
  auto assets = fixtures::fixture_assets();
  shell::Context ctx = generate_app_context(assets);
  EXPECT_EQ(ctx.product_name, "QuorBench");
  EXPECT_EQ(ctx.version, "0.10.2");
  EXPECT_EQ(ctx.identifier, "dev.quorbench.ide");
  EXPECT_EQ(ctx.dev_url, "http://localhost:5173/");
  // Guards the index below: with an empty list, windows[0] would be out of range.
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.content_security_policy, content_security_policy());
  // Compares the pointers, so a copy with equal contents would fail.
  EXPECT_EQ(ctx.assets.get(), assets.get()) << "the asset table is taken over unchanged";
  EXPECT_EQ(ctx.permissions.allowed.size(), 108u);

  ASSERT_EQ(ctx.plugin_config.size(), 1u);
  const shell::Json& updater = ctx.plugin_config.at("updater");
  EXPECT_EQ(updater.dump(), shell::Json({{"endpoints", {"https://updates.plenara.dev/updates/latest.json"}},
                                         {"pubkey", std::string(kUpdatePublicKey)}})
                                .dump());
  // Side length and byte count belong together: 32 * 32 pixels of 4 bytes are 4096.
  EXPECT_EQ(ctx.icon_size, 32);
  EXPECT_EQ(ctx.icon_rgba.size(), 4096u);

  const PackageInfo& p = package_info();
  EXPECT_EQ(p.name, "QuorBench");
  EXPECT_EQ(p.version, "0.10.2");
  EXPECT_EQ(p.authors, "QuorBench");
  EXPECT_EQ(p.description, "QuorBench — AI-native IDE, powered by Plenara");
  EXPECT_EQ(p.package_name, "quor-bench");
}

// The key is a build setting; whichever key the build was given must be a minisign public-key file.
TEST(AppContext, UpdateKeyIsAMinisignEd25519PublicKeyFile) {
  const std::string key(kUpdatePublicKey);
  // The decoded text has 39 characters of comment, 16 hex digits, a line break and 56 characters
  // of key: 112 bytes, or 113 with a final line break. Both round up to 38 groups of three, hence
  // 38 * 4 = 152 characters.
  EXPECT_EQ(key.size(), 152u);
  const std::vector<std::string> lines = split(base64_decode(key), "\n");
  ASSERT_GE(lines.size(), 2u);
  const std::string comment = "untrusted comment: minisign public key ";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(lines[0].rfind(comment, 0), 0u) << lines[0];
  const std::string key_id_hex = lines[0].substr(comment.size());
  ASSERT_EQ(key_id_hex.size(), 16u);
  const std::string raw = base64_decode(lines[1]);
  // A minisign key holds 2 bytes of algorithm, 8 bytes of key id and the 32-byte Ed25519 key, 42
  // in all.
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
  // The comment names the key id as the little-endian number in upper-case hexadecimal.
  std::string id;
  // Bytes 2 to 9 are the key id, walked from last to first because the lowest byte is stored
  // first. With raw[9] = 0xAB and raw[2] = 0x01 the text starts with "AB" and ends with "01".
  for (int i = 9; i >= 2; --i) {
    char buf[3];
    // Without the cast a byte above 0x7f could be sign-extended where char is signed, and would no
    // longer print as two digits.
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(raw[i]));
    id += buf;
  }
  EXPECT_EQ(id, key_id_hex);
  // A final line break leaves one empty piece after the split, which is allowed; further text is
  // not.
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].empty());
}

TEST(AppContext, WindowIconIsTheTealMarkOnThePageBackground) {
  const std::vector<std::uint8_t> icon = default_window_icon();
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  int background = 0;
  std::set<std::vector<std::uint8_t>> shades;
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    const std::uint8_t r = icon[i], g = icon[i + 1], b = icon[i + 2], a = icon[i + 3];
    EXPECT_EQ(a, 0xff);
    if (r == 0x06 && g == 0x07 && b == 0x09) {
      ++background;
    } else {
      // The sums are done in int, so r + 60 cannot wrap round at 255.
      EXPECT_TRUE(g > r + 60 && b > r + 60) << "pixel " << i / 4 << " is not teal";
      shades.insert({r, g, b});
    }
  }
  // Of the 1024 pixels 837 are background, which leaves 187 for the mark.
  EXPECT_EQ(background, 837);
  // A mark drawn in one or two flat colours would fail here.
  EXPECT_GE(shades.size(), 3u);
  // The mark sits inside the icon, away from its border.
  for (int k = 0; k < 32; ++k) {
    // For each k the four indexes are a pixel of the top, bottom, left and right edge. Testing
    // green alone is enough, since a mark pixel has passed g > r + 60 and so cannot have green
    // 0x07.
    for (int edge : {k, 31 * 32 + k, k * 32, k * 32 + 31}) EXPECT_EQ(icon[edge * 4 + 1], 0x07) << edge;
  }
  EXPECT_EQ(default_window_icon(), icon);
}
