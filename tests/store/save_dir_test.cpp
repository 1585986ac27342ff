/*
 * Checks how a profile yields the folder to save into and the client for the API. resolve_save_dir
 * takes the setting as it stands, or else a default folder below the downloads, home or data
 * folder, whichever is known first. The default is created, a chosen folder is not. api_client
 * copies the settings at the time of the call.
 */
#include "store/save_dir.hpp"

#include <gtest/gtest.h>

#include "store/profile.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::store {
namespace {
namespace fs = std::filesystem;

// A profile with these settings and folders; nothing is saved.
std::unique_ptr<Profile> profile_with(const fs::path& data_dir, platform::UserFolders folders,
                                      std::optional<std::string> save_dir) {
  return std::make_unique<Profile>(data_dir, "device-test-1", std::move(folders),
                                   platform::DataProtection{}, Settings{.save_dir = save_dir});
}

TEST(ResolveSaveDir, TakesTheSettingElseTheDefaultFolder) {
  testing::TempDir temp;
  platform::UserFolders folders{.home = temp / "home", .downloads = temp / "home/下载"};

  EXPECT_EQ(resolve_save_dir(*profile_with(temp / "data", folders, " /somewhere/else ")),
            fs::path(" /somewhere/else "))
      << "as it is, untrimmed";
  EXPECT_FALSE(fs::exists("/somewhere/else")) << "not created";

  // A setting of nothing but white space counts as unset, and that includes the ideographic space
  // U+3000.
  for (auto blank : {"", " \t", "\xE3\x80\x80"}) {
    EXPECT_EQ(resolve_save_dir(*profile_with(temp / "data", folders, blank)),
              temp / "home/下载/Quorvel文件下载器");
  }
  EXPECT_TRUE(fs::is_directory(temp / "home/下载/Quorvel文件下载器"));

  // profile_with takes folders by value, so each reset affects only the profiles built after it
  // and moves the default one step down.
  folders.downloads.reset();
  EXPECT_EQ(resolve_save_dir(*profile_with(temp / "data", folders, std::nullopt)),
            temp / "home/Quorvel文件下载器");
  folders.home.reset();
  EXPECT_EQ(resolve_save_dir(*profile_with(temp / "data", folders, std::nullopt)),
            temp / "data/Quorvel文件下载器");
  EXPECT_TRUE(fs::is_directory(temp / "data/Quorvel文件下载器"));
}

TEST(ProfileApiClient, TakesTheSettingsOfTheMoment) {
  testing::TempDir temp;
  Profile profile(temp.path(), "dev-9", {},
                  platform::DataProtection{.key_file = temp / "token.key"},
                  Settings{.device_token = "tok-9", .api_base = "http://svc.example/api//"});
  const api::ApiClient first = api_client(profile);
  // Trailing slashes are cut, however many: /api// becomes /api.
  EXPECT_EQ(first.base, "http://svc.example/api");
  EXPECT_EQ(first.device_id, "dev-9");
  EXPECT_EQ(first.device_token, "tok-9");

  ASSERT_TRUE(profile.settings.change([](Settings& s) {
    s.api_base.reset();
    s.device_token.reset();
  }));
  const api::ApiClient second = api_client(profile);
  // Without a setting the base falls back to the built-in one.
  EXPECT_EQ(second.base, std::string(api::kDefaultApiBase));
  EXPECT_FALSE(second.device_token);
  EXPECT_EQ(first.device_token, "tok-9") << "a client already built keeps what it started with";
}

}  // namespace
}  // namespace tolvdl::store
