/*
 * Checks the listing of the downloads folder, from the walk to the sorted, cached result and its
 * totals. list_downloads_blocking walks the folder, appends the entries of the index and sorts the
 * lot stably, partial files first. It keeps the latest result for 30 seconds in a cache shared by
 * the whole process, so the fixture empties that cache before each test. The caching tests pass in
 * a clock they move by hand, and tell hits from walks by the log or by a file added in between.
 * Ids are checked separately, as they must lead back to files whose names are not UTF-8.
 */
#include "store/downloads_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/logger.hpp"
#include "support/downloads_tree.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::store {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

// rel_path goes into the id, which has to find the file, and shown_rel_path is the text on
// display. They differ for a name that is not UTF-8, so that item is written out in full instead.
DownloadItem walked(const fs::path& save, std::string rel_path, std::uint64_t bytes, bool done,
                    std::string name, std::string shown_rel_path) {
  return DownloadItem{(save / rel_path).string(), std::move(name), bytes, done,
                      std::move(shown_rel_path)};
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache outlives a test, and a listing left by an earlier one must not answer here.
    invalidate_list_cache();
    // The log goes to a file, with Debug as the minimum, because the cache tests count its lines.
    ASSERT_TRUE(base::init_logger(
        {.to_stdout = false, .files = {temp / "log.txt"}, .minimum = base::LogLevel::Debug}));
  }
  // gtest runs this before the fixture's members are destroyed, so the logger stops while temp
  // still holds its file.
  void TearDown() override { base::shutdown_logger(); }

  TempDir temp;
  testing::DownloadsTree tree = testing::make_downloads_tree(temp.path());
  fs::path index = temp / "downloads.json";
};

TEST_F(Listing, WalksFilesWithoutFollowingLinks) {
  std::vector<DownloadItem> items = scan_save_dir(tree.save);
  // The walk promises no order, so its result is sorted before it is compared.
  std::stable_sort(items.begin(), items.end(), download_item_less);
  const fs::path& s = tree.save;
  // Only a name ending in exactly .part is unfinished: C.PART and b.bin.part.seg0 count as done.
  // Names sort without their folder, so .dotdir/inner.txt stands at i, and C comes before a
  // because bytes are compared. The links of the tree are absent, while the FIFO is listed with 0
  // bytes.
  const std::vector<DownloadItem> expected = {
      walked(s, "b.bin.part", 5, false, "b.bin.part", "b.bin.part"),
      walked(s, "C.PART", 1, true, "C.PART", "C.PART"),
      walked(s, "a.txt", 3, true, "a.txt", "a.txt"),
      walked(s, "b.bin.part.seg0", 2, true, "b.bin.part.seg0", "b.bin.part.seg0"),
      walked(s, "back\\slash.txt", 2, true, "back\\slash.txt", "back\\slash.txt"),
      walked(s, "fifo", 0, true, "fifo", "fifo"),
      walked(s, ".dotdir/inner.txt", 6, true, "inner.txt", ".dotdir/inner.txt"),
      // the id keeps the byte that is no UTF-8, so that it finds the file; the texts shown do not
      {(s / "name").string() + std::string("\0FF.txt", 7), "name\uFFFD.txt", 6, true,
       "name\uFFFD.txt"},
      walked(s, "sub/deeper/x.txt", 7, true, "x.txt", "sub/deeper/x.txt"),
  };
  EXPECT_EQ(items, expected);
}

TEST_F(Listing, AFolderThatIsMissingOrAFileYieldsNothing) {
  EXPECT_TRUE(scan_save_dir(temp / "missing").empty());
  EXPECT_TRUE(scan_save_dir(tree.save / "a.txt").empty());
  EXPECT_EQ(scan_save_dir(tree.save / "link_dir_out").size(), 1u)
      << "the chosen folder itself may be a link; nothing below it is followed";
}

TEST(PathId, IsThePathUnlessItIsNoUtf8ThenLeadsBackToItsBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    std::string id;
  };
  // Each byte that is not part of valid UTF-8 becomes a NUL and two upper-case hex digits. A path
  // cannot contain NUL, so an escape cannot be mistaken for part of a name. In these literals the
  // octal escape \0 stops at the first character that is no octal digit, so "\082" is a NUL
  // followed by the text 82. The s suffix keeps the length; as a plain C string the id would end
  // at its first NUL.
  const Case cases[] = {
      {"/s/a.txt", "/s/a.txt"},
      {"/s/下载/é \\ x", "/s/下载/é \\ x"},
      {"/s/\xFF", "/s/\0FF"s},
      {"/s/\xFE", "/s/\0FE"s},
      {"/s/\xC3", "/s/\0C3"s},  // é cut short
      {"/s/\xE2\x82.txt", "/s/\0E2\082.txt"s},
      {"/\xED\xA0\x80/\xC3\xA9\x80", "/\0ED\0A0\080/é\080"s},  // a surrogate; a stray continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_id(c.path), c.id) << c.path;
    EXPECT_EQ(id_path(c.id).native(), c.path) << c.path;
  }
  // What no id of ours holds is taken as it stands; lower-case digits are read too.
  EXPECT_EQ(id_path("/s/\0ff"s).native(), "/s/\xFF");
  // An escape needs two hex digits after the NUL: G is no digit, F stands alone, and the last id
  // ends at once.
  for (const std::string& id : {"/s/\0G1"s, "/s/\0F"s, "/s/\0"s}) {
    EXPECT_EQ(id_path(id).native(), id);
  }
}

TEST(DownloadItemLess, PartialFilesFirstThenNamesByteByByte) {
  // Id, size and relative path are the same for all items, so only done and name can decide.
  const auto item = [](std::string name, bool done) { return DownloadItem{"", name, 0, done, ""}; };
  struct Case {
    DownloadItem a, b;
    bool less;
  };
  // The last case must be false: std::stable_sort needs a strict order, in which no item is less
  // than its equal.
  const Case cases[] = {
      {item("z", false), item("a", true), true},
      {item("a", true), item("z", false), false},
      {item("B", true), item("a", true), true},
      {item("ab", true), item("abc", true), true},
      {item("abc", true), item("ab", true), false},
      {item("z", true), item("\xC3\xA9", true), true},  // é after z: bytes compare unsigned
      {item("a", true), item("a", true), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_item_less(c.a, c.b), c.less) << c.a.name << " vs " << c.b.name;
  }
}

// Index entries are not matched against the walk, so a file known to both is listed twice. An
// indexed item counts as done, and without rel_path its relative path is empty.
TEST_F(Listing, AppendsTheIndexAsIs) {
  write_text(index, R"([{"id":"content://m/1","name":"a.txt","bytes":9,"time":1},)"
                    R"({"id":")" +
                        (tree.save / "a.txt").string() +
                        R"(","name":"a.txt","bytes":3,"rel_path":"a.txt","time":2}])");
  const auto items = list_downloads_blocking(tree.save, index);
  std::vector<DownloadItem> named_a;
  std::copy_if(items.begin(), items.end(), std::back_inserter(named_a),
               [](const DownloadItem& i) { return i.name == "a.txt"; });
  // The walk's a.txt, then the index's two in their order: the sort is stable.
  const std::vector<DownloadItem> expected = {
      {(tree.save / "a.txt").string(), "a.txt", 3, true, "a.txt"},
      {"content://m/1", "a.txt", 9, true, ""},
      {(tree.save / "a.txt").string(), "a.txt", 3, true, "a.txt"},
  };
  EXPECT_EQ(named_a, expected);
  // 9 files from the walk and 2 index entries.
  EXPECT_EQ(items.size(), 11u);
}

// Enough entries of one name that a sort which is not stable would mix them up.
TEST_F(Listing, EntriesOfOneNameListInIndexOrder) {
  std::string text = "[";
  std::vector<std::string> ids;
  // 37 and 64 have no common factor, so the ids take each value from 0 to 63 once, out of order:
  // 0, 37, 10, 47 and so on.
  for (int i = 0; i < 64; ++i) {
    // Ids in an order of their own, so that only the position keeps them in line.
    ids.push_back("content://m/" + std::to_string((i * 37) % 64));
    text += std::string(i == 0 ? "" : ",") + R"({"id":")" + ids.back() +
            R"(","name":"same.jpg","bytes":1,"time":1})";
  }
  write_text(index, text + "]");
  std::vector<std::string> listed;
  for (const auto& item : list_downloads_blocking(tree.save, index)) {
    if (item.name == "same.jpg") listed.push_back(item.id);
  }
  EXPECT_EQ(listed, ids);
}

TEST_F(Listing, AMalformedIndexAddsNothing) {
  write_text(index, R"([{"id":"content://m/1","name":"a","bytes":9,"time":1},{"id":"x"}])");
  // The 9 walked files alone: the second entry lacks its keys, so the valid first one is dropped
  // as well.
  EXPECT_EQ(list_downloads_blocking(tree.save, index).size(), 9u);
}

TEST_F(Listing, RecordsKeepTheirFieldOrder) {
  EXPECT_EQ(download_item_json({"/s/a", "a", 7, false, "d/a"}).dump(),
            R"({"id":"/s/a","name":"a","bytes":7,"done":false,"relPath":"d/a"})");
  EXPECT_EQ(downloads_summary_json({3, 18446744073709551615u}).dump(),
            R"({"files":3,"bytes":18446744073709551615})");
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point at{};
  std::chrono::steady_clock::time_point operator()() const { return at; }
};

TEST_F(Listing, ASameFolderListingWithin30SecondsComesFromTheCache) {
  ManualClock clock;
  // The lambda refers to clock, so moving clock.at later changes the time that the listing sees.
  const MonotonicClock now = [&] { return clock(); };
  const auto first = list_downloads_blocking(tree.save, index, now);
  write_text(tree.save / "new.txt", "later");  // a download finishing meanwhile

  clock.at += 29s + 999ms;
  EXPECT_EQ(list_downloads_blocking(tree.save, index, now), first);
  EXPECT_EQ(list_downloads_blocking(tree.save.string() + "/", index, now), first)
      << "a trailing separator names the same folder";
  EXPECT_EQ(testing::lines_with(temp / "log.txt", "本地文件命中缓存：9 项").size(), 2u);

  // The age counts from the walk, not from the last hit: the two hits at 29.999 s did not extend
  // it.
  clock.at += 1ms;  // 30 s old: walked again
  EXPECT_EQ(list_downloads_blocking(tree.save, index, now).size(), 10u);
  EXPECT_EQ(testing::lines_with(temp / "log.txt", "扫描保存目录：").size(), 2u);
  const auto scanned = testing::lines_with(temp / "log.txt", "扫描保存目录：10 项，耗时 ");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_TRUE(scanned[0].find("[tolvdl_lib::commands][INFO]") != std::string::npos) << scanned[0];
}

TEST_F(Listing, AnotherFolderOrAnInvalidationMissesTheCache) {
  ManualClock clock;
  // The clock stands still in this test, so no miss here is due to age.
  const MonotonicClock now = [&] { return clock(); };
  list_downloads_blocking(tree.save, index, now);
  EXPECT_EQ(list_downloads_blocking(tree.save / "sub", index, now).size(), 1u);
  EXPECT_EQ(list_downloads_blocking(tree.save, index, now).size(), 9u)
      << "the other folder replaced the record";

  write_text(tree.save / "new.txt", "later");
  invalidate_list_cache();
  EXPECT_EQ(list_downloads_blocking(tree.save, index, now).size(), 10u);
}

TEST_F(Listing, AListingOverlappingAnInvalidationDoesNotStoreItsResult) {
  ManualClock clock;
  int reads = 0;
  // The clock is read before the look-up and again before the store: the second read stands
  // for a deletion that finished while the walk was running.
  const MonotonicClock racing = [&] {
    // This relies on list_downloads_blocking reading the clock exactly in that order. If its reads
    // change, the count here has to change too, or the invalidation lands at another moment.
    if (++reads == 2) invalidate_list_cache();
    return clock();
  };
  EXPECT_EQ(list_downloads_blocking(tree.save, index, racing).size(), 9u);
  write_text(tree.save / "new.txt", "after the deletion");
  // No time has passed, so a stored result would still be fresh and would answer with 9.
  EXPECT_EQ(list_downloads_blocking(tree.save, index, [&] { return clock(); }).size(), 10u)
      << "the stale listing must not be answered from the cache";
}

TEST_F(Listing, SummaryCountsEverythingAndBypassesTheCache) {
  write_text(index, R"([{"id":"content://m/1","name":"a","bytes":100,"time":1}])");
  // Fills the cache, so that a summary taken from it would miss new.txt.
  list_downloads_blocking(tree.save, index);
  write_text(tree.save / "new.txt", "12345");
  // 9 listed files (32 bytes), the new one and the index entry.
  EXPECT_EQ(downloads_summary_blocking(tree.save, index), (DownloadsSummary{11, 32 + 5 + 100}));
  // A missing folder is no error: the index entry still counts.
  EXPECT_EQ(downloads_summary_blocking(temp / "missing", index), (DownloadsSummary{1, 100}));
}

// The comparison goes component by component on the text alone, so doubled separators, "." and a
// trailing slash make no difference, and the folders need not exist.
TEST(SameFolder, ComparesNamesNotSpelling) {
  EXPECT_TRUE(same_folder("/a/b", "/a/b/"));
  EXPECT_TRUE(same_folder("/a//b", "/a/b"));
  EXPECT_TRUE(same_folder("/a/./b", "/a/b"));
  EXPECT_FALSE(same_folder("/a/b", "/a/B"));
  EXPECT_FALSE(same_folder("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_folder("/a/b/..", "/a")) << "no resolving";
}

TEST(DurationText, WritesTheUnitThatFits) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string text;
  };
  // The unit is the largest of s, ms, µs and ns that gives at least 1, with the rest as decimals
  // and no trailing zeros: 12,500,000 ns is 12.5ms, while 999 ns stays below 1 µs. Seconds are the
  // top unit, so 61 s does not become minutes.
  const Case cases[] = {
      {12'500'000ns, "12.5ms"},
      {1s, "1s"},
      {1'250'000'000ns, "1.25s"},
      {1'000'000'001ns, "1.000000001s"},
      {350us, "350µs"},
      {1'001ns, "1.001µs"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {61s, "61s"},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_text(c.duration), c.text);
}

}  // namespace
}  // namespace tolvdl::store
