// What the engine may touch beside a file: only the partial, segment and record files it can
// show it made, under names that fit the file system whatever the file's name.
#include <gtest/gtest.h>

#include "download/file_plan.hpp"
#include "download/segments.hpp"
#include "download/transfer_rig.hpp"

namespace tolvdl::download {
namespace {
namespace fs = std::filesystem;
using testing::ByteRange;
using testing::failure_text;
using testing::read_text;
using testing::TransferRig;
using testing::write_text;

constexpr std::size_t kBig = (1 << 20) + 3;

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLV_SEGMENT_MIN_MB", "1", 1);  // kBig is split, 1000 bytes are not
    ::setenv("TOLV_SEGMENTS", "4", 1);
    rig.host.serve("/small", small);
    rig.host.serve("/big", big);
    fs::create_directories(save());
  }
  fs::path save() const { return rig.temp / "save"; }
  std::vector<std::string> names() const { return testing::names_in(save()); }

  TransferRig rig;
  const std::string small = testing::make_content(1000, 1);
  const std::string big = testing::make_content(kBig, 2);
  const std::string theirs = testing::make_content(1300, 3);
};

std::string not_ours(const std::string& name) {
  return "保存目录中已有同名文件“" + name +
         "”，它不是本程序留下的下载缓存，为免覆盖已停止，请移走它后重试";
}

// Files of the user's (or finished files of an earlier job) under the names the engine uses.
TEST_F(OwnFilesTest, FilesItDidNotMakeKeepTheirBytesAndFailTheFile) {
  struct Case {
    std::string name;
    std::string path;  // what the host serves
    std::uint64_t expected;
    std::string file;  // in the way, with `theirs` or part of it
    std::size_t size;
    std::string text;  // empty: the download succeeds beside it
  };
  const Case cases[] = {
      {"shorter than the file", "/small", 1000, "file.bin.part", 400, not_ours("file.bin.part")},
      {"of the stated size", "/small", 1000, "file.bin.part", 1000, not_ours("file.bin.part")},
      {"longer than the host's file", "/small", 1000, "file.bin.part", 1300,
       not_ours("file.bin.part")},
      {"empty", "/small", 1000, "file.bin.part", 0, not_ours("file.bin.part")},
      {"a segment's name", "/big", kBig, "file.bin.part.seg2", 1300,
       not_ours("file.bin.part.seg2")},
      {"a segment's name beside a single stream", "/small", 1000, "file.bin.part.seg0", 1300, ""},
      {"a plan's name beside a single stream", "/small", 1000, ".file.bin.part.plan", 1300, ""},
      {"a plan's name", "/big", kBig, ".file.bin.part.plan", 1300, not_ours(".file.bin.part.plan")},
      {"the record's name", "/small", 1000, ".file.bin.part.state", 1300,
       not_ours(".file.bin.part.state")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : names()) fs::remove(save() / name);
    rig.host.clear_records();
    write_text(save() / c.file, theirs.substr(0, c.size));

    const TransferOutcome outcome = transfer_file(rig.transfer(c.path, c.expected));
    if (c.text.empty()) {
      ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
      EXPECT_TRUE(read_text(save() / "file.bin") == rig.host.content(c.path));
    } else {
      EXPECT_EQ(failure_text(outcome), c.text);
      EXPECT_FALSE(fs::exists(save() / "file.bin"));
    }
    EXPECT_TRUE(read_text(save() / c.file) == theirs.substr(0, c.size));
  }
}

// A file named "report.part" downloaded by one job, then a file "report" by another.
TEST_F(OwnFilesTest, AFinishedFileIsNeverTheNextJobsPartialFile) {
  const TransferOutcome first = transfer_file(rig.transfer("/small", 1000, "report.part"));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(first)) << failure_text(first);
  rig.host.serve("/other", testing::make_content(2000, 4));
  rig.host.clear_records();

  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/other", 2000, "report"))),
            not_ours("report.part"));
  EXPECT_TRUE(rig.host.served("/other").empty());
  EXPECT_TRUE(read_text(save() / "report.part") == small);
  EXPECT_EQ(names(), std::vector<std::string>{"report.part"});
}

// Every name made beside the file fits in 255 bytes, so the records that make resuming safe are
// written for long names too: the ranges that arrived are not fetched again, and a partial file
// that holds a whole answer larger than stated completes.
TEST_F(OwnFilesTest, LongNamesKeepTheirRecords) {
  const auto repeated = [](std::string_view unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
  };
  // Cut to the longest name allowed, of three-byte and of two-byte characters.
  const std::string names_of[] = {clean_file_name(repeated("文", 100)),
                                  clean_file_name(repeated("é", 130))};
  for (const std::string& name : names_of) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), kMaxNameBytes);
    for (const auto& entry : names()) fs::remove(save() / entry);

    rig.host.clear_records();
    rig.host.add_rule(testing::range_is(ByteRange{786435, kBig - 1}), testing::close_early(10), 1);
    EXPECT_TRUE(failure_text(transfer_file(rig.transfer("/big", kBig, name)))
                    .starts_with("分段传输中断: "));
    rig.host.clear_records();
    const TransferOutcome segmented = transfer_file(rig.transfer("/big", kBig, name));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(segmented)) << failure_text(segmented);
    EXPECT_EQ(rig.host.ranges("/big"),
              (std::vector<std::string>{"bytes=0-0", "bytes=786435-1048578"}));
    EXPECT_TRUE(read_text(save() / name) == big);
    fs::remove(save() / name);

    // The host serves 1200 bytes where 1000 are stated.
    rig.host.serve("/larger", testing::make_content(1200, 5));
    EXPECT_EQ(failure_text(transfer_file(rig.transfer("/larger", 1000, name))),
              "文件不完整（1200 / 1000 字节），请重新下载");
    rig.host.clear_records();
    const TransferOutcome larger = transfer_file(rig.transfer("/larger", 1000, name));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(larger)) << failure_text(larger);
    EXPECT_TRUE(rig.host.served("/larger").empty());
    EXPECT_EQ(names(), std::vector<std::string>{name});
  }
}

}  // namespace
}  // namespace tolvdl::download
