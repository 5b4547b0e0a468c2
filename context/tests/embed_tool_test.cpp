/*
 * Runs the embedding tool as a separate process and judges it by its exit code, its error text and
 * the files it writes. The fixture gives each test a fresh temporary folder with a small page and
 * a bridge script, and run sends the tool's output back into that folder for read to pick up. The
 * folder is removed after each test.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class EmbedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quor-embed-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The blank in the folder name exercises the quoting in run and the escaping in the depfile.
    fs::create_directories(dir_ / "page/sub dir");
    write(dir_ / "page/index.html", "<script>boot()</script>");
    write(dir_ / "page/sub dir/b.txt", "b");
    write(dir_ / "bridge.js", "bridge()");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is written out before the
  // tool starts.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Returns the tool's exit code, or -1 if the shell did not exit normally. Single quotes keep
  // blanks in paths together, so no path may itself contain a single quote. Every run replaces
  // err.txt.
  int run(const fs::path& dist, const fs::path& bridge) {
    std::string cmd = std::string("'") + QUOR_EMBED_TOOL + "' --dist '" + dist.string() + "' --bridge '" +
                      bridge.string() + "' --output '" + (dir_ / "out.cpp").string() +
                      "' --function quor::demo::assets --depfile '" + (dir_ / "out.d").string() + "' 2>'" +
                      (dir_ / "err.txt").string() + "' >/dev/null";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(EmbedTool, DepfileNamesEveryFolderSoThatAddedFilesRerunTheBuild) {
  ASSERT_EQ(run(dir_ / "page", dir_ / "bridge.js"), 0) << read(dir_ / "err.txt");
  const std::string dep = read(dir_ / "out.d");
  const std::string page = (dir_ / "page").string();
  // The character after each path matters: the blank after the page folder tells the folder itself
  // from the files below it, whose paths start the same way. Blanks inside names are escaped with
  // a backslash, as make expects, and the bridge ends the line.
  for (const std::string& want : {page + " ", page + "/sub\\ dir ", page + "/index.html ",
                                  page + "/sub\\ dir/b.txt ", (dir_ / "bridge.js").string() + "\n"}) {
    EXPECT_NE(dep.find(want), std::string::npos) << want << " missing from\n" << dep;
  }
  const std::string out = read(dir_ / "out.cpp");
  // The qualified name quor::demo::assets given by run is divided into a namespace and a function
  // name.
  EXPECT_NE(out.find("namespace quor::demo {"), std::string::npos);
  EXPECT_NE(out.find("EmbeddedAssetTable> assets()"), std::string::npos);
}

TEST_F(EmbedTool, MissingInputsFailWithAClearMessageAndWriteNothing) {
  EXPECT_EQ(run(dir_ / "no-such-dist", dir_ / "bridge.js"), 1);
  EXPECT_NE(read(dir_ / "err.txt").find("does not exist; build the page first"), std::string::npos)
      << read(dir_ / "err.txt");
  EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
  // This run reuses the folder, so out.cpp can be missing below only if neither run wrote it.
  EXPECT_EQ(run(dir_ / "page", dir_ / "no-bridge.js"), 1);
  EXPECT_NE(read(dir_ / "err.txt").find("cannot read"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
}
