// Byte-range segments against a real server: the plan, the merge, failures that keep what
// arrived, and retries that fetch only what is missing.
#include "download/segments.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/logger.hpp"
#include "download/transfer_rig.hpp"
#include "support/eventually.hpp"

namespace tolvdl::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ByteRange;
using testing::failure_text;
using testing::read_text;
using testing::TransferRig;

// The value is 1048579 bytes. Divided by 4 it gives 262144 with a remainder of 3, so the first
// three segments carry one byte more than the last. The byte ranges and counts written out in the
// tests depend on it and have to change with it.
constexpr std::size_t kSize = (1 << 20) + 3;  // splits unevenly into 4

// Each test runs transfer_file against the rig's server and then checks three things: the outcome,
// the Range headers the server saw, and the files in the save folder. A segmented attempt first
// asks for bytes=0-0 as a probe, then fetches each quarter into its own .segN file beside a plan
// record, and merges them into the .part file before the final name appears.
class SegmentsTest : public ::testing::Test {
 protected:
  // The variables belong to the whole process, and some tests below change them. Setting both
  // again before each test keeps a count of 8 or 1 from reaching the next one. A minimum of 0 lets
  // a file of about 1 MiB be split at all.
  void SetUp() override {
    ::setenv("TOLV_SEGMENT_MIN_MB", "0", 1);
    ::setenv("TOLV_SEGMENTS", "4", 1);
    rig.host.serve("/big", content);
    // The log goes to a file inside the rig's folder because the merge test reads it back. A
    // failed assertion here makes gtest skip the test body.
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {rig.temp / "log"}}));
  }
  // gtest calls this before the fixture's members are destroyed, so the logger is shut down while
  // the rig still exists.
  void TearDown() override { base::shutdown_logger(); }

  fs::path final_path() const { return rig.temp / "save/file.bin"; }
  fs::path partial() const { return rig.temp / "save/file.bin.part"; }
  // Lists whatever lies beside the final file: segment files, the plan record and the partial file
  // alike. The folder may not exist before the first transfer, which counts as nothing left. The
  // tables below also use the list to clear the folder between cases.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(rig.temp / "save")) return names;
    for (const auto& entry : fs::directory_iterator(rig.temp / "save")) {
      if (entry.path() != final_path()) names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order. After sorting, the plan record comes first, since
    // its name begins with a dot.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Segments are requested in parallel, so their order of arrival varies. The sort is by text, not
  // by number, and expected lists must follow it: a request without a Range header is the empty
  // string and comes first.
  std::vector<std::string> sorted_ranges() const {
    auto ranges = rig.host.ranges("/big");
    std::sort(ranges.begin(), ranges.end());
    return ranges;
  }

  TransferRig rig;
  const std::string content = testing::make_content(kSize, 7);
  // Quarters of 1 MiB + 3: 262145, 262145, 262145, 262144 bytes.
  const std::vector<std::string> all_ranges = {"bytes=0-0", "bytes=0-262144", "bytes=262145-524289",
                                               "bytes=524290-786434", "bytes=786435-1048578"};
};

TEST_F(SegmentsTest, FetchesTheRangesAtOnceAndMergesThemInOrder) {
  // The first range is the slowest: the merge must still put it first. The others are slow
  // enough to overlap, so each must hold a connection of its own.
  rig.host.add_rule(testing::range_is(ByteRange{0, 262144}), testing::drip(32 << 10, 100ms), 1);
  rig.host.add_rule(testing::range_from(262145), testing::drip(64 << 10, 60ms));
  rig.host.add_rule(testing::range_from(524290), testing::drip(64 << 10, 60ms));
  rig.host.add_rule(testing::range_from(786435), testing::drip(64 << 10, 60ms));
  const TransferOutcome outcome = transfer_file(rig.transfer("/big", kSize));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
  EXPECT_EQ(read_text(final_path()), content);
  // The comparison covers duplicates too: one probe and one request for each quarter, nothing
  // fetched twice.
  EXPECT_EQ(sorted_ranges(), all_ranges);
  EXPECT_TRUE(leftovers().empty()) << "segment files and the plan record are gone";
  EXPECT_NE(read_text(rig.temp / "log")
                .find("[tolvdl_lib::download][INFO] 分段下载完成：1048579 字节 / 4 段"),
            std::string::npos);

  // Each segment on a connection of its own.
  std::set<std::size_t> connections;
  for (const auto& request : rig.host.served("/big")) {
    // The probe is left out because a connection used by it alone would add a fifth entry to the
    // set.
    if (request.range_header != "bytes=0-0") connections.insert(request.connection);
  }
  // Two segments sharing a connection would leave only three entries.
  EXPECT_EQ(connections.size(), 4u);

  // The segments report into one running total for the file, so the count may stand still between
  // events but must not drop while they overlap.
  std::uint64_t last = 0;
  for (const auto& update : rig.updates()) {
    EXPECT_GE(update["received"].get<std::uint64_t>(), last) << update;
    last = update["received"];
  }
}

TEST_F(SegmentsTest, ASegmentAnsweredWholeFailsTheFileAndTheRetryFetchesOnlyIt) {
  // The final 1 lets the rule answer a single request, so the retry below gets the proper range
  // from the same server.
  rig.host.add_rule(testing::range_is(ByteRange{524290, 786434}), testing::ignore_range(), 1);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/big", kSize))),
            "分段请求返回 200 OK，服务端未按 Range 响应");
  // Only seg2 is absent: the body of the 200 was not stored under its name, while the other three
  // quarters were still kept after the failure.
  EXPECT_EQ(leftovers(), (std::vector<std::string>{".file.bin.part.plan", "file.bin.part.seg0",
                                                   "file.bin.part.seg1", "file.bin.part.seg3"}));

  // Without this the list below would still hold the ranges of the first attempt.
  rig.host.clear_records();
  const TransferOutcome again = transfer_file(rig.transfer("/big", kSize));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  EXPECT_EQ(sorted_ranges(), (std::vector<std::string>{"bytes=0-0", "bytes=524290-786434"}));
  EXPECT_EQ(read_text(final_path()), content);
}

TEST_F(SegmentsTest, SegmentsOfAnotherPlanAreNeverMerged) {
  // Only the last quarter breaks off, after 10 bytes, which leaves the files of the first three to
  // tempt the next attempt.
  rig.host.add_rule(testing::range_is(ByteRange{786435, 1048578}), testing::close_early(10), 1);
  EXPECT_TRUE(
      failure_text(transfer_file(rig.transfer("/big", kSize))).starts_with("分段传输中断: "));
  // Another count now: three quarter files of the old plan must not pass as eighths.
  ::setenv("TOLV_SEGMENTS", "8", 1);
  rig.host.clear_records();
  const TransferOutcome again = transfer_file(rig.transfer("/big", kSize));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  // Had any old quarter been accepted as an eighth, fewer than 1 + 8 requests would have arrived.
  EXPECT_EQ(rig.host.ranges("/big").size(), 9u) << "the probe and all eight ranges";
  EXPECT_EQ(read_text(final_path()), content);
}

TEST_F(SegmentsTest, BadPartialAnswersFailWithoutLyingAboutTheFile) {
  struct Case {
    std::string name;
    testing::Behaviour behaviour;
    std::string text;
  };
  // The numbers follow from the second quarter, 262145-524289. Five bytes short of 262145 is
  // 262140; a shift of 1 at both ends gives 262146-524290; a shift of -262145 gives 0-262144,
  // which is the first quarter.
  const Case cases[] = {
      {"short", testing::short_partial(5), "分段不完整（262140 / 262145 字节）"},
      {"another range", testing::wrong_content_range(1, 1),
       "分段范围与请求不符（请求 262145-524289，返回 bytes 262146-524290/1048579）"},
      // The first range's bytes under no name at all.
      {"no range named", testing::unlabelled(testing::wrong_content_range(-262145, -262145)),
       "分段范围与请求不符（请求 262145-524289，返回 未说明范围）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Segments kept from the case before would change which ranges are requested, and this case's
    // rule might then match nothing.
    for (const auto& name : leftovers()) fs::remove(rig.temp / "save" / name);
    rig.host.clear_rules();
    rig.host.add_rule(testing::range_is(ByteRange{262145, 524289}), c.behaviour, 1);
    EXPECT_EQ(failure_text(transfer_file(rig.transfer("/big", kSize))), c.text);
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_FALSE(fs::exists(partial())) << "nothing merged";
  }
}

TEST_F(SegmentsTest, AnswersOfAnotherFileOrLongerThanTheRangeAreNeverWritten) {
  struct Case {
    std::string name;
    testing::Behaviour behaviour;
    std::string text;  // how the failure text begins
  };
  // The false total is 1048579 + 12 = 1048591. Both the third and the fourth quarter get the bad
  // answer, yet the expected text is that of the third, so the failure reported must not depend on
  // which of them ends first.
  const Case cases[] = {
      {"another total", testing::another_total(kSize + 12),
       "分段范围与请求不符（请求 524290-786434，返回 bytes 524290-786434/1048591）"},
      {"the whole file in a 206", testing::whole_as_partial(),
       "分段范围与请求不符（请求 524290-786434，返回 未说明范围）"},
      // Its count depends on where the pieces break.
      {"longer than the range",
       {.endless_bytes = 1 << 20, .answer_range = ByteRange{524290, 786434}},
       "分段不完整（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : leftovers()) fs::remove(rig.temp / "save" / name);
    fs::remove(final_path());
    rig.host.clear_rules();
    rig.host.add_rule(testing::range_from(524290), c.behaviour);
    rig.host.add_rule(testing::range_from(786435), c.behaviour);
    const std::string text = failure_text(transfer_file(rig.transfer("/big", kSize)));
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_FALSE(fs::exists(partial())) << "nothing merged";
    for (std::size_t i = 0; i < 4; ++i) {
      const fs::path segment = rig.temp / ("save/file.bin.part.seg" + std::to_string(i));
      if (fs::exists(segment)) {
        // The longest quarter has 262145 bytes, so even the endless answer may not leave more than
        // that on disk. A segment that was refused may have no file at all, hence the check that
        // it exists.
        EXPECT_LE(fs::file_size(segment), 262145u) << segment;
      }
    }
  }
}

TEST_F(SegmentsTest, SegmentsOfAnotherVersionOfTheFileAreNeverMerged) {
  const std::string old_content = content;
  // Another seed gives other bytes of the same length, so size and segment count still match the
  // old plan and only the ETag tells the two versions apart.
  const std::string new_content = testing::make_content(kSize, 8);
  rig.host.serve("/big", old_content, {.etag = "\"v1\"", .last_modified = ""});
  rig.host.add_rule(testing::range_from(786435), testing::close_early(10), 1);
  EXPECT_TRUE(
      failure_text(transfer_file(rig.transfer("/big", kSize))).starts_with("分段传输中断: "));

  // The same name and size, another file on the host.
  rig.host.serve("/big", new_content, {.etag = "\"v2\"", .last_modified = ""});
  rig.host.clear_records();
  const TransferOutcome again = transfer_file(rig.transfer("/big", kSize));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  EXPECT_EQ(sorted_ranges(), all_ranges) << "every range fetched again";
  EXPECT_TRUE(read_text(final_path()) == new_content);
  EXPECT_TRUE(leftovers().empty());
}

// The host's file changes while the segments are fetched.
TEST_F(SegmentsTest, ASegmentOfAnotherVersionThanTheProbeIsNeverWritten) {
  struct Case {
    std::string name;
    testing::FileHost::Validators first, then;
  };
  const Case cases[] = {
      {"ETag", {"\"v1\"", ""}, {"\"v2\"", ""}},
      {"Last-Modified",
       {"", "Mon, 01 Jun 2026 10:00:00 GMT"},
       {"", "Tue, 02 Jun 2026 10:00:00 GMT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : leftovers()) fs::remove(rig.temp / "save" / name);
    fs::remove(final_path());
    rig.host.clear_rules();
    rig.host.clear_records();
    rig.host.serve("/big", content, c.first);
    // The new version sits under a path of its own, so a single segment can be answered from it
    // while the probe and the other segments still see the first version.
    rig.host.serve("/changed", testing::make_content(kSize, 8), c.then);
    rig.host.add_rule(testing::range_from(524290), testing::version_at("/changed"), 1);
    EXPECT_EQ(failure_text(transfer_file(rig.transfer("/big", kSize))),
              "分段返回的文件版本与开始时不同，服务器上的文件可能已更换，请重试");
    // The validators must be compared before the body is stored, as not even the start of the
    // other version may be on disk.
    EXPECT_FALSE(fs::exists(rig.temp / "save/file.bin.part.seg2"));
    EXPECT_FALSE(fs::exists(partial())) << "nothing merged";

    rig.host.clear_records();
    const TransferOutcome again = transfer_file(rig.transfer("/big", kSize));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
    // The rule is used up and the host shows the first version again, so the plan still holds and
    // only the third quarter is missing.
    EXPECT_EQ(sorted_ranges(), (std::vector<std::string>{"bytes=0-0", "bytes=524290-786434"}));
    EXPECT_TRUE(read_text(final_path()) == content);
  }
}

// A kill during the merge leaves the partial file with what was merged, the segment files
// and the plan.
TEST_F(SegmentsTest, APartialFileLeftByAMergeIsResumedAndItsSegmentsGo) {
  // The state of a broken merge is built by hand. 300000 bytes are all of segment 0 and the first
  // 37855 of segment 1, so segment 0 has no file any more while segment 1 still has one.
  const auto place = FilePlace::open(rig.temp / "save", rig.temp / "save", final_path(), partial());
  ASSERT_TRUE(place) << place.error();
  ASSERT_TRUE(place->adopt_segment_plan({.made_for = {"f1", kSize}, .total = kSize, .count = 4})
                  .value_or(false));
  for (std::size_t i = 1; i < 4; ++i) {
    // None of the segment files holds real content, so a single byte taken from them would spoil
    // the comparison with the final file.
    testing::write_text(rig.temp / ("save/file.bin.part.seg" + std::to_string(i)),
                        std::string(262145, 'x'));
  }
  ASSERT_TRUE(testing::leave_partial(rig.temp / "save", "file.bin", content.substr(0, 300000),
                                     false, kSize));
  const TransferOutcome outcome = transfer_file(rig.transfer("/big", kSize));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
  // One request and no probe: with a partial file present the rest comes as a single stream.
  EXPECT_EQ(rig.host.ranges("/big"), std::vector<std::string>{"bytes=300000-"});
  EXPECT_TRUE(read_text(final_path()) == content);
  EXPECT_TRUE(leftovers().empty()) << "no segment file outlives its file";
}

TEST_F(SegmentsTest, TheFirstPieceOfAnySegmentShowsAtOnce) {
  // Each range sends a first piece, then waits at the gate until the test has seen the event:
  // no later piece exists to carry it, so only the first one can have shown it.
  auto gate = std::make_shared<testing::Gate>();
  // This rule has to come before the general one, or the probe would be held at the gate as well
  // and no segment would start.
  rig.host.add_rule(testing::probe_request(), testing::Behaviour{});
  rig.host.add_rule(testing::any_request(), testing::hold_at(4096, gate));
  auto running =
      std::async(std::launch::async, [&] { return transfer_file(rig.transfer("/big", kSize)); });
  // This must not be an ASSERT. Returning early would leave the gate shut, and the destructor of a
  // future from std::async waits for its task, so the test would hang.
  EXPECT_TRUE(rig.shell.wait_for_events(1, 60s)) << "no event while the first pieces wait";
  gate->open();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<TransferDone>(running.get()));
  EXPECT_GE(gate->reached(), 1u);
  const auto updates = rig.updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front()["status"], "downloading");
  EXPECT_GT(updates.front()["received"].get<std::uint64_t>(), 0u);
  // With the gate shut, four segments can have delivered at most 4 * 4096 = 16384 bytes.
  EXPECT_LE(updates.front()["received"].get<std::uint64_t>(), 4u * 4096u);
  EXPECT_TRUE(read_text(final_path()) == content);
}

TEST_F(SegmentsTest, TheProbeDecidesWhetherToSplit) {
  struct Case {
    std::string name;
    testing::Behaviour probe;
    std::uint64_t expected;
    std::vector<std::string> ranges;
  };
  // In each case the probe is sent and then the whole file is asked for without a Range header,
  // which is the empty string in the list.
  const Case cases[] = {
      {"no ranges", testing::ignore_range(), kSize, {"", "bytes=0-0"}},
      // 206 without a Content-Range names no total; without an expected size there is no plan.
      {"no total and no expected size", testing::refuse(206, "x"), 0, {"", "bytes=0-0"}},
      // Ranges are not trusted to a host that does not say which one it served.
      {"no range named", testing::unlabelled(testing::Behaviour{}), kSize, {"", "bytes=0-0"}},
      // Nor to one that answers with another range than the one asked for.
      {"another range", testing::answer_range({5, 5}), kSize, {"", "bytes=0-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A complete final file is accepted without any request, so it has to go before the next case.
    fs::remove(final_path());
    rig.host.clear_records();
    rig.host.clear_rules();
    rig.host.add_rule(testing::probe_request(), c.probe, 1);
    const TransferOutcome outcome = transfer_file(rig.transfer("/big", c.expected));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
    EXPECT_EQ(read_text(final_path()), content);
    EXPECT_EQ(sorted_ranges(), c.ranges);
  }
}

TEST_F(SegmentsTest, SmallFilesAndOneSegmentUseTheSingleStream) {
  ::setenv("TOLV_SEGMENT_MIN_MB", "2", 1);
  ASSERT_TRUE(std::holds_alternative<TransferDone>(transfer_file(rig.transfer("/big", kSize))));
  // Below the minimum size not even the probe is sent.
  EXPECT_EQ(rig.host.ranges("/big"), std::vector<std::string>{""});
  fs::remove(final_path());
  ::setenv("TOLV_SEGMENT_MIN_MB", "0", 1);
  ::setenv("TOLV_SEGMENTS", "1", 1);
  rig.host.clear_records();
  ASSERT_TRUE(std::holds_alternative<TransferDone>(transfer_file(rig.transfer("/big", kSize))));
  EXPECT_EQ(rig.host.ranges("/big"), std::vector<std::string>{""});
}

TEST_F(SegmentsTest, CancelStopsEverySegmentAndKeepsTheirFiles) {
  rig.host.add_rule(testing::without_range(), testing::drip(1, 1ms));  // never used: all ranged
  // At 16 KiB every 100 ms this quarter needs about 1.6 seconds, which leaves time to cancel while
  // it is still being written.
  rig.host.add_rule(testing::range_from(262145), testing::drip(16 << 10, 100ms), 1);
  auto running =
      std::async(std::launch::async, [&] { return transfer_file(rig.transfer("/big", kSize)); });
  // Five requests are the probe and the four segments, so the cancel comes after all of them were
  // sent.
  ASSERT_TRUE(rig.host.wait_for_requests(5, 60s));
  // The slow segment has begun writing, so the cancel stops a transfer under way.
  const fs::path slow_segment = rig.temp / "save/file.bin.part.seg1";
  ASSERT_TRUE(testing::eventually([&] { return testing::bytes_in(slow_segment) > 0; }, 60s))
      << "nothing written";
  rig.cancel->store(true);
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(failure_text(running.get()), "(cancelled)");
  const std::string seg1 = read_text(slow_segment);
  // How much arrived depends on timing, so the file is compared with a slice of its own length,
  // starting where segment 1 starts.
  EXPECT_EQ(seg1, content.substr(262145, seg1.size()));
  EXPECT_LT(seg1.size(), 262145u);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST(MergeSegments, JoinsInOrderAndKeepsTheMergedPrefixOnFailure) {
  testing::TempDir temp;
  const fs::path partial = temp / "f.part";
  const std::string content = testing::make_content(4000, 3);
  // 4000 bytes in 4 segments are 1000 each, so segment 2 begins at offset 2000.
  const auto ranges = plan_segments(content.size(), 4);
  const auto place = FilePlace::open(temp.path(), temp.path(), temp / "f", partial);
  ASSERT_TRUE(place) << place.error();
  // A merge removes the segment files it has used, so they must be written anew before the second
  // merge.
  const auto lay_out = [&] {
    for (const auto& range : ranges) {
      testing::write_text(segment_path(partial, range.index),
                          content.substr(range.first, range.length()));
    }
  };

  lay_out();
  PartialRecord record{.made_for = {"f", content.size()}};
  // The result holds an error text on failure and is empty on success.
  EXPECT_FALSE(merge_segments(*place, ranges, content.size(), record));
  EXPECT_EQ(read_text(partial), content);
  for (const auto& range : ranges) EXPECT_FALSE(fs::exists(segment_path(partial, range.index)));

  fs::remove(partial);
  lay_out();
  // With segment 2 gone, the merge appends segments 0 and 1 and then fails, leaving 2000 bytes in
  // the partial file.
  fs::remove(segment_path(partial, 2));
  const auto failed = merge_segments(*place, ranges, content.size(), record);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("打开分段失败: ")) << *failed;
  EXPECT_EQ(read_text(partial), content.substr(0, ranges[2].first)) << "exactly the merged prefix";
  // A segment's file goes once its bytes are in the partial file. What remains is the merged
  // prefix and the segments not yet reached.
  EXPECT_FALSE(fs::exists(segment_path(partial, 1)));
  EXPECT_TRUE(fs::exists(segment_path(partial, 3))) << "kept for the next attempt";
}

}  // namespace
}  // namespace tolvdl::download
