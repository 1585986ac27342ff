// What the user reads when a file host answers in rare ways: statuses with uncommon phrases and a
// head too long to be read, on the single stream and on segments.
#include <gtest/gtest.h>

#include "download/transfer_rig.hpp"

namespace tolvdl::download {
namespace {
using testing::failure_text;
using testing::TransferRig;

class AnswerTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLV_SEGMENT_MIN_MB", "0", 1);
    rig.host.serve("/f", testing::make_content(1000));
  }
  void TearDown() override { ::unsetenv("TOLV_SEGMENT_MIN_MB"); }

  TransferRig rig;
};

TEST_F(AnswerTextsTest, RareStatusesAreNamedWithTheirPhrases) {
  ::setenv("TOLV_SEGMENTS", "1", 1);
  rig.host.add_rule(testing::any_request(), testing::refuse(305, ""));
  EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
            "下载失败，服务器返回 305 Use Proxy");

  // A segment must come back as 206; these statuses are successes of other kinds.
  ::setenv("TOLV_SEGMENTS", "4", 1);
  const testing::RequestMatch segment = [](const testing::HostRequest& request) {
    return request.range && request.range->last != 0;
  };
  const std::pair<int, std::string> cases[] = {
      {207, "207 Multi-Status"}, {208, "208 Already Reported"}, {226, "226 IM Used"}};
  for (const auto& [status, phrase] : cases) {
    SCOPED_TRACE(status);
    rig.host.clear_rules();
    rig.host.add_rule(segment, testing::refuse(status, ""));
    EXPECT_EQ(failure_text(transfer_file(rig.transfer("/f", 1000))),
              "分段请求返回 " + phrase + "，服务端未按 Range 响应");
  }
}

TEST_F(AnswerTextsTest, AHeadLineTooLongToReadIsSaidSo) {
  testing::LoopbackServer host([](const testing::RecordedRequest&) {
    testing::ScriptedResponse answer = testing::text_response(200, "ok");
    answer.headers.push_back({"X-Padding", std::string(200 << 10, 'a')});
    return answer;
  });
  // The single stream, and the probe that starts a segmented transfer.
  for (const char* segments : {"1", "4"}) {
    SCOPED_TRACE(segments);
    ::setenv("TOLV_SEGMENTS", segments, 1);
    auto transfer = rig.transfer("/f", 1000);
    transfer.url = host.base_url() + "/f";
    EXPECT_EQ(failure_text(transfer_file(transfer)), "连接下载地址失败: 服务器返回的响应头过长");
  }
}

}  // namespace
}  // namespace tolvdl::download
