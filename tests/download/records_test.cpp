// The records beside a download prove which files are the engine's: a record belongs to one
// partial file of one file, is read only up to a small size, and every name the engine opens
// holds a regular file of its own or fails the file before anything is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "base/text.hpp"
#include "download/record_text.hpp"
#include "download/segments.hpp"
#include "download/transfer_rig.hpp"

namespace tolvdl::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ByteRange;
using testing::failure_text;
using testing::read_text;
using testing::TransferRig;
using testing::write_text;

constexpr std::size_t kBig = (1 << 20) + 3;  // quarters of 262145, 262145, 262145, 262144 bytes
constexpr auto kHang = 20s;                  // only bounds a hang

std::string not_ours(const std::string& name) {
  return base::fill(kNotOurs, {name});
}
std::string link_refused(const std::string& name) {
  return base::fill(kLinkRefused, {name});
}
std::string not_regular(const std::string& name) {
  return base::fill(kNotRegular, {name});
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLV_SEGMENT_MIN_MB", "1", 1);  // kBig is split, 1000 bytes are not
    ::setenv("TOLV_SEGMENTS", "4", 1);
    rig.host.serve("/small", small);
    rig.host.serve("/big", big);
    fs::create_directories(save());
    write_text(outside(), theirs);
  }
  fs::path save() const { return rig.temp / "save"; }
  fs::path outside() const { return rig.temp / "outside.bin"; }
  fs::path at(const std::string& name) const { return save() / name; }
  std::vector<std::string> names() const { return testing::names_in(save()); }
  void empty_folder() const {
    for (const auto& name : names()) fs::remove_all(save() / name);
  }
  // A segmented attempt of /big whose last range breaks off: its plan and segment files stay.
  void leave_segments() {
    rig.host.add_rule(testing::range_is(ByteRange{786435, kBig - 1}), testing::close_early(10), 1);
    ASSERT_TRUE(
        failure_text(transfer_file(rig.transfer("/big", kBig))).starts_with("分段传输中断"));
    ASSERT_TRUE(fs::exists(at(".file.bin.part.plan")));
    rig.host.clear_records();
  }

  TransferRig rig;
  const std::string small = testing::make_content(1000, 1);
  const std::string big = testing::make_content(kBig, 2);
  const std::string theirs = testing::make_content(1400, 3);
};

// The partial file was deleted outside the program and its hidden record stayed; then the user
// saved a file of their own under the name.
TEST_F(RecordsTest, ARecordWhosePartialFileWentVouchesForNoOtherFile) {
  ASSERT_TRUE(testing::leave_partial(save(), "file.bin", small.substr(0, 400)));
  fs::remove(at("file.bin.part"));
  write_text(at("file.bin.part"), theirs.substr(0, 230));

  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/small", 1000))), not_ours("file.bin.part"));
  EXPECT_TRUE(rig.host.served().empty());
  EXPECT_TRUE(read_text(at("file.bin.part")) == theirs.substr(0, 230));
  EXPECT_EQ(names(), std::vector<std::string>{"file.bin.part"}) << "the stale record went";
}

// Records cut short, of the earlier format, or larger than any record prove nothing: the
// partial file beside them is not resumed, truncated or renamed.
TEST_F(RecordsTest, ARecordThatProvesNothingLeavesThePartialFileAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& record)> spoil;
    std::string text;
  };
  const Case cases[] = {
      {"the earlier format's heading only", [](auto& r) { write_text(r, "tolvdl partial\n"); },
       not_ours("file.bin.part")},
      {"empty", [](auto& r) { write_text(r, ""); }, not_ours("file.bin.part")},
      {"cut after its first lines", [](auto& r) { write_text(r, read_text(r).substr(0, 30)); },
       not_ours("file.bin.part")},
      {"a line added", [](auto& r) { write_text(r, read_text(r) + "whole=400\n"); },
       not_ours("file.bin.part")},
      {"grown far past a record's size",
       [](auto& r) { fs::resize_file(r, std::uintmax_t{64} << 20); },
       not_ours(".file.bin.part.state")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_folder();
    rig.host.clear_records();
    ASSERT_TRUE(testing::leave_partial(save(), "file.bin", small.substr(0, 400)));
    c.spoil(at(".file.bin.part.state"));

    EXPECT_EQ(failure_text(transfer_file(rig.transfer("/small", 1000))), c.text);
    EXPECT_TRUE(rig.host.served().empty());
    EXPECT_TRUE(read_text(at("file.bin.part")) == small.substr(0, 400));
  }
}

TEST_F(RecordsTest, APlanLargerThanAnyPlanIsNotOurs) {
  leave_segments();
  const std::string seg0 = read_text(at("file.bin.part.seg0"));
  fs::resize_file(at(".file.bin.part.plan"), std::uintmax_t{64} << 20);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/big", kBig))),
            not_ours(".file.bin.part.plan"));
  EXPECT_TRUE(read_text(at("file.bin.part.seg0")) == seg0);
  EXPECT_FALSE(fs::exists(at("file.bin")));
}

// Links to a file outside the save folder under the names the engine writes: the outside file
// keeps every byte, whatever record or plan of ours is beside the link.
TEST_F(RecordsTest, LinksAreRefusedBeforeAnythingIsTruncated) {
  struct Case {
    std::string name;
    std::string path;  // what is fetched
    bool segments;     // a plan of ours and its segment files lie beside
    bool record;       // a record, cut short, lies beside
    std::string link;
    bool hard;
    std::string text;
  };
  const Case cases[] = {
      {"partial file, hard", "/small", false, true, "file.bin.part", true,
       not_ours("file.bin.part")},
      {"segment, hard", "/big", true, false, "file.bin.part.seg2", true,
       "创建分段文件失败: " + link_refused("file.bin.part.seg2")},
      {"segment, symbolic", "/big", true, false, "file.bin.part.seg2", false,
       "创建分段文件失败: " + link_refused("file.bin.part.seg2")},
      {"record, symbolic", "/small", false, false, ".file.bin.part.state", false,
       link_refused(".file.bin.part.state")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_folder();
    write_text(outside(), theirs);
    rig.host.clear_rules();
    if (c.segments) leave_segments();
    if (c.record) write_text(at(".file.bin.part.state"), "tolvdl partial\n");
    fs::remove(at(c.link));
    if (c.hard) {
      fs::create_hard_link(outside(), at(c.link));
    } else {
      fs::create_symlink(outside(), at(c.link));
    }

    EXPECT_EQ(failure_text(transfer_file(rig.transfer(c.path, c.segments ? kBig : 1000))), c.text);
    EXPECT_TRUE(read_text(outside()) == theirs);
    EXPECT_FALSE(fs::exists(at("file.bin")));
  }
}

// A FIFO under any name the engine opens fails the file at once. Should an open wait for a
// writer or reader anyway, the test plays the other end, so that it fails instead of hanging.
TEST_F(RecordsTest, NamesHoldingNoRegularFileFailWithoutWaiting) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> lay_out;  // what lies beside before the FIFO is made
    std::string fifo;
    std::string text;  // empty: the file is done
  };
  const Case cases[] = {
      {"record", "/small", [] {}, ".file.bin.part.state", not_regular(".file.bin.part.state")},
      {"partial file with its record", "/small",
       [&] { ASSERT_TRUE(testing::leave_partial(save(), "file.bin", small.substr(0, 400))); },
       "file.bin.part", not_regular("file.bin.part")},
      {"plan", "/big", [] {}, ".file.bin.part.plan", not_regular(".file.bin.part.plan")},
      {"segment beside a plan", "/big", [&] { leave_segments(); }, "file.bin.part.seg1",
       "创建分段文件失败: " + not_regular("file.bin.part.seg1")},
      {"plan beside a complete file", "/big", [&] { write_text(at("file.bin"), big); },
       ".file.bin.part.plan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_folder();
    rig.host.clear_rules();
    c.lay_out();
    fs::remove(at(c.fifo));
    ASSERT_EQ(::mkfifo(at(c.fifo).c_str(), 0644), 0);

    auto running = std::async(std::launch::async, [&] {
      return transfer_file(rig.transfer(c.path, c.path == "/big" ? kBig : 1000));
    });
    const bool in_time = running.wait_for(kHang) == std::future_status::ready;
    // Opening and closing the other end wakes a waiting open; the reader then sees the end and
    // the writer a broken pipe.
    while (!in_time && running.wait_for(10ms) != std::future_status::ready) {
      base::unique_fd(::open(at(c.fifo).c_str(), O_RDWR | O_NONBLOCK));
    }
    EXPECT_TRUE(in_time) << "the transfer waited on the FIFO";
    const TransferOutcome outcome = running.get();
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
    } else {
      EXPECT_EQ(failure_text(outcome), c.text);
    }
  }
}

// Temporary names the engine writes records through: a file of the user's there stays.
TEST_F(RecordsTest, AUsersFileUnderATemporaryNameStays) {
  // The plan cannot be written: the file comes by the single stream, without segment files.
  write_text(at(".file.bin.part.plan.tmp"), theirs);
  const TransferOutcome planless = transfer_file(rig.transfer("/big", kBig));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(planless)) << failure_text(planless);
  EXPECT_EQ(rig.host.ranges("/big"), (std::vector<std::string>{"bytes=0-0", ""}));
  EXPECT_TRUE(read_text(at("file.bin")) == big);
  EXPECT_EQ(names(), (std::vector<std::string>{".file.bin.part.plan.tmp", "file.bin"}));
  EXPECT_TRUE(read_text(at(".file.bin.part.plan.tmp")) == theirs);

  // Without its record no partial file is made.
  empty_folder();
  write_text(at(".file.bin.part.tmp"), theirs);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/small", 1000))),
            "打开缓存文件失败: " + not_ours(".file.bin.part.tmp"));
  EXPECT_EQ(names(), std::vector<std::string>{".file.bin.part.tmp"});
  EXPECT_TRUE(read_text(at(".file.bin.part.tmp")) == theirs);
}

// The host serves 800 of the 1000 bytes stated, later 1200.
TEST_F(RecordsTest, AWholeMarkIsRewrittenWhenThePartialFileGrows) {
  rig.host.serve("/f", small.substr(0, 800));
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "文件不完整（800 / 1000 字节），请重新下载");
  const std::string larger = small + theirs.substr(0, 200);
  rig.host.serve("/f", larger);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "文件不完整（1200 / 1000 字节），请重新下载");
  rig.host.clear_records();
  const TransferOutcome third = transfer_file(rig.transfer("/f", 1000));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(third)) << failure_text(third);
  EXPECT_TRUE(rig.host.served().empty()) << "the whole answer on disk is the file";
  EXPECT_TRUE(read_text(at("file.bin")) == larger);
}

// A partial file recorded as a whole answer, then added to by another program.
TEST_F(RecordsTest, APartialFileAddedToSinceItWasWholeIsNotTheFile) {
  ASSERT_TRUE(testing::leave_partial(save(), "file.bin", small, true));
  std::ofstream(at("file.bin.part"), std::ios::app | std::ios::binary) << theirs.substr(0, 200);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/small", 1000))),
            "下载失败，服务器返回 416 Range Not Satisfiable");
  EXPECT_EQ(rig.host.ranges("/small"), std::vector<std::string>{"bytes=1200-"});
  EXPECT_FALSE(fs::exists(at("file.bin")));
}

TEST_F(RecordsTest, SixteenSegmentsKeepTheirPlan) {
  ::setenv("TOLV_SEGMENTS", "16", 1);
  const auto ranges = plan_segments(kBig, 16);
  ASSERT_EQ(ranges.size(), 16u);
  const ByteRange last{ranges.back().first, ranges.back().last};
  rig.host.add_rule(testing::range_is(last), testing::close_early(10), 1);
  EXPECT_TRUE(failure_text(transfer_file(rig.transfer("/big", kBig))).starts_with("分段传输中断"));
  rig.host.clear_records();
  const TransferOutcome again = transfer_file(rig.transfer("/big", kBig));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  EXPECT_EQ(rig.host.ranges("/big"),
            (std::vector<std::string>{"bytes=0-0", "bytes=" + std::to_string(last.first) + "-" +
                                                       std::to_string(last.last)}));
  EXPECT_TRUE(read_text(at("file.bin")) == big);
}

// Values come from the service and the host: none of them can add or end a line.
TEST(RecordText, ValuesComeBackAsWrittenAndNeverMakeALine) {
  constexpr std::array<std::string_view, 2> kKeys = {"file", "whole"};
  const std::vector<std::string> hostile = {"f1\nwhole=1000\nend\n", "%0A%"};
  const std::string text = record_text("head\n", kKeys, hostile);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(record_values(text, "head\n", kKeys), hostile);
  EXPECT_FALSE(record_values(text + "x=1\n", "head\n", kKeys));
  EXPECT_FALSE(record_values(text.substr(0, text.size() - 1), "head\n", kKeys));
}

}  // namespace
}  // namespace tolvdl::download
