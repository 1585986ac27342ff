/*
 * Checks what stands between a path given by the page and a file being opened or deleted, and then
 * the deleting itself. A path is approved against the save folder, a folder to be cleared is
 * judged once by its path and once by its open descriptor, and removal takes either one file or
 * the contents of a folder. The removal tests mostly use the tree of make_downloads_tree, which
 * has links leading out of the save folder. After attempts on that tree, expect_outside_intact
 * shows that nothing behind those links was lost.
 */
#include "store/downloads_files.hpp"

#include <gtest/gtest.h>

#include "platform/folder_fd.hpp"
#include "support/downloads_tree.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::store {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The outside files, unchanged.
void expect_outside_intact(const testing::DownloadsTree& tree) {
  // Unchanged means still a regular file of the listed size; the bytes themselves are not
  // compared.
  for (const auto& file : testing::DownloadsTree::outside_files()) {
    const fs::path path = tree.outside / file.rel_path;
    // A failed ASSERT leaves this helper and not the calling test. It also keeps read_text from
    // running on a file that is gone.
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(read_text(path).size(), file.bytes) << path;
  }
}

class SaveDirPaths : public ::testing::Test {
 protected:
  // The order of these members matters: the tree is built inside temp, and save can be resolved
  // only once the tree exists.
  TempDir temp;
  testing::DownloadsTree tree = testing::make_downloads_tree(temp.path());
  // Approved paths come back with their links resolved, so expected results are built on the
  // canonical folder. It differs from tree.save when the temporary path itself runs through a
  // link.
  fs::path save = fs::canonical(tree.save);
};

TEST_F(SaveDirPaths, ApprovesOnlyWhatLiesInsideOnceNormalisedAndResolved) {
  const std::string s = tree.save.string();
  struct Case {
    std::string path;
    std::string opened;  // below the canonical save folder; "-" for refused
    std::string entry;   // the same for ensure_entry_in_save_dir
  };
  // Approval says where a path lies, not that it exists: missing/dir/f.txt passes. The two checks
  // differ in the last component only, as folders on the way are resolved by both:
  // link_dir_in/deeper/x.txt becomes sub/deeper/x.txt in either column.
  const Case cases[] = {
      {s, "", ""},
      {s + "/", "", ""},
      {s + "/a.txt", "a.txt", "a.txt"},
      {s + "//sub/./deeper/../deeper/x.txt", "sub/deeper/x.txt", "sub/deeper/x.txt"},
      {s + "/sub/missing.txt", "sub/missing.txt", "sub/missing.txt"},
      {s + "/missing/dir/f.txt", "missing/dir/f.txt", "missing/dir/f.txt"},
      {s + "/sub/../a.txt", "a.txt", "a.txt"},
      // The letters decide "..", even below a folder that does not exist.
      {s + "/missing/../../outside/secret.txt", "-", "-"},
      {s + "/missing/../../../../../../etc/passwd", "-", "-"},
      {s + "/..", "-", "-"},
      {s + "/../outside/secret.txt", "-", "-"},
      {s + "2/a.txt", "-", "-"},  // shares the letters, not the folder
      {"/etc/passwd", "-", "-"},
      {"a.txt", "-", "-"},  // relative: not from the page's listing
      {"", "-", "-"},
      {s + "/a.txt" + std::string(1, '\0') + "/../../etc", "-", "-"},
      // Links: followed to their target for opening, kept as the entry for deleting.
      {s + "/link_in", "a.txt", "link_in"},
      {s + "/link_out", "-", "link_out"},
      {s + "/link_dir_in/deeper/x.txt", "sub/deeper/x.txt", "sub/deeper/x.txt"},
      {s + "/link_dir_out/y.txt", "-", "-"},
      {s + "/link_dir_out", "-", "link_dir_out"},
  };
  for (const Case& c : cases) {
    for (bool entry : {false, true}) {
      const std::string& want = entry ? c.entry : c.opened;
      auto approved = entry ? ensure_entry_in_save_dir(tree.save, c.path)
                            : ensure_in_save_dir(tree.save, c.path);
      if (want == "-") {
        // Relative, empty, escaping and NUL-holding paths share this one text, so a caller cannot
        // tell the reasons apart.
        EXPECT_EQ(approved, std::unexpected(std::string("路径不在下载目录内")))
            << c.path << (entry ? " (entry)" : "");
      } else {
        // An empty want stands for the folder itself and needs its own branch: save / "" would end
        // in a separator and compare unequal to save.
        EXPECT_EQ(approved, want.empty() ? save : save / want)
            << c.path << (entry ? " (entry)" : "");
      }
    }
  }
}

TEST_F(SaveDirPaths, AFolderChosenThroughALinkStillHoldsItsFiles) {
  fs::create_directory_symlink(tree.save, temp / "save-link");
  // The save folder is resolved as well as the path, so a file counts as inside whether it is
  // spelled through the link or through the real folder.
  EXPECT_EQ(ensure_in_save_dir(temp / "save-link", (temp / "save-link/a.txt").string()),
            save / "a.txt");
  EXPECT_EQ(ensure_in_save_dir(temp / "save-link", (tree.save / "a.txt").string()), save / "a.txt");
  EXPECT_FALSE(ensure_in_save_dir(temp / "save-link", (temp / "outside/secret.txt").string()));
}

TEST_F(SaveDirPaths, RemovingAFileNeverGoesThroughALink) {
  // An approved path whose folder is, by the time of the removal, a link out of the folder.
  fs::create_directory_symlink(tree.outside, tree.save / "swapped");
  // The path starts from the canonical folder, as an approved one does, so swapped is the one link
  // on it that can lead astray.
  EXPECT_FALSE(remove_download_file(tree.save, save / "swapped/secret.txt"));
  EXPECT_FALSE(remove_download_file(tree.save, save / "link_in")) << "a link is no file";
  EXPECT_FALSE(remove_download_file(tree.save, save / "sub")) << "a folder is no file";
  EXPECT_FALSE(remove_download_file(tree.save, save)) << "nor is the downloads folder";
  EXPECT_FALSE(remove_download_file(tree.save, save / "gone.txt"));
  EXPECT_TRUE(fs::is_symlink(tree.save / "link_in"));
  EXPECT_TRUE(fs::exists(tree.save / "a.txt"));
  expect_outside_intact(tree);

  auto removed = remove_download_file(tree.save, save / "sub/deeper/x.txt");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->bytes, 7u);
  // Folders left empty go too, innermost first: without x.txt, sub/deeper is empty, and without
  // that, sub is. The climb stops below the save folder, which stays even if nothing is left in
  // it.
  EXPECT_EQ(removed->removed_folders, (std::vector<fs::path>{save / "sub/deeper", save / "sub"}));
  EXPECT_FALSE(fs::exists(tree.save / "sub"));
  EXPECT_TRUE(fs::is_directory(tree.save));
}

TEST(ClearTarget, RefusesTheRootTheHomeAndWhatHoldsThem) {
  TempDir temp;
  const fs::path home = temp / "home";
  // Kept outside home, so that refusals owed to the data folder are not hidden by those owed to
  // the home folder.
  const fs::path data = temp / "xdg/data/tolv/quorveldl/data";
  fs::create_directories(home / "Downloads");
  fs::create_directories(data);
  fs::create_directory_symlink(home, temp / "home-link");
  fs::create_directory_symlink("/", temp / "root-link");
  const ClearGuards guards{home, data};
  const std::string root = "拒绝清空磁盘根目录";
  const std::string home_text = "拒绝清空用户主目录";
  struct Case {
    fs::path save;
    std::string refusal;  // empty: allowed
  };
  // What counts is the direction: a folder that is, or holds, the home or data folder is refused,
  // while one below home passes. So temp/xdg/data is refused for holding the data folder, under
  // the same text as home, and its sibling temp/xdg/data/other passes. The allowed folders need
  // not exist, as home with a 2 appended shows.
  const Case cases[] = {
      {"", "保存目录为空"},
      {"/", root},
      {"/.", root},
      {"//", root},
      {"/tmp/..", root},
      {temp / "root-link", root},
      {home, home_text},
      {home.string() + "/", home_text},
      {home.string() + "/.", home_text},
      {home / "Downloads/..", home_text},
      {temp / "home-link", home_text},
      {temp.path(), home_text},  // above the home folder
      {temp / "xdg/data", home_text},
      {data, home_text},
      {home / "Downloads", ""},
      {home / "Downloads/Quorvel文件下载器", ""},
      {temp / "xdg/data/other", ""},
      {home.string() + "2", ""},
  };
  for (const Case& c : cases) {
    auto allowed = check_clear_target(c.save, guards);
    if (c.refusal.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(allowed) << c.save << ": " << allowed.error();
    } else {
      EXPECT_EQ(allowed, std::unexpected(c.refusal)) << c.save;
    }
  }
  EXPECT_TRUE(check_clear_target(home, {std::nullopt, data})) << "no home folder, no home test";
}

// check_clear_folder gets a descriptor and no path, so its verdict is on the folder that was
// opened, whatever the name leads to by then.
TEST(ClearTarget, TheOpenedFolderIsCheckedByItsIdentity) {
  TempDir temp;
  const fs::path home = temp / "home";
  const fs::path data = home / ".local/share/tolv/quorveldl/data";
  fs::create_directories(data);
  fs::create_directories(home / "Downloads");
  const ClearGuards guards{home, data};
  const auto opened_check = [&](const fs::path& folder) {
    // fd stays in scope during the check, which is handed the bare descriptor.
    platform::FolderFd fd = platform::open_folder(folder);
    EXPECT_TRUE(fd) << folder;
    return check_clear_folder(fd.get(), guards);
  };
  EXPECT_EQ(opened_check("/"), std::unexpected(std::string("拒绝清空磁盘根目录")));
  EXPECT_EQ(opened_check(home), std::unexpected(std::string("拒绝清空用户主目录")));
  // .local lies below home and would pass by that alone; it is refused because the data folder is
  // inside it.
  EXPECT_EQ(opened_check(home / ".local"), std::unexpected(std::string("拒绝清空用户主目录")));
  EXPECT_EQ(opened_check(temp.path()), std::unexpected(std::string("拒绝清空用户主目录")));
  EXPECT_TRUE(opened_check(home / "Downloads"));
  // Reached through a link, the home folder is still the home folder.
  fs::create_directory_symlink(home, temp / "elsewhere");
  EXPECT_EQ(opened_check(temp / "elsewhere"), std::unexpected(std::string("拒绝清空用户主目录")));
}

TEST(RemoveFolderContents, DeletesLinksAsLinksAndCountsOnlyFiles) {
  TempDir temp;
  const testing::DownloadsTree tree = testing::make_downloads_tree(temp.path());
  platform::FolderFd folder = platform::open_folder(tree.save);
  ASSERT_TRUE(folder);
  std::uint64_t files = 0, bytes = 0;
  // Summed from the tree's own list, so this test follows a change to the tree. The listing tests
  // write out their counts and need editing by hand.
  for (const auto& file : testing::DownloadsTree::files()) {
    ++files;
    bytes += file.bytes;
  }
  EXPECT_EQ(remove_folder_contents(folder.get()), (DownloadsSummary{files, bytes}));
  EXPECT_TRUE(fs::is_directory(tree.save));
  EXPECT_TRUE(fs::is_empty(tree.save));
  expect_outside_intact(tree);
}

TEST(RemoveFolderContents, LeavesWhatCannotBeRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir temp;
  fs::create_directories(temp / "save/locked");
  write_text(temp / "save/locked/kept.txt", "kept");
  write_text(temp / "save/gone.txt", "gone");
  // Without write permission on the folder its entries can be listed and opened but not unlinked,
  // so both kept.txt and the folder around it have to stay.
  fs::permissions(temp / "save/locked", fs::perms::owner_read | fs::perms::owner_exec);
  platform::FolderFd folder = platform::open_folder(temp / "save");
  // One file of 4 bytes is gone.txt. The failure in locked neither stops the rest nor enters the
  // count.
  EXPECT_EQ(remove_folder_contents(folder.get()), (DownloadsSummary{1, 4}));
  EXPECT_TRUE(fs::exists(temp / "save/locked/kept.txt"));
}

}  // namespace
}  // namespace tolvdl::store
