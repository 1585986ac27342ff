/*
 * Checks how the per-user base folders follow from a home directory and environment variables, how
 * the application's own folders hang below them, and how a private folder is made. The folder
 * rules run against a map in place of the real environment, so results do not depend on the
 * machine. The private-folder test works on real files and reads the mode bits back with stat.
 */
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/temp_dir.hpp"

namespace tolvdl::platform {
namespace {
namespace fs = std::filesystem;

// The lambda holds its own copy of the map. A name missing from it gives nullopt, which stands for
// an unset variable.
UserFolders folders_with(std::optional<fs::path> home, std::map<std::string, std::string> env) {
  return user_folders_for(home, [env](const char* name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
}

TEST(UserFolders, FollowsTheFreedesktopRules) {
  const auto defaults = folders_with("/home/u", {});
  EXPECT_EQ(defaults.data_home, fs::path("/home/u/.local/share"));
  EXPECT_EQ(defaults.config_home, fs::path("/home/u/.config"));
  EXPECT_EQ(defaults.cache_home, fs::path("/home/u/.cache"));
  EXPECT_EQ(defaults.state_home, fs::path("/home/u/.local/state"));
  EXPECT_FALSE(defaults.downloads);

  const auto set = folders_with("/home/u", {{"XDG_DATA_HOME", "/d"},
                                            {"XDG_CONFIG_HOME", "/c"},
                                            {"XDG_CACHE_HOME", "relative/cache"},
                                            {"XDG_STATE_HOME", "/s"}});
  EXPECT_EQ(set.data_home, fs::path("/d"));
  EXPECT_EQ(set.config_home, fs::path("/c"));
  EXPECT_EQ(set.cache_home, fs::path("/home/u/.cache")) << "a relative value is ignored";
  EXPECT_EQ(set.state_home, fs::path("/s"));

  // Without a home, an absolute variable still sets its folder, while a folder without one has
  // nothing to fall back on. A relative home counts as none.
  const auto homeless = folders_with(std::nullopt, {{"XDG_DATA_HOME", "/d"}});
  EXPECT_EQ(homeless.data_home, fs::path("/d"));
  EXPECT_FALSE(homeless.cache_home);
  EXPECT_FALSE(folders_with("relative/home", {}).data_home);
}

TEST(UserFolders, AppFoldersAreNamedAfterTheIdentifier) {
  const auto folders = folders_with("/home/u", {});
  EXPECT_EQ(app_cache_dir(folders), fs::path("/home/u/.cache/net.tolv.quorveldl"));
  EXPECT_EQ(shell_log_dir(folders), fs::path("/home/u/.local/state/net.tolv.quorveldl/logs"));
  EXPECT_EQ(app_config_dir(folders), fs::path("/home/u/.config/net.tolv.quorveldl"));
  EXPECT_FALSE(app_cache_dir(folders_with(std::nullopt, {})));
}

TEST(EnsurePrivateDir, CreatesOrTightensAndRefusesWhatIsNoFolder) {
  testing::TempDir temp;
  struct stat info {};

  // Neither a nor a/b is made beforehand, so the call has to create the parents too.
  const fs::path fresh = temp / "a/b/private";
  ASSERT_TRUE(ensure_private_dir(fresh));
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const fs::path open = temp / "open";
  // The mode at creation is cut by the umask, so a separate chmod sets exactly 0777 for the call
  // to tighten.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(open));
  ASSERT_EQ(::stat(open.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  testing::write_text(temp / "file", "x");
  EXPECT_FALSE(ensure_private_dir(temp / "file"));

  // The target is by now a real folder with mode 0700, so only the link itself can be the ground
  // for refusing.
  fs::create_symlink(open, temp / "link");
  EXPECT_FALSE(ensure_private_dir(temp / "link")) << "a link to a folder is not the folder";
}

}  // namespace
}  // namespace tolvdl::platform
