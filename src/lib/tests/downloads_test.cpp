/*
 * Checks which downloads folder is chosen: an absolute XDG path comes first, then Downloads under
 * an absolute home, and nothing when neither is usable.
 */
#include <gtest/gtest.h>

#include "quor/lib/downloads.hpp"

using quor::lib::choose_downloads_folder;

TEST(DownloadsFolder, XdgFolderFirstThenHomeDownloads) {
  EXPECT_EQ(choose_downloads_folder(std::string("/home/u/Загрузки"), std::string("/home/u")), "/home/u/Загрузки");
  EXPECT_EQ(choose_downloads_folder(std::nullopt, std::string("/home/u")), "/home/u/Downloads");
  // A relative XDG path counts as unset.
  EXPECT_EQ(choose_downloads_folder(std::string("relative"), std::string("/home/u")), "/home/u/Downloads");
  EXPECT_EQ(choose_downloads_folder(std::string(""), std::string("rel")), std::nullopt);
  EXPECT_EQ(choose_downloads_folder(std::nullopt, std::nullopt), std::nullopt);
}
