/*
 * Checks the probes that describe the host: which package family it belongs to and where a program
 * lies on PATH. The family tests feed os-release texts to the reader and compare the whole JSON
 * answer. The path tests build folders that must be passed over and put them ahead of the right
 * one, so a wrong choice shows up as a different path or a hit where none is expected.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "quor/updates/probes.hpp"
#include "support.hpp"

namespace quor::updates {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;
using test::TempDir;

TEST(HostPackageFamily, ReadsOsRelease) {
  struct Case {
    const char* os_release;
    const char* family;
    const char* distro;
  };
  // ID and ID_LIKE are compared without regard to case, and debian wins over rpm: fedora with
  // "rhel debian" counts as debian. The name shown is the first PRETTY_NAME that isn't empty, else
  // ID in its own spelling, else an empty string. Quotes of either kind are stripped from both
  // ends, even when they don't pair up.
  const Case cases[] = {
      {"ID=ubuntu\nID_LIKE=debian\nPRETTY_NAME=\"Ubuntu 24.04 LTS\"\n", "debian", "Ubuntu 24.04 LTS"},
      {"ID=linuxmint\n", "debian", "linuxmint"},
      {"ID=fedora\nID_LIKE=\"rhel debian\"\n", "debian", "fedora"},
      {"ID=opensuse-tumbleweed\n", "rpm", "opensuse-tumbleweed"},
      {"ID=opensuse-leap\nPRETTY_NAME='openSUSE Leap'\n", "rpm", "openSUSE Leap"},
      {"ID=almalinux\n", "rpm", "almalinux"},
      {"ID=nobara\nID_LIKE=\"Fedora\"\n", "rpm", "nobara"},
      {"ID=arch\nPRETTY_NAME=\"Arch Linux\"\n", "unknown", "Arch Linux"},
      {"ID=Ubuntu\r\n", "debian", "Ubuntu"},
      {"  id = \"ubuntu\"  \n", "debian", "ubuntu"},
      {"PRETTY_NAME=\"\"\nID=debian\nPRETTY_NAME=\"Debian 12\"\n", "debian", "Debian 12"},
      {"# PRETTY_NAME=Commented\nID=gentoo\n", "unknown", "gentoo"},
      {"ID=\"\"'debian'\"\n", "debian", "debian"},
      {"no equals here\n", "unknown", ""},
  };
  TempDir dir;
  // Unset here, so that running the tests from an AppImage doesn't change the result.
  ScopedEnv appimage("APPIMAGE", std::nullopt);
  for (const auto& c : cases) {
    test::write_file(dir / "os-release", c.os_release);
    Json r = host_package_family(dir / "os-release");
    EXPECT_EQ(r, Json({{"family", c.family}, {"distro", c.distro}, {"appimage", false}, {"arch", "x86_64"}})) << c.os_release;
  }
  EXPECT_EQ(host_package_family(dir / "missing")["family"], "unknown");
  // The byte FF is never valid in UTF-8; the name is then empty, not shortened to the readable
  // part.
  test::write_file(dir / "os-release", "ID=debian\xFF\n");
  EXPECT_EQ(host_package_family(dir / "os-release")["distro"], "");
}

TEST(HostPackageFamily, AnyAppImageValueCounts) {
  // Being set is what counts, even with an empty value.
  ScopedEnv empty("APPIMAGE", "");
  EXPECT_EQ(host_package_family("/nonexistent")["appimage"], true);
}

TEST(FindOnPath, SkipsEmptyEntriesFoldersAndUntrustedFolders) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b", cwd = dir / "cwd", untrusted = dir / "untrusted";
  fs::create_directories(a / "tool");  // a folder with the program's name
  test::write_file(b / "real-tool", "#!/bin/sh\n", fs::perms(0644));  // no execute bit: still found
  fs::create_symlink(b / "real-tool", b / "tool");
  test::write_script(cwd / "tool", "exit 0");
  test::write_script(untrusted / "tool", "exit 0");
  std::optional<std::vector<fs::path>> trusted = std::vector<fs::path>{a, b, cwd};

  // The empty entries at the start, middle and end traditionally mean the current folder. That
  // folder holds a matching tool and is on the trusted list, so only skipping empty entries leads
  // to b.
  ScopedEnv path("PATH", ":" + a.string() + "::" + b.string() + ":");
  fs::path old = fs::current_path();
  fs::current_path(cwd);
  EXPECT_EQ(find_on_path("tool", trusted), fs::canonical(b / "real-tool"));
  // Go back before the temporary folder that holds cwd is removed.
  fs::current_path(old);

  ScopedEnv first_untrusted("PATH", untrusted.string() + ":" + b.string());
  EXPECT_EQ(find_on_path("tool", trusted), fs::canonical(b / "real-tool"));
  EXPECT_EQ(find_on_path("absent", trusted), std::nullopt);
  // Joined to the first PATH entry this would reach b/tool, which exists, so the name itself must
  // be refused.
  EXPECT_EQ(find_on_path("../b/tool", trusted), std::nullopt);
}

TEST(FindOnPath, DefaultTrustWantsRootOwnedFoldersNobodyElseCanWrite) {
  TempDir dir;
  const fs::path open_dir = dir / "open", foreign = dir / "foreign";
  test::write_script(open_dir / "tool", "exit 0");
  // When run as root this folder has the right owner, so only its open write permission rules it
  // out.
  fs::permissions(open_dir, fs::perms(0777));
  test::write_script(foreign / "tool", "exit 0");
  // Root would own the new folder, so it is given to another user; for an ordinary user it already
  // belongs to someone other than root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  ScopedEnv path("PATH", open_dir.string() + ":" + foreign.string() + ":/usr/bin");
  auto found = find_on_path("sh", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path(), fs::canonical("/usr/bin"));
  EXPECT_EQ(find_on_path("tool", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quor::updates
