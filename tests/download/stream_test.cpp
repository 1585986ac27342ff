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
    const auto started = std::chrono::steady_clock::now();
    const std::string text = failure_text(transfer_file(rig.transfer("/f", 1000)));
    EXPECT_TRUE(text.starts_with(c.text_start)) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(read_text(partial_path()), content.substr(0, 300));

    // The next attempt asks only for the rest and completes the same file.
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
  ASSERT_TRUE(rig.host.wait_for_requests(1, 5s));
  // The cancel has to meet a transfer that is writing, not one still waiting for its answer.
  ASSERT_TRUE(testing::eventually([&] { return testing::bytes_in(partial_path()) > 0; }, 5s))
      << "nothing written";
  rig.cancel->store(true);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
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

TEST_F(StreamTest, CancelWorksWhileNoHeadHasArrived) {
  rig.host.add_rule(testing::any_request(), testing::stall_before_headers());
  auto running =
      std::async(std::launch::async, [&] { return transfer_file(rig.transfer("/f", 1000)); });
  ASSERT_TRUE(rig.host.wait_for_requests(1, 5s));
  rig.cancel->store(true);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "a cancelled file never hangs";
  EXPECT_EQ(failure_text(running.get()), "(cancelled)");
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
  ASSERT_TRUE(rig.host.wait_for_requests(1, 5s));
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "这个文件正由另一个下载任务写入，请等它结束后再试");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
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
// answer broke off after its last byte): the host's 416 says where its file ends.
TEST_F(StreamTest, APartialFileThatIsTheWholeFileIsTakenWhenTheHostSaysSo) {
  testing::Behaviour silent_after_all = testing::stall_mid_body(content.size());
  silent_after_all.omit_content_length = true;
  rig.host.add_rule(testing::any_request(), silent_after_all, 1);
  EXPECT_TRUE(failure_text(transfer_file(rig.transfer("/f", 1000))).starts_with("连接停滞超过"));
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

// The host's file changes between a cut transfer and its resume.
TEST_F(StreamTest, AResumeContinuesOnlyTheVersionItBegan) {
  const std::string second = testing::make_content(1000, 6);
  struct Case {
    std::string name;
    testing::FileHost::Validators first, then;
    std::optional<std::string> if_range;  // what the resume sends
  };
  const Case cases[] = {
      {"strong ETag", {"\"v1\"", ""}, {"\"v2\"", ""}, "\"v1\""},
      {"weak ETag and a date",
       {"W/\"v1\"", "Mon, 01 Jun 2026 10:00:00 GMT"},
       {"W/\"v2\"", "Tue, 02 Jun 2026 10:00:00 GMT"},
       "Mon, 01 Jun 2026 10:00:00 GMT"},
  };
  for (const bool host_honours_if_range : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (host_honours_if_range ? "" : ", If-Range ignored"));
      for (const auto& name : folder_names()) fs::remove(rig.temp / "save" / name);
      rig.host.clear_rules();
      rig.host.serve("/f", content, c.first);
      rig.host.add_rule(testing::any_request(), testing::close_early(400), 1);
      ASSERT_TRUE(failure_text(transfer_file(rig.transfer("/f", 1000))).starts_with("传输中断"));

      rig.host.serve("/f", second, c.then);
      if (!host_honours_if_range) {
        rig.host.add_rule(testing::any_request(), {.ignore_if_range = true}, 1);
      }
      rig.host.clear_records();
      const TransferOutcome resumed = transfer_file(rig.transfer("/f", 1000));
      const auto served = rig.host.served("/f");
      ASSERT_EQ(served.size(), 1u);
      EXPECT_EQ(served[0].range_header, "bytes=400-");
      EXPECT_EQ(served[0].if_range, c.if_range);
      if (host_honours_if_range) {
        // The changed file came whole and replaced the old bytes.
        ASSERT_TRUE(std::holds_alternative<TransferDone>(resumed)) << failure_text(resumed);
      } else {
        EXPECT_EQ(failure_text(resumed), "服务器上的文件已更换，已删除之前下载的部分，请重试");
        EXPECT_FALSE(fs::exists(partial_path()));
        const TransferOutcome fresh = transfer_file(rig.transfer("/f", 1000));
        ASSERT_TRUE(std::holds_alternative<TransferDone>(fresh)) << failure_text(fresh);
      }
      EXPECT_TRUE(read_text(final_path()) == second) << "never a mix of the two versions";
    }
  }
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
