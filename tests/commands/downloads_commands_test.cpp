/*
 * Runs the download commands against a real folder tree in a temporary directory and checks both
 * the JSON they answer and what they leave on disk, in the index and in the log. The fixture makes
 * the tree, a profile whose save folder is that tree, and a log file; tests then write an index,
 * call a command directly and look at the results. Many cases are about the border of the save
 * folder: paths with "..", links and escapes that lead out of it. The last test goes through the
 * dispatcher instead.
 */
#include "commands/downloads_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "base/logger.hpp"
#include "base/text.hpp"
#include "commands/dispatcher.hpp"
#include "download/file_place.hpp"
#include "store/downloads_index.hpp"
#include "store/downloads_listing.hpp"
#include "support/app_state.hpp"
#include "support/command_text.hpp"
#include "support/downloads_tree.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::commands {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeShell;
using testing::read_text;
using testing::record_value;
using testing::rejection;
using testing::shown;
using testing::TempDir;
using testing::value;
using testing::write_text;

// The rejection that open_path and show_item share for a path that resolves to a place outside the
// save folder.
constexpr std::string_view kOutside = "路径不在下载目录内";

// ordered_json keeps files ahead of bytes; plain json would sort the keys and put bytes first.
nlohmann::ordered_json summary(std::uint64_t files, std::uint64_t bytes) {
  return {{"files", files}, {"bytes", bytes}};
}

class DownloadsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is reached without a profile, so it is not tied to one fixture. Emptying it here
    // keeps a listing made by an earlier test out of this one.
    store::invalidate_list_cache();
    state = testing::make_state({.data_dir = temp / "data",
                                 .folders = {.home = temp / "home"},
                                 .settings = {.save_dir = tree.save.string()}});
    // The state does not bring its folders along: the index is written into data_dir, and the home
    // folder must exist for the tests that write into it or link to it.
    fs::create_directories(state.profile->data_dir);
    fs::create_directories(*state.profile->folders.home);
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log}}));
  }
  // Runs before the members are destroyed, so the logger lets go of its file before temp goes.
  void TearDown() override { base::shutdown_logger(); }

  // Tests call this while the logger is still running, so they count on a line being in the file
  // by the time the command that logged it returns.
  std::vector<std::string> logged(std::string_view part) const {
    return testing::lines_with(log, part);
  }

  // Must stay the first member: the tree, the log and the index are built from its path, and it is
  // destroyed after them.
  TempDir temp;
  testing::DownloadsTree tree = testing::make_downloads_tree(temp.path());
  // The resolved form of tree.save, for expectations about paths a command has resolved; ids sent
  // to commands use tree.save. The two can differ when the temporary directory is reached through
  // a link. canonical() needs an existing folder, so tree has to be made first.
  fs::path save = fs::canonical(tree.save);
  fs::path log = temp / "log.txt";
  app::AppState state;
  // Must match data_dir in SetUp, since the commands look for the index in the profile's data
  // folder.
  fs::path index = temp / "data/downloads.json";
  FakeShell shell;
};

TEST_F(DownloadsCommands, DeleteTakesWhatItMayAndSkipsTheRest) {
  write_text(index,
             R"([{"id":"content://m/1","name":"p.jpg","bytes":40,"rel_path":"p.jpg","time":5},)"
             R"({"id":")" +
                 (tree.save / "a.txt").string() + R"(","name":"a.txt","bytes":3,"time":6}])");
  const std::string outside = (tree.outside / "secret.txt").string();
  // The text starts with the save folder, so comparing prefixes would accept it. "missing/.."
  // cancels out although no such folder exists, and the next ".." steps up to the folder that
  // holds outside.
  const std::string traversal = tree.save.string() + "/missing/../../outside/dir/y.txt";
  const std::vector<std::string> ids = {
      " content://m/1 ",                                 // in the index: counted
      "content://m/2",                                   // not in it
      "  " + (tree.save / "sub/deeper/x.txt").string(),  // a file: counted
      (tree.save / "sub").string(),                      // a folder
      outside,                                           // outside: logged
      traversal,                                         // outside once normalised: logged
      (tree.save / "link_in").string(),                  // a link to a file inside
      (tree.save / "link_out").string(),                 // a link to a file outside
      (tree.save / "link_dir_out/y.txt").string(),       // through a link: outside
      "",
      " \t",
  };
  // The content entry gives 40 bytes and x.txt gives 7, hence 2 files and 47 bytes. The nine other
  // ids add nothing, and none of them makes the command fail.
  EXPECT_EQ(shown(delete_downloads(*state.profile, ids)), record_value(summary(2, 47)));

  EXPECT_FALSE(fs::exists(tree.save / "sub")) << "emptied folders go";
  // Links given by id are neither removed nor followed. link_in points to a.txt, so the unchanged
  // content below shows that its target was spared too.
  EXPECT_TRUE(fs::is_symlink(tree.save / "link_in"));
  EXPECT_TRUE(fs::is_symlink(tree.save / "link_out"));
  EXPECT_EQ(read_text(tree.save / "a.txt"), "xxx");
  EXPECT_EQ(read_text(tree.outside / "secret.txt"), "xxxxxx");
  EXPECT_EQ(read_text(tree.outside / "dir/y.txt"), "xxx");
  // The entry went in without rel_path and comes back with an empty one: the index is parsed and
  // written anew, not cut as text.
  EXPECT_EQ(read_text(index), R"([{"id":")" + (tree.save / "a.txt").string() +
                                  R"(","name":"a.txt","bytes":3,"rel_path":"","time":6}])")
      << "only the matched content entry goes; path entries stay";

  const auto refused = logged("拒绝删除保存目录之外的文件：");
  // Three ids resolve outside the folder: outside, traversal and the file behind link_dir_out. The
  // two links to files are skipped without such a line.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_NE(refused[0].find("[tolvdl_lib::commands][WARN] 拒绝删除保存目录之外的文件：" + outside),
            std::string::npos)
      << refused[0];
  EXPECT_NE(refused[1].find(traversal), std::string::npos);
  EXPECT_EQ(logged("删除本地文件：2 个，47 字节").size(), 1u);
}

TEST_F(DownloadsCommands, DeleteTakesTheFirstEntriesOfEachIdAndKeepsTheRestInOrder) {
  std::string text = "[";
  // Appends one entry, with a comma unless it is the first. The sizes are powers of two, so a
  // total tells exactly which entries were taken.
  const auto entry = [&](std::string_view id, std::uint64_t bytes) {
    text += std::string(text.size() > 1 ? "," : "") + R"({"id":")" + std::string(id) +
            R"(","name":"n","bytes":)" + std::to_string(bytes) + R"(,"time":1})";
  };
  entry("content://a", 1);
  entry("content://b", 2);
  entry("content://a", 4);
  entry("content://c", 8);
  entry((tree.save / "a.txt").string(), 16);
  entry("content://a", 32);
  entry("content://d", 64);
  write_text(index, text + "]");
  EXPECT_EQ(shown(delete_downloads(*state.profile, {"content://a", "content://c", " content://a",
                                                    "content://x", "content://c"})),
            record_value(summary(3, 13)))
      << "two of the three a, the one c";
  std::vector<std::pair<std::string, std::uint64_t>> left;
  for (const store::IndexEntry& kept : store::read_download_index(index)) {
    left.emplace_back(kept.id, kept.bytes);
  }
  EXPECT_EQ(left, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"content://b", 2},
                      {(tree.save / "a.txt").string(), 16},
                      {"content://a", 32},
                      {"content://d", 64}}));
}

TEST_F(DownloadsCommands, AnIdFromTheListingFindsItsFileWhateverItsName) {
  using namespace std::string_literals;
  // Two names that differ only in a byte that is no UTF-8: both are shown as "twin\uFFFD.bin".
  const fs::path five = tree.save / "sub/twin\xFE.bin";
  const fs::path seven = tree.save / "sub/twin\xFD.bin";
  write_text(five, "12345");
  write_text(seven, "1234567");
  auto listed = list_downloads(*state.profile);
  ASSERT_TRUE(listed);
  // Both files show the same name, so their sizes, 5 and 7, are what tells them apart.
  std::map<std::uint64_t, std::string> twins;  // id by size
  for (const auto& item : *listed) {
    if (item["name"] == "twin\uFFFD.bin") twins[item["bytes"]] = item["id"];
  }
  ASSERT_EQ(twins.size(), 2u);
  // The ids must differ where the names do not; otherwise deleting one twin could take the other.
  EXPECT_NE(twins[5], twins[7]);
  EXPECT_TRUE(base::is_valid_utf8(twins[5]) && base::is_valid_utf8(twins[7]));

  // Each id as the page hands it back, through JSON text.
  const auto sent = [](const std::string& id) {
    // dump() throws on a string that is not valid UTF-8, so this round trip works only because the
    // id spells the odd byte in another way.
    return json::parse(json(id).dump()).get<std::string>();
  };
  EXPECT_EQ(shown(show_item(shell, *state.profile, sent(twins[5]))), value(nullptr));
  // The file manager gets the real name with its raw byte, not the name shown in the listing.
  EXPECT_EQ(shell.opened(),
            std::vector<std::string>{"reveal:" + (save / "sub/twin\xFE.bin").string()});
  EXPECT_EQ(shown(delete_downloads(*state.profile, {sent(twins[5])})), record_value(summary(1, 5)));
  EXPECT_FALSE(fs::exists(five));
  EXPECT_EQ(read_text(seven), "1234567");
  EXPECT_EQ(shown(delete_downloads(*state.profile, {sent(twins[7])})), record_value(summary(1, 7)));
  EXPECT_FALSE(fs::exists(seven));

  // An escape that spells ".." leads where ".." leads: here out of the folder, so it is refused.
  const std::string escaped_up = tree.save.string() + "/\0"s + "2E\0"s + "2E/outside/secret.txt";
  // In the path above a zero byte and two hex digits stand for one byte: 2E is a dot, so two of
  // them make "..". The s suffix keeps the zero bytes in the string, and the pieces are split
  // because "\02" in one literal would be read as a single octal escape.
  EXPECT_EQ(shown(delete_downloads(*state.profile, {escaped_up})), record_value(summary(0, 0)));
  EXPECT_EQ(shown(show_item(shell, *state.profile, escaped_up)), rejection(kOutside));
  EXPECT_EQ(read_text(tree.outside / "secret.txt"), "xxxxxx");
  // One line for two refused calls: delete_downloads logs its refusal, while show_item only
  // answers with the rejection.
  EXPECT_EQ(logged("拒绝删除保存目录之外的文件：").size(), 1u);
}

TEST_F(DownloadsCommands, DeletingTheLastFileRemovesEveryEmptiedFolder) {
  fs::create_directories(tree.save / "t/u/v");
  write_text(tree.save / "t/u/v/w.bin", "12345678");
  // Keeps t from becoming empty, so the clean-up has to stop there, after v and u.
  write_text(tree.save / "t/keep.txt", "k");
  EXPECT_EQ(shown(delete_downloads(*state.profile, {(tree.save / "t/u/v/w.bin").string()})),
            record_value(summary(1, 8)));
  const auto cleaned = logged("清理空目录：");
  // Folders go from the inside out: u is empty only once v has gone.
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_NE(cleaned[0].find("[INFO] 清理空目录：" + (save / "t/u/v").string()), std::string::npos);
  EXPECT_NE(cleaned[1].find("[INFO] 清理空目录：" + (save / "t/u").string()), std::string::npos);
  EXPECT_TRUE(fs::exists(tree.save / "t/keep.txt"));
  EXPECT_EQ(read_text(index), "[]") << "an index that was missing is written as read: empty";
}

TEST_F(DownloadsCommands, DeleteNeverOverwritesAnIndexItCouldNotRead) {
  const std::string unreadable = R"([{"id":"content://m/1","name":"a","bytes":1,"time":1,"x":)";
  write_text(index, unreadable);
  // Only a.txt counts, with its 3 bytes. The unreadable index yields no entry for the content id,
  // but it does not stop files from being deleted.
  EXPECT_EQ(
      shown(delete_downloads(*state.profile, {"content://m/1", (tree.save / "a.txt").string()})),
      record_value(summary(1, 3)));
  EXPECT_EQ(read_text(index), unreadable);
}

TEST_F(DownloadsCommands, DeleteEmptiesTheListingCache) {
  // This first listing fills the cache; without it the test would pass even if delete left the
  // cache alone.
  ASSERT_TRUE(list_downloads(*state.profile));
  ASSERT_TRUE(delete_downloads(*state.profile, {(tree.save / "a.txt").string()}));
  auto listed = list_downloads(*state.profile);
  ASSERT_TRUE(listed);
  for (const auto& item : *listed) EXPECT_NE(item["name"], "a.txt");
  // The tree lists nine files, less the one deleted.
  EXPECT_EQ(listed->size(), 8u);
}

// A partial file of 4 bytes as the engine leaves it, with its record and the plan of the
// segments it was to be made of, both hidden.
void leave_download(const fs::path& save, const fs::path& folder) {
  // The callers do not create the folder beforehand, so this helper relies on it being made along
  // the way.
  const auto place =
      download::FilePlace::open(save, folder, folder / "v.bin", folder / "v.bin.part");
  // A fatal assertion returns from this helper alone, which is why it is void; the calling test
  // carries on and fails at its own checks.
  ASSERT_TRUE(place) << place.error();
  // value_or(false) makes an error and a plan that was not adopted fail alike.
  ASSERT_TRUE(
      place->adopt_segment_plan({.made_for = {"f", 10}, .total = 10, .count = 2}).value_or(false));
  download::PartialRecord record{.made_for = {"f", 10}};
  auto partial = place->create_partial(record);
  ASSERT_TRUE(partial) << partial.error();
  // 4 of the 10 bytes announced: the tests expect the size on disk, 4, to be counted.
  ASSERT_TRUE(base::write_all(partial->get(), "0123"));
}

TEST_F(DownloadsCommands, DeletingAPartialFileTakesItsRecordsAndEmptiedFolders) {
  leave_download(tree.save, tree.save / "p/q");
  EXPECT_EQ(shown(delete_downloads(*state.profile, {(tree.save / "p/q/v.bin.part").string()})),
            record_value(summary(1, 4)));
  // Folders are removed only when empty, so p can be gone only if the hidden record and plan went
  // with the partial file. They are not counted in the answer.
  EXPECT_FALSE(fs::exists(tree.save / "p"));
  EXPECT_EQ(logged("清理空目录：").size(), 2u);
}

// The page asks whether to clear the files the summary counted, and reports what clear answers.
TEST_F(DownloadsCommands, ClearCountsTheFilesTheSummaryCounted) {
  // A folder apart from the tree, so that the totals come from these two files alone: 4 bytes of
  // the partial file and 6 of done.bin.
  const fs::path folder = temp / "downloads";
  testing::edit_settings(state, [&](store::Settings& s) { s.save_dir = folder.string(); });
  leave_download(folder, folder / "p/q");
  write_text(folder / "done.bin", "123456");
  EXPECT_EQ(shown(downloads_summary(*state.profile)), record_value(summary(2, 10)));
  EXPECT_EQ(shown(clear_downloads(*state.profile)), record_value(summary(2, 10)));
  // is_empty() sees hidden files too, so this also covers the record and the plan.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(DownloadsCommands, ClearEmptiesFolderAndIndexWithoutFollowingLinks) {
  write_text(index, R"([{"id":"content://m/1","name":"a","bytes":10,"time":1},)"
                    R"({"id":"content://m/2","name":"b","bytes":20,"time":1},)"
                    R"({"id":"/x/c","name":"c","bytes":30,"time":1}])");
  // Starts with the three index entries, 10 + 20 + 30 bytes. The one with a plain path is counted
  // as well, though that path is not in the folder. The files of the tree are added below.
  std::uint64_t files = 3, bytes = 60;
  for (const auto& file : testing::DownloadsTree::files()) {
    ++files;
    bytes += file.bytes;
  }
  EXPECT_EQ(shown(clear_downloads(*state.profile)), record_value(summary(files, bytes)));
  EXPECT_TRUE(fs::is_directory(tree.save));
  // The links themselves are gone, while the files they led to are still there, as the checks of
  // outside show.
  EXPECT_TRUE(fs::is_empty(tree.save));
  EXPECT_EQ(read_text(index), "[]");
  EXPECT_EQ(read_text(tree.outside / "secret.txt"), "xxxxxx");
  EXPECT_EQ(read_text(tree.outside / "dir/y.txt"), "xxx");
  EXPECT_EQ(logged("已清空下载目录：" + std::to_string(files) + " 个文件，" +
                   std::to_string(bytes) + " 字节")
                .size(),
            1u);
}

TEST_F(DownloadsCommands, ClearOfAMissingFolderStillEmptiesTheIndex) {
  testing::edit_settings(state,
                         [&](store::Settings& s) { s.save_dir = (temp / "not-there").string(); });
  write_text(index, R"([{"id":"content://m/1","name":"a","bytes":10,"time":1}])");
  // The count comes from the index alone: one entry of 10 bytes. With no folder to empty, the line
  // about a cleared folder is not logged.
  EXPECT_EQ(shown(clear_downloads(*state.profile)), record_value(summary(1, 10)));
  EXPECT_EQ(read_text(index), "[]");
  EXPECT_TRUE(logged("已清空下载目录").empty());

  const std::string unreadable = "[{]";
  write_text(index, unreadable);
  // An index that cannot be parsed counts as nothing and is left as it was, the same rule that
  // delete follows.
  EXPECT_EQ(shown(clear_downloads(*state.profile)), record_value(summary(0, 0)));
  EXPECT_EQ(read_text(index), unreadable);
}

TEST_F(DownloadsCommands, ClearRefusesTheHomeFolderAndChangesNothing) {
  write_text(*state.profile->folders.home / "notes.txt", "mine");
  write_text(index, R"([{"id":"content://m/1","name":"a","bytes":10,"time":1}])");
  fs::create_directory_symlink(*state.profile->folders.home, temp / "home-link");
  // The refusal looks at where the folder leads, not at how it is spelled: home itself, home with
  // "/.", a link to it, its parent, whose clearing would take home along, and the data folder,
  // which holds the index and the settings.
  for (const std::string& folder :
       {state.profile->folders.home->string(), state.profile->folders.home->string() + "/.",
        (temp / "home-link").string(), temp.path().string(), state.profile->data_dir.string()}) {
    testing::edit_settings(state, [&](store::Settings& s) { s.save_dir = folder; });
    EXPECT_EQ(shown(clear_downloads(*state.profile)), rejection("拒绝清空用户主目录")) << folder;
  }
  // Resolves to the root of the disk, which is refused with a message of its own.
  testing::edit_settings(state, [&](store::Settings& s) { s.save_dir = "/."; });
  EXPECT_EQ(shown(clear_downloads(*state.profile)), rejection("拒绝清空磁盘根目录"));
  // The refusal must come before any change: neither the file in home nor the index may be
  // touched, even though the index could have been emptied by itself.
  EXPECT_EQ(read_text(*state.profile->folders.home / "notes.txt"), "mine");
  EXPECT_EQ(read_text(index), R"([{"id":"content://m/1","name":"a","bytes":10,"time":1}])");
}

TEST_F(DownloadsCommands, OpenPathOpensOnlyInsideTheFolder) {
  fs::create_directories(tree.save / "带 空格");
  const std::string s = tree.save.string();
  EXPECT_EQ(shown(open_path(shell, *state.profile, s)), value(nullptr)) << "the folder itself";
  // The file need not exist; it is enough that its path stays in the folder.
  EXPECT_EQ(shown(open_path(shell, *state.profile, s + "/带 空格/missing.txt")), value(nullptr));
  EXPECT_EQ(shown(open_path(shell, *state.profile, s + "/sub/../../outside/secret.txt")),
            rejection(kOutside));
  EXPECT_EQ(shown(open_path(shell, *state.profile, s + "/missing/../../outside/secret.txt")),
            rejection(kOutside));
  // The link lies in the folder but its target does not, and the target decides.
  EXPECT_EQ(shown(open_path(shell, *state.profile, s + "/link_out")), rejection(kOutside));
  // The three refused calls never reached the shell. The others arrive as file urls on the
  // resolved folder, with UTF-8 bytes and blanks percent-encoded: the blank becomes %20.
  EXPECT_EQ(shell.opened(),
            (std::vector<std::string>{
                "file://" + save.string(),
                "file://" + save.string() + "/%E5%B8%A6%20%E7%A9%BA%E6%A0%BC/missing.txt"}));

  // From here on the shell fails to open, and its text is passed on behind the command's own
  // prefix.
  shell.opener_failure = "no handler";
  EXPECT_EQ(shown(open_path(shell, *state.profile, s + "/a.txt")),
            rejection("打开目录失败: no handler"));
}

TEST_F(DownloadsCommands, ShowItemRevealsTheResolvedFile) {
  const std::string s = tree.save.string();
  // ".." is no reason to refuse by itself: this path stays in the folder and is revealed in its
  // shortened form.
  EXPECT_EQ(shown(show_item(shell, *state.profile, s + "/sub/deeper/../deeper/x.txt")),
            value(nullptr));
  // The link is resolved before the check and before the reveal, so the shell is shown a.txt, not
  // link_in.
  EXPECT_EQ(shown(show_item(shell, *state.profile, s + "/link_in")), value(nullptr));
  EXPECT_EQ(shown(show_item(shell, *state.profile, s + "/../outside/secret.txt")),
            rejection(kOutside));
  EXPECT_EQ(shell.opened(),
            (std::vector<std::string>{"reveal:" + (save / "sub/deeper/x.txt").string(),
                                      "reveal:" + (save / "a.txt").string()}));
  shell.opener_failure = "no file manager";
  EXPECT_EQ(shown(show_item(shell, *state.profile, s + "/a.txt")),
            rejection("定位文件失败: no file manager"));
}

// Runs a command that waits for the shell's main thread, playing that thread meanwhile.
CommandResult run_with_main_thread(FakeShell& shell, std::function<CommandResult()> body) {
  // The body needs a thread of its own because this one must be free to serve it. With a deferred
  // launch the body would not start until get(), and the poll below would never see it ready.
  auto result = std::async(std::launch::async, std::move(body));
  const bool finished = testing::eventually(
      [&] {
        // Runs what the command has posted for the main thread, such as the folder picker. It is
        // repeated because the post may come at any moment after the start.
        shell.drain_main();
        return result.wait_for(0s) == std::future_status::ready;
      },
      60s);
  if (!finished) ADD_FAILURE() << "the command did not finish";
  return result.get();
}

TEST_F(DownloadsCommands, ChooseSaveDirAsksInTheCurrentFolderAndSavesTheChoice) {
  shell.picked_folder = temp / "chosen";
  EXPECT_EQ(
      shown(run_with_main_thread(shell, [&] { return choose_save_dir(shell, *state.profile); })),
      value((temp / "chosen").string()));
  // The picker opens in the folder that is set now, shown after the bar, not in the one about to
  // be chosen.
  EXPECT_EQ(shell.folder_pickers(),
            std::vector<std::string>{"选择下载保存位置|" + tree.save.string()});
  // The choice must arrive both in the settings in memory and in the file, which is what the next
  // check reads.
  EXPECT_EQ(state.profile->settings.snapshot().save_dir, (temp / "chosen").string());
  EXPECT_NE(read_text(state.profile->data_dir / "settings.json").find((temp / "chosen").string()),
            std::string::npos);

  // No picked folder stands for a cancelled dialog, which answers null and is not an error.
  shell.picked_folder.reset();
  EXPECT_EQ(
      shown(run_with_main_thread(shell, [&] { return choose_save_dir(shell, *state.profile); })),
      value(nullptr));
  EXPECT_EQ(state.profile->settings.snapshot().save_dir, (temp / "chosen").string())
      << "a cancel changes nothing";
}

TEST_F(DownloadsCommands, ChooseSaveDirRejectsAFailedSaveButKeepsTheChoice) {
  // This data folder is never created, so writing the settings fails. The old folders and settings
  // are carried over, which leaves the failed write as the one difference.
  state = testing::make_state({.data_dir = temp / "no-data-folder",
                               .folders = state.profile->folders,
                               .settings = state.profile->settings.snapshot()});
  shell.picked_folder = temp / "chosen";
  const CommandResult result =
      run_with_main_thread(shell, [&] { return choose_save_dir(shell, *state.profile); });
  ASSERT_FALSE(result);
  // Only the prefix is compared, since the rest depends on the system's own error text.
  EXPECT_TRUE(result.error().get<std::string>().starts_with("写入设置失败: ")) << result.error();
  EXPECT_EQ(state.profile->settings.snapshot().save_dir, (temp / "chosen").string());
}

TEST_F(DownloadsCommands, TheDefaultFolderExistsAfterTheFirstListing) {
  // No save_dir is set here, so the default below the downloads folder applies. Neither folder
  // exists yet, so the listing has to create them to answer an empty array and not an error.
  state =
      testing::make_state({.data_dir = state.profile->data_dir,
                           .folders = {.home = temp / "home", .downloads = temp / "home/下载"}});
  auto listed = list_downloads(*state.profile);
  EXPECT_EQ(shown(listed), value(json::array()));
  EXPECT_TRUE(fs::is_directory(temp / "home/下载/Quorvel文件下载器"));
  EXPECT_EQ(shown(downloads_summary(*state.profile)), record_value(summary(0, 0)));
}

TEST_F(DownloadsCommands, TheListingAnswersItemsAndTheSummaryCountsThem) {
  auto listed = list_downloads(*state.profile);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 9u);
  // The .part file is listed under its full name and marked as not done. Its id is the path built
  // on tree.save.
  EXPECT_EQ((*listed)[0], (nlohmann::ordered_json{{"id", (tree.save / "b.bin.part").string()},
                                                  {"name", "b.bin.part"},
                                                  {"bytes", 5},
                                                  {"done", false},
                                                  {"relPath", "b.bin.part"}}));
  EXPECT_EQ(shown(downloads_summary(*state.profile)), record_value(summary(9, 32)));
}

TEST_F(DownloadsCommands, TheDispatcherRoutesTheRows) {
  base::WorkerPool pool{1};
  const CommandContext context = testing::command_context(state, &shell, &pool);

  std::promise<CommandResult> answered;
  auto answer = answered.get_future();
  CommandCall call{"delete_downloads", json::object(), "main",
                   Responder("delete_downloads",
                             [&](CommandResult result) { answered.set_value(std::move(result)); })};
  ASSERT_TRUE(invoke_handler(context, call));
  // Checked with no waiting time, since a main row must have answered before invoke_handler
  // returned. The check also keeps get() from blocking if it has not.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "a main row answers at once";
  const CommandResult missing = answer.get();
  ASSERT_FALSE(missing);
  // The arguments were empty, so the rejection must name the key that is missing.
  EXPECT_NE(missing.error().dump().find("ids"), std::string::npos) << missing.error();

  std::promise<CommandResult> listed;
  auto list_answer = listed.get_future();
  CommandCall list{"list_downloads", json::object(), "main",
                   Responder("list_downloads",
                             [&](CommandResult result) { listed.set_value(std::move(result)); })};
  ASSERT_TRUE(invoke_handler(context, list));
  // list_downloads is a task row and answers from the pool, so here a real wait is needed.
  ASSERT_EQ(list_answer.wait_for(60s), std::future_status::ready);
  const CommandResult items = list_answer.get();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 9u);
}

}  // namespace
}  // namespace tolvdl::commands
