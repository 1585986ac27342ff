// The single stream: resume, restarts, refusals, stalls and cancellation against a real server.
#include <gtest/gtest.h>

#include <future>

#include "download/transfer_rig.hpp"
#include "support/eventually.hpp"

namespace tolvdl::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::failure_text;
using testing::read_text;
using testing::TransferRig;
using testing::write_text;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never segmented here: these are the single stream's cases.
    ::setenv("TOLV_SEGMENTS", "1", 1);
    rig.host.serve("/f", content);
    fs::create_directories(rig.temp / "save");
  }
  fs::path final_path() const { return rig.temp / "save/file.bin"; }
  fs::path partial_path() const { return rig.temp / "save/file.bin.part"; }
  fs::path record() const { return rig.temp / "save/.file.bin.part.state"; }
  std::vector<std::string> folder_names() const { return testing::names_in(rig.temp / "save"); }

  TransferRig rig;
  const std::string content = testing::make_content(1000);
};

TEST_F(StreamTest, WhatIsOnDiskDecidesWhatIsFetched) {
  struct Case {
    std::string name;
    std::optional<std::size_t> final_size, partial_size;
    bool whole_record;  // the partial file is recorded as a whole answer
    bool server_ignores_range;
    std::vector<std::string> ranges;  // what the host saw
    std::uint64_t first_received;     // of the first progress event
    bool partial_left;
  };
  const Case cases[] = {
      {"complete final file", 1000, std::nullopt, false, false, {}, 1000, false},
      {"complete final beside a leftover partial", 1000, 300, false, false, {}, 1000, true},
      {"partial recorded whole", std::nullopt, 1000, true, false, {}, 1000, false},
      {"partial resumed with 206", std::nullopt, 400, false, false, {"bytes=400-"}, 400, false},
      {"partial restarted on 200", std::nullopt, 400, false, true, {"bytes=400-"}, 0, false},
      {"short final file fetched again", 600, std::nullopt, false, false, {""}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(final_path());
    fs::remove(partial_path());
    rig.host.clear_records();
    rig.host.clear_rules();
    rig.shell.events();
    const std::size_t events_before = rig.updates().size();
    if (c.final_size) write_text(final_path(), content.substr(0, *c.final_size));
    if (c.partial_size) {
      ASSERT_TRUE(testing::leave_partial(rig.temp / "save", "file.bin",
                                         content.substr(0, *c.partial_size), c.whole_record));
    }
    if (c.server_ignores_range) rig.host.add_rule(testing::any_request(), testing::ignore_range());

    const TransferOutcome outcome = transfer_file(rig.transfer("/f", 1000));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
    EXPECT_EQ(read_text(final_path()), content);
    EXPECT_EQ(rig.host.ranges("/f"), c.ranges);
    EXPECT_EQ(fs::exists(partial_path()), c.partial_left);
    EXPECT_EQ(fs::exists(record()), c.partial_left) << "a partial file keeps its record";
    const auto updates = rig.updates();
    ASSERT_GT(updates.size(), events_before);
    EXPECT_EQ(updates[events_before]["received"], c.first_received);
    EXPECT_EQ(updates.back()["status"], "done");
    EXPECT_EQ(updates.back()["received"], 1000);
  }
}

// The grant states 1000 bytes, the host serves 1200 with their length.
TEST_F(StreamTest, APartialFilePastTheStatedSizeIsTakenOnlyWhenItArrivedWhole) {
  const std::string larger = testing::make_content(1200, 5);
  rig.host.serve("/f", larger);
  const std::string size_text = "文件不完整（1200 / 1000 字节），请重新下载";

  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))), size_text);
  rig.host.clear_records();
  const TransferOutcome again = transfer_file(rig.transfer("/f", 1000));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  EXPECT_TRUE(rig.host.served("/f").empty()) << "the whole answer is renamed without a request";
  EXPECT_TRUE(read_text(final_path()) == larger);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"file.bin"});

  // Cut off at 1100: those bytes are resumed, never taken as the file.
  fs::remove(final_path());
  rig.host.clear_records();
  rig.host.add_rule(testing::any_request(), testing::close_early(1100), 1);
  EXPECT_TRUE(failure_text(transfer_file(rig.transfer("/f", 1000))).starts_with("传输中断: "));
  EXPECT_TRUE(read_text(partial_path()) == larger.substr(0, 1100));
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))), size_text);
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_EQ(rig.host.ranges("/f"), (std::vector<std::string>{"", "bytes=1100-"}));
  const TransferOutcome last = transfer_file(rig.transfer("/f", 1000));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(last)) << failure_text(last);
  EXPECT_TRUE(read_text(final_path()) == larger);

  // A partial file of ours longer than the host's file: no range is served from its end, so
  // those bytes go and the next attempt starts afresh instead of failing the same way for good.
  fs::remove(final_path());
  rig.host.clear_records();
  rig.host.serve("/f", testing::make_content(2000, 9));
  rig.host.add_rule(testing::any_request(), testing::close_early(1300), 1);
  ASSERT_TRUE(failure_text(transfer_file(rig.transfer("/f", 1000))).starts_with("传输中断: "));
  rig.host.serve("/f", larger);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "下载失败，服务器返回 416 Range Not Satisfiable");
  EXPECT_EQ(rig.host.ranges("/f"), (std::vector<std::string>{"", "bytes=1300-"}));
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_FALSE(fs::exists(partial_path()));
  rig.host.clear_records();
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))), size_text);
  EXPECT_EQ(rig.host.ranges("/f"), std::vector<std::string>{""});
  const TransferOutcome fresh = transfer_file(rig.transfer("/f", 1000));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(fresh)) << failure_text(fresh);
  EXPECT_TRUE(read_text(final_path()) == larger);
}

TEST_F(StreamTest, NoMoreIsWrittenThanTheAnswerOrTheStatedSizeAllows) {
  // Without a length the body goes on far past the 1000 bytes the grant states.
  rig.host.add_rule(testing::any_request(), testing::endless_body(64 << 20));
  const std::string text = failure_text(transfer_file(rig.transfer("/f", 1000)));
  EXPECT_TRUE(text.starts_with("文件不完整（") && text.ends_with(" / 1000 字节），请重新下载"))
      << text;
  EXPECT_EQ(fs::file_size(partial_path()), 1000u) << "exactly the stated size, nothing past it";
  EXPECT_TRUE(read_text(partial_path()) == content);
  // The cut answer is taken as the file only when the host says its file ends there.
  const TransferOutcome again = transfer_file(rig.transfer("/f", 1000));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  EXPECT_EQ(rig.host.ranges("/f"), (std::vector<std::string>{"", "bytes=1000-"}));
  EXPECT_TRUE(read_text(final_path()) == content);
}

TEST_F(StreamTest, AChunkedResumeTakesItsTotalFromTheRange) {
  const std::string big = testing::make_content(1 << 20, 4);
  rig.host.serve("/big", big);
  ASSERT_TRUE(
      testing::leave_partial(rig.temp / "save", "file.bin", big.substr(0, 300000), false, 0));
  rig.host.add_rule(testing::any_request(), testing::chunked());
  const TransferOutcome outcome = transfer_file(rig.transfer("/big", 0));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
  EXPECT_EQ(rig.host.ranges("/big"), std::vector<std::string>{"bytes=300000-"});
  EXPECT_TRUE(read_text(final_path()) == big);
  EXPECT_EQ(rig.updates().front()["bytes"], 1 << 20);
}

TEST_F(StreamTest, AnEmptyUserAgentIsSentEmpty) {
  FileTransfer transfer = rig.transfer("/f", 1000);
  transfer.user_agent = "";
  ASSERT_TRUE(std::holds_alternative<TransferDone>(transfer_file(transfer)));
  const auto served = rig.host.served("/f");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].has_user_agent);
  EXPECT_EQ(served[0].user_agent, "");
}

TEST_F(StreamTest, AResumeAnsweredWithAnotherRangeWritesNothing) {
  ASSERT_TRUE(testing::leave_partial(rig.temp / "save", "file.bin", content.substr(0, 400)));
  rig.host.add_rule(testing::any_request(), testing::wrong_content_range(-100, 0));
  const TransferOutcome outcome = transfer_file(rig.transfer("/f", 1000));
  EXPECT_EQ(failure_text(outcome), "服务器返回的范围与请求不符（bytes 300-999/1000）");
  EXPECT_EQ(read_text(partial_path()), content.substr(0, 400));
}

TEST_F(StreamTest, FailedAnswersHaveTheirTexts) {
  struct Case {
    testing::Behaviour behaviour;
    std::string text;
  };
  const Case cases[] = {
      {testing::refuse(403, R"({"ok":false,"error_code":123,"x":1})"),
       "下载被拒绝（error_code=123）。若反复出现，请回网页重新发起任务。"},
      {testing::refuse(403, R"({"error_code": 123})"),
       "下载被拒绝（error_code=）。若反复出现，请回网页重新发起任务。"},
      {testing::refuse(403, "<html>no</html>"),
       "下载被拒绝（error_code=?）。若反复出现，请回网页重新发起任务。"},
      {testing::refuse(404, "gone"), "下载失败，服务器返回 404 Not Found"},
      {testing::refuse(599, ""), "下载失败，服务器返回 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    rig.host.clear_rules();
    rig.host.add_rule(testing::any_request(), c.behaviour);
    EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))), c.text);
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

TEST_F(StreamTest, ARefusalBodyIsReadOnlyUpToItsCap) {
  rig.client.limits.refusal_body_cap = 1024;
  // The code sits past the cap: it is never read.
  rig.host.add_rule(testing::any_request(),
                    testing::refuse(403, std::string(4096, ' ') + R"("error_code":7)"));
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "下载被拒绝（error_code=?）。若反复出现，请回网页重新发起任务。");
}

TEST_F(StreamTest, BrokenBodiesKeepWhatArrived) {
  struct Case {
    std::string name;
    testing::Behaviour behaviour;
    std::string text_start;
  };
  const Case cases[] = {
      {"stall", testing::stall_mid_body(300),
       "连接停滞超过 1 秒，已中断。已下载的部分保留，重试会接着下。"},
      {"early close", testing::close_early(300), "传输中断: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial_path());
    rig.host.clear_rules();
    rig.host.add_rule(testing::any_request(), c.behaviour, 1);
    rig.client.limits.stall = testing::kShortStall;
    // The text tells the stall limit from the request limit: no clock needed.
    const std::string text = failure_text(transfer_file(rig.transfer("/f", 1000)));
    EXPECT_TRUE(text.starts_with(c.text_start)) << text;
    EXPECT_EQ(read_text(partial_path()), content.substr(0, 300));

    // The next attempt asks only for the rest and completes the same file.
    rig.client.limits.stall = TransferLimits{}.stall;
    rig.host.clear_records();
    const TransferOutcome again = transfer_file(rig.transfer("/f", 1000));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
    EXPECT_EQ(rig.host.ranges("/f"), std::vector<std::string>{"bytes=300-"});
    EXPECT_EQ(read_text(final_path()), content);
    fs::remove(final_path());
  }
}

TEST_F(StreamTest, UnknownSizesAcceptWhateverArrives) {
  rig.host.add_rule(testing::any_request(), testing::no_content_length());
  const TransferOutcome outcome = transfer_file(rig.transfer("/f", 0));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
  EXPECT_EQ(read_text(final_path()), content);
  for (const auto& update : rig.updates()) {
    if (update["status"] == "downloading") {
      EXPECT_EQ(update["percent"], 0.0) << update;
    }
  }
}

TEST_F(StreamTest, CancelStopsAtTheNextPieceAndTheRetryCompletesTheFile) {
  rig.host.add_rule(testing::any_request(), testing::drip(100, 100ms), 1);
  auto running =
      std::async(std::launch::async, [&] { return transfer_file(rig.transfer("/f", 1000)); });
  ASSERT_TRUE(rig.host.wait_for_requests(1, 60s));
  // The cancel has to meet a transfer that is writing, not one still waiting for its answer.
  ASSERT_TRUE(testing::eventually([&] { return testing::bytes_in(partial_path()) > 0; }, 60s))
      << "nothing written";
  rig.cancel->store(true);
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(failure_text(running.get()), "(cancelled)");
  const std::string kept = read_text(partial_path());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, content.substr(0, kept.size())) << "an exact prefix";

  rig.cancel->store(false);
  rig.host.clear_records();
  const TransferOutcome again = transfer_file(rig.transfer("/f", 1000));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  EXPECT_EQ(rig.host.ranges("/f"),
            std::vector<std::string>{"bytes=" + std::to_string(kept.size()) + "-"});
  EXPECT_EQ(read_text(final_path()), content);
}

TEST_F(StreamTest, NothingIsSentWithABadUserAgentOrToAnotherScheme) {
  FileTransfer bad_agent = rig.transfer("/f", 1000);
  bad_agent.user_agent = "agent\r\nX-Evil: 1";
  EXPECT_TRUE(failure_text(transfer_file(bad_agent)).starts_with("连接下载地址失败: "));
  FileTransfer other_scheme = rig.transfer("/f", 1000);
  other_scheme.url = "file:///etc/hostname";
  EXPECT_TRUE(failure_text(transfer_file(other_scheme)).starts_with("连接下载地址失败: "));
  rig.host.add_rule(testing::any_request(), testing::redirect("file:///etc/hostname"));
  EXPECT_TRUE(
      failure_text(transfer_file(rig.transfer("/f", 1000))).starts_with("连接下载地址失败: "));
  EXPECT_EQ(rig.host.served("/f").size(), 1u) << "only the redirecting request reached the host";
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(StreamTest, TwoTransfersNeverWriteOnePartialFile) {
  rig.host.add_rule(testing::any_request(), testing::drip(100, 100ms), 1);
  auto first =
      std::async(std::launch::async, [&] { return transfer_file(rig.transfer("/f", 1000)); });
  ASSERT_TRUE(rig.host.wait_for_requests(1, 60s));
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "这个文件正由另一个下载任务写入，请等它结束后再试");
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<TransferDone>(first.get()));
  EXPECT_EQ(read_text(final_path()), content);
}

TEST_F(StreamTest, ProgressIsSpacedAndNeverGoesBack) {
  rig.host.add_rule(testing::any_request(), testing::drip(50, 50ms), 1);
  const auto started = std::chrono::steady_clock::now();
  const TransferOutcome outcome = transfer_file(rig.transfer("/f", 1000));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<TransferDone>(outcome)) << failure_text(outcome);
  const auto updates = rig.updates();
  std::uint64_t last = 0;
  std::size_t downloading = 0;
  for (const auto& update : updates) {
    EXPECT_GE(update["received"].get<std::uint64_t>(), last) << update;
    last = update["received"];
    if (update["status"] == "downloading") ++downloading;
  }
  // One event at the start, then at most one per 200 ms.
  EXPECT_LE(downloading, 2 + static_cast<std::size_t>(took / 200ms));
  EXPECT_GE(downloading, 3u) << "a slow file shows progress while it arrives";
  EXPECT_EQ(updates.back(), (nlohmann::json{{"bytes", 1000},
                                            {"id", "t_local"},
                                            {"percent", 100.0},
                                            {"received", 1000},
                                            {"status", "done"}}));
}

// A partial file that holds every byte of the host's file but was never marked whole (the
// answer broke off after its last byte, short of the length it announced): the host's 416 says
// where its file ends.
TEST_F(StreamTest, APartialFileThatIsTheWholeFileIsTakenWhenTheHostSaysSo) {
  rig.host.add_rule(testing::any_request(), {.close_after_bytes = 1000, .extra_bytes = 1}, 1);
  EXPECT_TRUE(failure_text(transfer_file(rig.transfer("/f", 1000))).starts_with("传输中断"));
  ASSERT_EQ(read_text(partial_path()), content);

  rig.host.clear_records();
  const TransferOutcome again = transfer_file(rig.transfer("/f", 1000));
  ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
  EXPECT_EQ(rig.host.ranges("/f"), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(read_text(final_path()), content);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"file.bin"});
}

// A 206 is taken only when it names the range asked for; anything else leaves the partial file
// as it was, and the next attempt against a sound host ends with exactly its bytes.
TEST_F(StreamTest, RangeAnswersThatDoNotSayWhichRangeWriteNothing) {
  struct Case {
    std::string name;
    std::size_t partial;  // bytes of ours on disk before
    std::uint64_t expected;
    testing::Behaviour behaviour;
    std::string text;
  };
  const Case cases[] = {
      {"a resume answered with the whole file and no range", 300, 1000, testing::whole_as_partial(),
       "服务器返回的范围与请求不符（未说明范围）"},
      {"a resume answered with its range unnamed", 300, 1000,
       testing::unlabelled(testing::Behaviour{}), "服务器返回的范围与请求不符（未说明范围）"},
      {"a plain request answered with the second half", 0, 1000, testing::answer_range({500, 999}),
       "服务器返回的范围与请求不符（bytes 500-999/1000）"},
      {"the same without a stated size", 0, 0, testing::answer_range({500, 999}),
       "服务器返回的范围与请求不符（bytes 500-999/1000）"},
      {"a plain request answered 206 without a range", 0, 1000,
       testing::unlabelled(testing::answer_range({0, 999})),
       "服务器返回的范围与请求不符（未说明范围）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : folder_names()) fs::remove(rig.temp / "save" / name);
    rig.host.clear_rules();
    if (c.partial > 0) {
      // Our own partial file, left by a transfer that broke off.
      rig.host.add_rule(testing::any_request(), testing::close_early(c.partial), 1);
      ASSERT_NE(failure_text(transfer_file(rig.transfer("/f", c.expected))), "(done)");
    }
    rig.host.add_rule(testing::any_request(), c.behaviour, 1);
    EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", c.expected))), c.text);
    EXPECT_FALSE(fs::exists(final_path()));
    if (c.partial > 0) {
      EXPECT_EQ(read_text(partial_path()), content.substr(0, c.partial));
    } else {
      EXPECT_FALSE(fs::exists(partial_path()));
    }
    const TransferOutcome sound = transfer_file(rig.transfer("/f", c.expected));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(sound)) << failure_text(sound);
    EXPECT_EQ(read_text(final_path()), content);
  }
}

// The host's file changes between a cut transfer and its resume. The resume asks the host to
// check only a strong validator and checks the answer itself, a 206 as well as a 416 that says
// the host's file ends where the partial file does, so a changed file never continues or passes
// for the old bytes: it comes whole from its first byte within the same attempt.
TEST_F(StreamTest, AResumeContinuesOnlyTheVersionItBegan) {
  const std::string second = testing::make_content(1000, 6);
  const std::string day1 = "Mon, 01 Jun 2026 10:00:00 GMT";
  const std::string day2 = "Tue, 02 Jun 2026 10:00:00 GMT";
  struct Case {
    std::string name;
    testing::FileHost::Validators first, then;
    bool changed;                         // the host's bytes changed with its validators
    std::optional<std::string> if_range;  // what the resume sends
  };
  const Case cases[] = {
      {"strong ETag", {"\"v1\"", ""}, {"\"v2\"", ""}, true, "\"v1\""},
      {"strong ETag, gone from the new file", {"\"v1\"", ""}, {"", ""}, true, "\"v1\""},
      // A client holding an entity tag sends no date; a weak tag is not sent at all.
      {"weak ETag and a date", {"W/\"v1\"", day1}, {"W/\"v2\"", day2}, true, std::nullopt},
      {"weak ETag", {"W/\"v1\"", ""}, {"W/\"v2\"", ""}, true, std::nullopt},
      {"weak ETag, gone from the new file", {"W/\"v1\"", ""}, {"", ""}, true, std::nullopt},
      {"weak ETag, unchanged", {"W/\"v1\"", ""}, {"W/\"v1\"", ""}, false, std::nullopt},
      {"date", {"", day1}, {"", day2}, true, day1},
      {"date, gone from the new file", {"", day1}, {"", ""}, true, day1},
  };
  // Where the first transfer broke off: within the file, or after its last byte but before the
  // end its length announced, so that the partial file holds it all without being marked whole
  // and the resume is answered 416.
  const std::pair<std::size_t, testing::Behaviour> cuts[] = {
      {400, testing::close_early(400)},
      {1000, {.close_after_bytes = 1000, .extra_bytes = 1}},
  };
  for (const auto& [cut, breaking] : cuts) {
    for (const bool host_honours_if_range : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut) +
                     (host_honours_if_range ? "" : ", If-Range ignored"));
        for (const auto& name : folder_names()) fs::remove(rig.temp / "save" / name);
        rig.host.clear_rules();
        rig.host.serve("/f", content, c.first);
        rig.host.add_rule(testing::any_request(), breaking, 1);
        ASSERT_TRUE(failure_text(transfer_file(rig.transfer("/f", 1000))).starts_with("传输中断"));
        ASSERT_EQ(read_text(partial_path()), content.substr(0, cut));

        const std::string& now = c.changed ? second : content;
        rig.host.serve("/f", now, c.then);
        if (!host_honours_if_range) {
          rig.host.add_rule(testing::any_request(), {.ignore_if_range = true}, 1);
        }
        rig.host.clear_records();
        const TransferOutcome resumed = transfer_file(rig.transfer("/f", 1000));
        ASSERT_TRUE(std::holds_alternative<TransferDone>(resumed)) << failure_text(resumed);
        EXPECT_TRUE(read_text(final_path()) == now) << "never a mix of the two versions";
        EXPECT_EQ(folder_names(), std::vector<std::string>{"file.bin"});
        const auto served = rig.host.served("/f");
        ASSERT_FALSE(served.empty());
        EXPECT_EQ(served[0].if_range, c.if_range);
        // A host that checked If-Range sent the new file whole; otherwise the client saw the
        // other version in the answer and asked again from the first byte, without a range.
        const std::string resume = "bytes=" + std::to_string(cut) + "-";
        const bool refetched = c.changed && !(c.if_range && host_honours_if_range);
        const std::vector<std::string> asked =
            refetched ? std::vector<std::string>{resume, ""} : std::vector<std::string>{resume};
        EXPECT_EQ(rig.host.ranges("/f"), asked);
      }
    }
  }
}

// A 416 names the size of the host's file; one larger than the partial file says nothing of
// where the partial file's bytes end, even when no size was stated to check them against.
TEST_F(StreamTest, A416NamingALargerFileIsNotTheFile) {
  ASSERT_TRUE(testing::leave_partial(rig.temp / "save", "file.bin", content.substr(0, 400),
                                     /*whole=*/false, /*stated=*/0));
  rig.host.add_rule(testing::any_request(), {.unsatisfiable_total = 1000}, 1);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 0))),
            "下载失败，服务器返回 416 Range Not Satisfiable");
  EXPECT_EQ(rig.host.ranges("/f"), std::vector<std::string>{"bytes=400-"});
  EXPECT_FALSE(fs::exists(final_path()));
}

// A resume whose answer carries more than the file has room for: a 206 whose length outruns its
// range, or an answer without range or length that goes on past the stated size. Only the file's
// own bytes reach the partial file, and the next attempt completes it from there.
TEST_F(StreamTest, AResumeWritesNoMoreThanItsAnswerAndTheStatedSizeAllow) {
  struct Case {
    std::string name;
    testing::Behaviour behaviour;
  };
  const Case cases[] = {
      {"a 206 longer than its Content-Range", {.extra_bytes = 100}},
      {"an endless chunked 200", {.ignore_range = true, .chunked = true, .endless_bytes = 8 << 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : folder_names()) fs::remove(rig.temp / "save" / name);
    rig.host.clear_rules();
    rig.host.clear_records();
    ASSERT_TRUE(testing::leave_partial(rig.temp / "save", "file.bin", content.substr(0, 400)));
    rig.host.add_rule(testing::any_request(), c.behaviour, 1);
    const std::string text = failure_text(transfer_file(rig.transfer("/f", 1000)));
    EXPECT_TRUE(text.starts_with("文件不完整（") && text.ends_with(" / 1000 字节），请重新下载"))
        << text;
    EXPECT_TRUE(read_text(partial_path()) == content) << "exactly the file, nothing past it";

    const TransferOutcome again = transfer_file(rig.transfer("/f", 1000));
    ASSERT_TRUE(std::holds_alternative<TransferDone>(again)) << failure_text(again);
    EXPECT_EQ(rig.host.ranges("/f"), (std::vector<std::string>{"bytes=400-", "bytes=1000-"}));
    EXPECT_TRUE(read_text(final_path()) == content);
  }
}

// A host that takes the request and never sends a head: the stall limit ends the wait as it ends
// a silent body, on every request of a file, and a cancel reaches the wait too.
TEST_F(StreamTest, AHostThatNeverAnswersIsEndedByTheStallLimitOrACancel) {
  const std::string stream_stall = "连接停滞超过 1 秒，已中断。已下载的部分保留，重试会接着下。";
  struct Road {
    std::string name;
    const char* segments;  // TOLV_SEGMENTS
    testing::RequestMatch silent;
    std::string silent_range;  // the Range header of the request left unanswered
    std::string stall_text;
  };
  const Road roads[] = {
      {"single stream", "1", testing::any_request(), "", stream_stall},
      {"probe", "4", testing::probe_request(), "bytes=0-0", stream_stall},
      {"segment", "4", testing::range_is({500, 749}), "bytes=500-749",
       "分段停滞超过 1 秒，已中断。已下载的分段会保留。"},
  };
  ::setenv("TOLV_SEGMENT_MIN_MB", "0", 1);
  for (const auto& road : roads) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(road.name + (cancel ? ", cancelled" : ""));
      for (const auto& name : folder_names()) fs::remove(rig.temp / "save" / name);
      ::setenv("TOLV_SEGMENTS", road.segments, 1);
      rig.host.clear_rules();
      rig.host.clear_records();
      rig.host.add_rule(road.silent, testing::stall_before_headers());
      rig.cancel->store(false);
      // Without a stall guard only the cancel can end the wait.
      rig.client.limits.stall = cancel ? std::chrono::milliseconds(0) : testing::kShortStall;
      auto running =
          std::async(std::launch::async, [&] { return transfer_file(rig.transfer("/f", 1000)); });
      const auto silent_request_arrived = [&] {
        for (const auto& range : rig.host.ranges("/f")) {
          if (range == road.silent_range) return true;
        }
        return false;
      };
      ASSERT_TRUE(testing::eventually(silent_request_arrived, 60s));
      if (cancel) rig.cancel->store(true);
      if (running.wait_for(30s) != std::future_status::ready) {
        rig.host.stop();  // lets the transfer end, so the test can report instead of hanging
        FAIL() << "the file still waits for a head";
      }
      EXPECT_EQ(failure_text(running.get()), cancel ? "(cancelled)" : road.stall_text);
      EXPECT_FALSE(fs::exists(final_path()));
    }
  }
  ::unsetenv("TOLV_SEGMENT_MIN_MB");
}

TEST_F(StreamTest, ABodyBeforeAnyFinalHeadIsNeverWritten) {
  // curl follows no empty Location: the answer is the final one and fails with its status.
  testing::Behaviour hostile = testing::redirect("");
  hostile.body = std::string(5000, 'x');
  rig.host.add_rule(testing::any_request(), hostile);
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "下载失败，服务器返回 302 Found");
  EXPECT_TRUE(folder_names().empty());
}

}  // namespace
}  // namespace tolvdl::download
