#include "store/save_dir.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvdl::store {
namespace {
namespace fs = std::filesystem;

TEST(ResolveSaveDir, TakesTheSettingElseTheDefaultFolder) {
  testing::TempDir temp;
  lib::AppState state;
  state.data_dir = temp / "data";
  state.folders.home = temp / "home";
  state.folders.downloads = temp / "home/下载";

  state.settings.save_dir = " /somewhere/else ";
  EXPECT_EQ(resolve_save_dir(state), fs::path(" /somewhere/else ")) << "as it is, untrimmed";
  EXPECT_FALSE(fs::exists("/somewhere/else")) << "not created";

  for (auto blank : {"", " \t", "\xE3\x80\x80"}) {
    state.settings.save_dir = blank;
    EXPECT_EQ(resolve_save_dir(state), temp / "home/下载/Quorvel文件下载器");
  }
  EXPECT_TRUE(fs::is_directory(temp / "home/下载/Quorvel文件下载器"));

  state.settings.save_dir.reset();
  state.folders.downloads.reset();
  EXPECT_EQ(resolve_save_dir(state), temp / "home/Quorvel文件下载器");
  state.folders.home.reset();
  EXPECT_EQ(resolve_save_dir(state), temp / "data/Quorvel文件下载器");
  EXPECT_TRUE(fs::is_directory(temp / "data/Quorvel文件下载器"));
}

}  // namespace
}  // namespace tolvdl::store
