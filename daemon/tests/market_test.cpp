// Extensions of the real daemon: the administrator's local catalog, installs from it and from the public
// market (the artifact checked again and unpacked without leaving its folder), the skills and MCP servers
// they put in place, uninstalls, and all of it kept across a restart. The name and archive rules directly.

#include <cstdlib>

#include "daemon_fixture.hpp"
#include "market.hpp"

namespace {

using namespace quord_test;

// Handed to the daemon through QUOR_ADMIN_KEY in SetUp and used as the default key of publish(),
// so a plain publish() is authorised in every test that leaves the variable set.
const std::string ADMIN_KEY = "local-admin-key";

// Calls the two name rules directly, with no daemon. One table serves both because they differ: a
// published file name is a single plain name, while an archive entry may hold folders and is split
// into its parts.
TEST(MarketNames, ArtifactFileNamesAndArchiveEntriesStayInsideTheirFolder) {
  struct Name {
    std::string name;
    bool file_ok;                                      // as a published file name
    // nullopt means the entry is refused. An empty vector is a different result: the entry is
    // accepted but names nothing, as "." does.
    std::optional<std::vector<std::string>> entry;     // as an archive entry
  };
  using P = std::vector<std::string>;
  // "./a//b.md" shows the clean-up: "." and the empty part between the slashes drop out and {"a",
  // "b.md"} remains. "a/../../x" is refused outright rather than reduced to a path. The name with
  // a NUL is built with an explicit length of 3, because a plain C string would end at the NUL and
  // test just "a".
  const Name cases[] = {
      {"SKILL.md", true, P{"SKILL.md"}},
      {".env", true, P{".env"}},
      {"docs/guide.md", false, P{"docs", "guide.md"}},
      {"./a//b.md", false, P{"a", "b.md"}},
      {"folder/", false, P{"folder"}},
      {"..", false, std::nullopt},
      {".", false, P{}},
      {"../x", false, std::nullopt},
      {"a/../../x", false, std::nullopt},
      {"/etc/passwd", false, std::nullopt},
      {"a\\..\\x", false, std::nullopt},
      {"C:\\x", false, std::nullopt},
      {std::string("a\0b", 3), false, std::nullopt},
      {"", false, std::nullopt},
      {std::string(256, 'a'), false, std::nullopt},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", false, std::nullopt},  // deeper than 16
  };
  for (const Name& c : cases) {
    EXPECT_EQ(quord::valid_artifact_file_name(c.name), c.file_ok) << c.name;
    EXPECT_EQ(quord::archive_entry_path(c.name), c.entry) << c.name;
  }
}

TEST(MarketNames, AnArchiveWithALinkOrAnEscapingEntryIsNotUnpacked) {
  // The entries go through zip_archive() and straight into unpack_zip(), so a failure here points
  // at the archive rules and not at the install endpoints.
  struct Case {
    std::vector<ZipEntry> entries;
    std::string why;  // empty: unpacked
  };
  // A third value in an entry is its file mode: with S_IFLNK the content is the link's target,
  // with S_IFDIR the entry is a folder. "SKILL.md" and "./SKILL.md" clean up to the same path, so
  // the pair counts as one file given twice. The big file is one byte over the limit, the smallest
  // size that must fail.
  const Case cases[] = {
      {{{"../x", "escape"}}, "leads outside"},
      {{{"SKILL.md", "ok"}, {"ref/../../x", "escape"}}, "leads outside"},
      {{{"/abs", "escape"}}, "leads outside"},
      {{{"SKILL.md", "/etc/passwd", S_IFLNK | 0777}}, "is a link"},
      {{{"SKILL.md", "a"}, {"./SKILL.md", "b"}}, "twice"},
      {{{"big", std::string(quord::Market::MAX_FILE_BYTES + 1, 'a')}}, "4 MiB"},
      {{{"dir/", "", S_IFDIR | 0755}}, "no file"},
      {{{"notes/SKILL.md", "# s"}, {"notes/ref/a.md", "ref"}}, ""},
  };
  for (const Case& c : cases) {
    std::string why;
    auto files = quord::unpack_zip(zip_archive(c.entries), why);
    EXPECT_EQ(files.has_value(), c.why.empty()) << c.entries.front().name << ": " << why;
    // For a case that unpacks, c.why is empty and find("") returns 0, so this check passes by
    // itself and has_value() above decides the case.
    EXPECT_NE(why.find(c.why), std::string::npos) << c.entries.front().name << ": " << why;
  }
  std::string why;
  auto files = quord::unpack_zip(zip_archive({{"notes/SKILL.md", "# s"}, {"notes/ref/a.md", "ref"}}), why);
  ASSERT_TRUE(files);
  // Stops the test here on a wrong count, since the lines below index the first two files. They
  // also rely on the files coming back in archive order.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, std::vector<std::string>{"SKILL.md"}) << "the one top folder is dropped";
  EXPECT_EQ((*files)[1].path, (std::vector<std::string>{"ref", "a.md"}));
  EXPECT_EQ((*files)[1].bytes, "ref");
  // The bytes start with the signature of a ZIP file entry, so looking at the first four bytes is
  // not enough to refuse them; the structure has to be read.
  EXPECT_FALSE(quord::unpack_zip("PK\x03\x04 not an archive", why));
}

// Runs each test against its own daemon, with HOME moved into the test's folder and an
// administrator key set. Tests reach it over HTTP through the helpers below and look at its files
// under market_dir(). Dropping child_ and calling start() is the restart; dir_ stays the same
// across it, so what the new process knows must come from disk.
class Market : public Daemon {
 protected:
  void SetUp() override {
    // Read before setenv below replaces it, and copied into a string because the pointer from
    // getenv may not survive a later change to the environment.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    Daemon::SetUp();
    fs::create_directories(dir_ / "user");
    ::setenv("HOME", (dir_ / "user").c_str(), 1);
    ::setenv("QUOR_ADMIN_KEY", ADMIN_KEY.c_str(), 1);
    // A process gets its environment when it starts, so the daemon has to be started again after
    // the two variables are set. Without this it would go on with the old HOME and no key from
    // here.
    child_.reset();
    start();
  }
  // The variables belong to the test process itself and would otherwise leak into the tests that
  // run after this one in the same binary.
  void TearDown() override {
    ::unsetenv("QUOR_ADMIN_KEY");
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    Daemon::TearDown();
  }
  // A key of nullopt and a key of "" are separate inputs, so a test can tell a missing key from an
  // empty one. The fourth argument of send() decides whether the daemon's token goes along; with
  // false the endpoints used here answer 401.
  Answer publish(const Json& item, std::optional<std::string> key = ADMIN_KEY) {
    return send("POST", "/admin/publish", item, true, key);
  }
  // The archive is binary and the request is JSON, so the bytes travel as base64. The digest in
  // `item` is over the raw bytes, not over this text.
  Answer remote(const Json& item, const std::string& artifact) {
    return send("POST", "/market/install-remote", Json{{"item", item}, {"artifact_base64", base64(artifact)}});
  }
  static Json skill_item(const std::string& name, const std::string& skill_md) {
    // The JSON library turns a list of pairs that start with a string into an object, so
    // artifact_files becomes a map from file name to content, while tags stays an array.
    return Json{{"kind", "skill"}, {"name", name}, {"display_name", "Заметки"}, {"description", "Пишет заметки"},
                {"version", "1.0.0"}, {"author", "local"}, {"tags", {"docs"}},
                {"artifact_files", {{"SKILL.md", skill_md}, {"checklist.md", "- шаг"}}}};
  }
  static Json mcp_item(const std::string& name) {
    // The two strings in args are not pairs, so they stay an array. The launch under "mcp" is what
    // the registry is expected to show after an install; the README is there because an item needs
    // at least one file.
    return Json{{"kind", "mcp"}, {"name", name}, {"version", "2.0.0"}, {"artifact_files", {{"README.md", "сервер"}}},
                {"mcp", {{"transport", "stdio"}, {"command", "python3"}, {"args", {"server.py", "--quiet"}}}}};
  }
  // The entry of `name` from `source` in the skill list, or null.
  Json listed_skill(const std::string& name, const std::string& source) {
    // Copied out of the answer first: the Answer is a temporary, and a loop running directly over
    // a part of its body would read it after it is gone.
    const Json all = send("GET", "/skills").body["skills"];
    for (const Json& s : all) {
      if (s["name"] == name && s["source"] == source) return s;
    }
    // Becomes a JSON null, so callers can compare with nullptr for "not listed" or ask is_object()
    // for "listed".
    return nullptr;
  }
  Json server(const std::string& name) {
    const Json all = send("GET", "/mcp/servers").body["servers"];
    for (const Json& e : all) {
      // Matched by the configured server name and not by id; the whole entry is returned because
      // tests read both its config and its state.
      if (e["config"]["server_name"] == name) return e;
    }
    return nullptr;
  }
  std::vector<std::string> installed_ids() {
    std::vector<std::string> ids;
    const Json all = send("GET", "/market/installed").body["installed"];
    // Keeps the daemon's order, and the restart test compares that order too.
    for (const Json& e : all) ids.push_back(e["id"]);
    return ids;
  }
  fs::path market_dir() const { return dir_ / "home" / "market"; }
  // Nothing but the lasting files: no staging or set-aside folder left behind.
  bool no_leftovers() const {
    // No market folder at all counts as clean, since the recursive iterator would throw on a
    // missing path.
    if (!fs::exists(market_dir())) return true;
    for (const auto& e : fs::recursive_directory_iterator(market_dir())) {
      std::string name = e.path().filename().string();
      // rfind(..., 0) == 0 asks whether the name starts with ".staging-"; ".old-" may stand
      // anywhere in the name.
      if (name.rfind(".staging-", 0) == 0 || name.find(".old-") != std::string::npos) return false;
    }
    return true;
  }
  std::optional<std::string> saved_home_;
};

TEST_F(Market, PublishingNeedsTheTokenAndTheAdministratorKeyAndChecksTheArtifact) {
  const Json good = skill_item("notes", "# Заметки\n");
  // The first element spells out the pair type and the other two take it from there. An empty key
  // is reported like a missing one, and the wrong key differs from the real one in its last letter
  // alone.
  for (const auto& [key, code] : {std::pair<std::optional<std::string>, const char*>{std::nullopt, "ADMIN_KEY_REQUIRED"},
                                  {"", "ADMIN_KEY_REQUIRED"}, {"local-admin-kez", "ADMIN_KEY_INVALID"}}) {
    Answer refused = publish(good, key);
    EXPECT_EQ(refused.status, 403) << refused.body.dump();
    EXPECT_EQ(refused.body["code"], code);
  }
  // The right administrator key does not replace the token: without the token the answer is 401,
  // not 403.
  EXPECT_EQ(send("POST", "/admin/publish", good, false, ADMIN_KEY).status, 401);

  struct Bad {
    std::string what;
    Json patch;
    int status;
  };
  // Each patch spoils one thing in an item that would otherwise be accepted. "ref/a.md" is fine
  // inside an archive but refused here as a published name, a command of one space counts as no
  // command, and the oversized file has its own status, 413.
  const Bad bad[] = {
      {"a path as a file name", {{"artifact_files", {{"../x", "a"}, {"SKILL.md", "s"}}}}, 400},
      {"a folder in a file name", {{"artifact_files", {{"ref/a.md", "a"}, {"SKILL.md", "s"}}}}, 400},
      {"a file that is not text", {{"artifact_files", {{"SKILL.md", 1}}}}, 400},
      {"no files", {{"artifact_files", Json::object()}}, 400},
      {"a skill without SKILL.md", {{"artifact_files", {{"README.md", "s"}}}}, 400},
      {"a slug that is a path", {{"name", "../notes"}}, 400},
      {"an unknown kind", {{"kind", "theme"}}, 400},
      {"an oversized file", {{"artifact_files", {{"SKILL.md", std::string(quord::Market::MAX_FILE_BYTES + 1, 'a')}}}}, 413},
      {"an MCP item without a command", {{"kind", "mcp"}, {"mcp", {{"transport", "stdio"}, {"command", " "}}}}, 400},
      {"an MCP item whose name the registry refuses", {{"kind", "mcp"}, {"name", "Notes.v2"}, {"mcp", {{"transport", "stdio"}, {"command", "x"}}}}, 400},
  };
  for (const Bad& b : bad) {
    Json item = good;
    // update() replaces whole top-level values and does not merge the nested ones, so a patched
    // artifact_files stands alone. That is how "no files" really ends up with none, without the
    // good item's SKILL.md.
    item.update(b.patch);
    EXPECT_EQ(publish(item).status, b.status) << b.what;
  }
  EXPECT_EQ(send("GET", "/market/catalog").body["items"], Json::array()) << "nothing refused was kept";

  Answer published = publish(good);
  ASSERT_EQ(published.status, 200) << published.body.dump();
  // Refers into `published`, which has to stay unchanged to the end of the test, because the
  // second publish is compared with this digest.
  const Json& item = published.body["item"];
  EXPECT_EQ(item["id"], "notes");
  EXPECT_EQ(item["version"], "1.0.0");
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  EXPECT_EQ(item["sha256"].get<std::string>().size(), 64u);
  Json items = send("GET", "/market/catalog").body["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["sha256"], item["sha256"]);
  EXPECT_EQ(items[0]["display_name"], "Заметки");
  EXPECT_EQ(items[0]["tags"], Json::array({"docs"}));

  // A new version of the same slug replaces the entry.
  Json next = skill_item("notes", "# Заметки 2\n");
  // An empty version is accepted and filled in as 0.1.0, even though the entry it replaces was
  // 1.0.0.
  next["version"] = "";
  Answer again = publish(next);
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["item"]["version"], "0.1.0");
  EXPECT_NE(again.body["item"]["sha256"], item["sha256"]);
  EXPECT_EQ(send("GET", "/market/catalog").body["items"].size(), 1u);
}

TEST_F(Market, CatalogInstallsBecomeASkillAndAServerAndAreKeptAcrossARestart) {
  // The front matter is there to be split off: its description must appear in the skill list, and
  // the body read back below must start at "# Тело".
  ASSERT_EQ(publish(skill_item("notes", "---\ndescription: Пишет заметки\nversion: 1.0.0\n---\n# Тело\n")).status, 200);
  ASSERT_EQ(publish(mcp_item("files-srv")).status, 200);
  EXPECT_EQ(send("POST", "/market/install", Json{{"id", "notes"}}, false).status, 401);
  EXPECT_EQ(send("POST", "/market/install", Json{{"id", "missing"}}).status, 404);

  Answer skill = send("POST", "/market/install", Json{{"id", "notes"}});
  ASSERT_EQ(skill.status, 200) << skill.body.dump();
  EXPECT_EQ(skill.body["installed"]["id"], "notes");
  EXPECT_EQ(skill.body["installed"]["kind"], "skill");
  EXPECT_EQ(skill.body["installed"]["version"], "1.0.0");
  EXPECT_FALSE(skill.body["installed"]["installed_at"].get<std::string>().empty());
  Json listed = listed_skill("notes", "market");
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["description"], "Пишет заметки");
  EXPECT_EQ(listed["shadowedBy"], nullptr);
  EXPECT_EQ(send("GET", "/skills/notes").body["body"], "# Тело\n");
  // The second file of the artifact must be put in place as well, not just SKILL.md.
  EXPECT_EQ(slurp(market_dir() / "skills" / "notes" / "checklist.md"), "- шаг");

  Answer mcp = send("POST", "/market/install", Json{{"id", "files-srv"}});
  ASSERT_EQ(mcp.status, 200) << mcp.body.dump();
  Json entry = server("files-srv");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["config"]["id"], "files-srv");
  EXPECT_EQ(entry["config"]["command"], "python3");
  EXPECT_EQ(entry["config"]["args"], Json::array({"server.py", "--quiet"}));
  EXPECT_EQ(entry["state"], "stopped") << "the page starts a server itself";

  // A skill of the user's own with the same name hides the market's.
  spit(dir_ / "user" / ".quorbench" / "skills" / "notes" / "SKILL.md", "# своё\n");
  // The daemon is not restarted after the file is written, so the list has to notice a new user
  // skill while running. The market's entry stays listed and names what hides it.
  EXPECT_EQ(listed_skill("notes", "market")["shadowedBy"], "user");
  fs::remove_all(dir_ / "user" / ".quorbench");

  // From here the inventory, the catalog, the skill and the server registration must all be read
  // back from disk by a new process.
  child_.reset();
  start();
  EXPECT_EQ(installed_ids(), (std::vector<std::string>{"notes", "files-srv"}));
  EXPECT_EQ(send("GET", "/market/catalog").body["items"].size(), 2u);
  EXPECT_TRUE(listed_skill("notes", "market").is_object());
  EXPECT_TRUE(server("files-srv").is_object());

  // Refused without the token, and nothing may be removed by it: the loop below still finds both
  // items to uninstall.
  EXPECT_EQ(send("POST", "/market/uninstall", Json{{"id", "notes"}}, false).status, 401);
  for (const char* id : {"notes", "files-srv"}) {
    Answer removed = send("POST", "/market/uninstall", Json{{"id", id}});
    EXPECT_EQ(removed.status, 200) << id << " " << removed.body.dump();
  }
  // A second uninstall of the same id is an error and not a silent success.
  EXPECT_EQ(send("POST", "/market/uninstall", Json{{"id", "notes"}}).status, 404);
  EXPECT_EQ(installed_ids(), std::vector<std::string>{});
  EXPECT_EQ(listed_skill("notes", "market"), nullptr);
  EXPECT_EQ(server("files-srv"), nullptr);
  // Checks the disk as well as the lists, as a folder left here would not show in the inventory.
  EXPECT_FALSE(fs::exists(market_dir() / "skills" / "notes"));
  EXPECT_FALSE(fs::exists(market_dir() / "mcp" / "files-srv"));
  EXPECT_TRUE(no_leftovers());

  child_.reset();
  start();
  EXPECT_EQ(installed_ids(), std::vector<std::string>{}) << "the uninstall was kept";
  EXPECT_EQ(server("files-srv"), nullptr);
}

TEST_F(Market, APublicInstallIsCheckedAgainAndUnpackedInsideItsFolder) {
  const std::string archive = zip_archive({{"notes/SKILL.md", "---\ndescription: из маркета\n---\n# Маркет\n"},
                                           {"notes/ref/a.md", "справка"}});
  // The digest is taken from the same bytes that remote() sends, so this item is valid as it
  // stands; the refused cases are variations of it.
  Json item{{"id", "notes"}, {"kind", "skill"}, {"name", "notes"}, {"version", "1.2.0"},
            {"sha256", quord::sha256_hex(archive)}, {"size_bytes", archive.size()}, {"download_url", "https://x/notes.zip"}};

  struct Refused {
    std::string what;
    Json item;
    std::string artifact;
    int status;
    const char* code;
  };
  const std::string escaping = zip_archive({{"SKILL.md", "# s"}, {"../x", "outside"}});
  const std::string linked = zip_archive({{"SKILL.md", "# s"}, {"ref", "/etc/passwd", S_IFLNK | 0777}});
  const std::string no_skill = zip_archive({{"README.md", "# s"}});
  // Gives an item the correct digest for other bytes. Without it each bad archive would already
  // fail with CHECKSUM_MISMATCH and its content would not be what is tested.
  auto with_digest = [&](const std::string& bytes) {
    Json i = item;
    i["sha256"] = quord::sha256_hex(bytes);
    return i;
  };
  Json wrong = item;
  // A well-formed digest, but of different bytes, so the comparison has to fail and not the
  // format.
  wrong["sha256"] = quord::sha256_hex(archive + "!");
  Json plugin = with_digest("\x01\x02 binary");
  plugin["kind"] = "plugin";
  // Bad content is 422, while a plugin whose bytes are no archive is 415. The escaping and linked
  // archives both hold a proper SKILL.md, so the second entry alone must cause the refusal.
  const Refused refused[] = {
      {"a wrong digest", wrong, archive, 422, "CHECKSUM_MISMATCH"},
      {"an entry that leads out", with_digest(escaping), escaping, 422, "ARTIFACT_INVALID"},
      {"a link", with_digest(linked), linked, 422, "ARTIFACT_INVALID"},
      {"a skill without SKILL.md", with_digest(no_skill), no_skill, 422, "ARTIFACT_INVALID"},
      {"a plugin that is no archive", plugin, "\x01\x02 binary", 415, "ARTIFACT_UNSUPPORTED"},
  };
  for (const Refused& r : refused) {
    Answer a = remote(r.item, r.artifact);
    EXPECT_EQ(a.status, r.status) << r.what << " " << a.body.dump();
    EXPECT_EQ(a.body["code"], r.code) << r.what;
  }
  EXPECT_EQ(installed_ids(), std::vector<std::string>{});
  // Places where "../x" could have landed, depending on whether the archive was unpacked one or
  // two levels below the market folder.
  EXPECT_FALSE(fs::exists(market_dir() / "x"));
  EXPECT_FALSE(fs::exists(market_dir() / "skills" / "x"));
  EXPECT_FALSE(fs::exists(market_dir() / "skills" / "notes"));
  EXPECT_TRUE(no_leftovers());

  // The same id as in the refused attempts, now with matching bytes: an earlier refusal must not
  // block a later install.
  Answer ok = remote(item, archive);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["installed"]["sha256"], item["sha256"]);
  EXPECT_EQ(listed_skill("notes", "market")["description"], "из маркета");
  EXPECT_EQ(slurp(market_dir() / "skills" / "notes" / "ref" / "a.md"), "справка");

  // A new version replaces the files; one SKILL.md alone is a skill too.
  const std::string text = "# Только SKILL.md\n";
  // These bytes are plain text and not a ZIP file, so the install has to take them as the SKILL.md
  // itself.
  Json single = with_digest(text);
  single["version"] = "1.3.0";
  ASSERT_EQ(remote(single, text).status, 200);
  EXPECT_EQ(send("GET", "/skills/notes").body["body"], text);
  // The old version's folder is replaced and not merged into; otherwise files dropped by a new
  // version would stay behind.
  EXPECT_FALSE(fs::exists(market_dir() / "skills" / "notes" / "ref"));
  Json installed = send("GET", "/market/installed").body["installed"];
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["version"], "1.3.0");
  EXPECT_TRUE(no_leftovers());

  // An artifact near the page's 8 MiB limit arrives as more than 8 MiB of base64.
  std::string noise;
  // Pseudo-random bytes hardly compress, so the archive stays near 7 MiB. x wraps at 32 bits, and
  // its top byte is used because the low bits of such a generator repeat quickly. The start value
  // is fixed, so each run gets the same bytes.
  for (std::uint32_t x = 1; noise.size() < 7 * 1024 * 1024; x = x * 1664525u + 1013904223u) noise += static_cast<char>(x >> 24);
  // Split in two because of the 4 MiB limit per file: each half is 3.5 MiB.
  const std::string large = zip_archive({{"SKILL.md", "# large"}, {"a.bin", noise.substr(0, noise.size() / 2)}, {"b.bin", noise.substr(noise.size() / 2)}});
  // Guards the test's own premise: base64 adds a third, so 7 MiB becomes about 9.3 MiB.
  ASSERT_GT(base64(large).size(), 8u * 1024 * 1024);
  Answer big = remote(with_digest(large), large);
  EXPECT_EQ(big.status, 200) << big.body.dump();
  EXPECT_EQ(fs::file_size(market_dir() / "skills" / "notes" / "b.bin"), noise.size() - noise.size() / 2);

  // An MCP item registers its launch under its id and name, as the page then looks it up.
  const std::string manifest = zip_archive({{"server.json", "{}"}});
  // The launch comes from the item's "mcp" part; the archive merely has to match its digest and
  // unpack. An http server has a url in place of a command.
  Json mcp{{"id", "weather"}, {"kind", "mcp"}, {"name", "weather"}, {"version", "1.0.0"}, {"sha256", quord::sha256_hex(manifest)},
           {"mcp", {{"transport", "http"}, {"url", "https://weather.example/mcp"}, {"env", Json::object()}, {"headers", Json::object()}}}};
  Answer registered = remote(mcp, manifest);
  ASSERT_EQ(registered.status, 200) << registered.body.dump();
  EXPECT_EQ(server("weather")["config"]["url"], "https://weather.example/mcp");
  ASSERT_EQ(send("POST", "/market/uninstall", Json{{"id", "weather"}}).status, 200);
  EXPECT_EQ(server("weather"), nullptr);
}

TEST_F(Market, ThereAreNoOffersAndTheAutomaticUpdateSwitchIsTheSettingsOne) {
  Answer offers = send("GET", "/market/offers");
  ASSERT_EQ(offers.status, 200) << offers.body.dump();
  // Compares the whole body, so a field added to this answer has to be added here too.
  EXPECT_EQ(offers.body, (Json{{"offers", Json::array()}, {"autoUpdate", false}, {"lastCheckAt", nullptr}, {"lastError", nullptr}}));
  // The switch is written through the telemetry settings and read through the offers, which must
  // show the same stored value, also after the restart below.
  ASSERT_EQ(send("POST", "/telemetry/config", Json{{"autoUpdate", true}}).status, 200);
  EXPECT_EQ(send("GET", "/market/offers").body["autoUpdate"], true);
  child_.reset();
  start();
  EXPECT_EQ(send("GET", "/market/offers").body["autoUpdate"], true);

  Answer answered = send("POST", "/market/offers/notes", Json{{"accept", true}});
  EXPECT_EQ(answered.status, 404);
  EXPECT_EQ(answered.body["code"], "OFFER_NOT_FOUND");
  // The token is checked before the offer is looked up: the same unknown offer gives 401 here and
  // 404 above.
  EXPECT_EQ(send("POST", "/market/offers/notes", Json{{"accept", true}}, false).status, 401);
}

TEST_F(Market, AnUnreadableInventoryIsSetAsideNotOverwritten) {
  ASSERT_EQ(publish(skill_item("notes", "# s")).status, 200);
  ASSERT_EQ(send("POST", "/market/install", Json{{"id", "notes"}}).status, 200);
  // The daemon is stopped before the file is damaged, so it cannot write its own inventory over
  // the broken one, and the new process meets the damage when it starts.
  child_.reset();
  spit(market_dir() / "installed.json", "{\"installed\": [broken");
  start();
  // Broken JSON must not keep the daemon from starting; it goes on with an empty inventory.
  EXPECT_EQ(installed_ids(), std::vector<std::string>{});
  ASSERT_EQ(send("POST", "/market/install", Json{{"id", "notes"}}).status, 200) << "the catalog was not lost with it";
  EXPECT_EQ(installed_ids(), std::vector<std::string>{"notes"});
  // Exactly one copy is expected, with the broken text unchanged, even though the install above
  // has written a new installed.json since.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(market_dir())) {
    if (e.path().filename().string().rfind("installed.json.unreadable-", 0) == 0) {
      ++kept;
      EXPECT_EQ(slurp(e.path()), "{\"installed\": [broken");
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(Market, WithoutAnAdministratorKeyNobodyPublishes) {
  ::unsetenv("QUOR_ADMIN_KEY");
  // The key was set in SetUp, so the daemon already running still has it; the restart makes the
  // removal count.
  child_.reset();
  start();
  // With a key configured, an empty one gives ADMIN_KEY_REQUIRED. With none configured it must not
  // pass as equal to the missing key, and the answer names the missing configuration whatever is
  // sent.
  Answer refused = publish(skill_item("notes", "# s"), "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["code"], "ADMIN_KEY_NOT_CONFIGURED");
  EXPECT_EQ(publish(skill_item("notes", "# s"), "anything").body["code"], "ADMIN_KEY_NOT_CONFIGURED");
}

}  // namespace
