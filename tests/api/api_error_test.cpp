/*
 * Checks how a failed HTTP answer becomes an ApiError and how that error becomes the JSON handed
 * to the page. Status and body go through failed_answer_error, which looks for an error object,
 * then for an HTML page or an empty body, and otherwise uses the text itself. The remaining tests
 * fix the serialized form and the texts of errors that have no HTTP status and carry 0 instead.
 */
#include "api/api_error.hpp"

#include <gtest/gtest.h>

#include "commands/command.hpp"

namespace tolvdl::api {
namespace {

// The count is in units and not in bytes: a Chinese character is three bytes in UTF-8, so 160 of
// them make 480 bytes.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(FailedAnswerError, MapsStatusAndBody) {
  const std::string page404 = "服务器返回了异常页面（HTTP 404），请稍后重试；若持续出现请联系站长";
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    ApiError expected;
  };
  // Code and message fall back separately: a numeric code becomes HTTP_ERROR while its string
  // message is kept, and a missing message is replaced by the body while its string code is kept.
  // Leading blanks, U+3000 included, are skipped only to recognize HTML. They remain in a plain
  // text, and a body of three spaces does not count as empty.
  const Case cases[] = {
      {"service envelope",
       403,
       R"({"error":{"code":"DEVICE_REVOKED","message":"设备已解绑"}})",
       {"DEVICE_REVOKED", "设备已解绑", 403}},
      {"code without message: body text",
       500,
       R"({"error":{"code":"BOOM"}})",
       {"BOOM", R"({"error":{"code":"BOOM"}})", 500}},
      {"numeric code: HTTP_ERROR",
       400,
       R"({"error":{"code":7,"message":"坏请求"}})",
       {"HTTP_ERROR", "坏请求", 400}},
      {"message not a string",
       400,
       R"({"error":{"message":{"x":1}}})",
       {"HTTP_ERROR", R"({"error":{"message":{"x":1}}})", 400}},
      {"error is no object",
       409,
       R"({"error":"busy"})",
       {"HTTP_ERROR", R"({"error":"busy"})", 409}},
      {"array body", 422, R"([1,2])", {"HTTP_ERROR", "[1,2]", 422}},
      {"html page", 404, "<!DOCTYPE html><p>nope</p>", {"HTTP_ERROR", page404, 404}},
      {"html after blank lines and U+3000",
       404,
       "\r\n\n\xE3\x80\x80  <html>",
       {"HTTP_ERROR", page404, 404}},
      {"empty body", 401, "", {"HTTP_ERROR", "请求失败", 401}},
      {"spaces only are not empty", 502, "   ", {"HTTP_ERROR", "   ", 502}},
      {"plain text keeps its leading space", 503, "  维护中", {"HTTP_ERROR", "  维护中", 503}},
      {"replacement characters pass through",
       500,
       "bad \xEF\xBF\xBD byte",
       {"HTTP_ERROR", "bad \xEF\xBF\xBD byte", 500}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failed_answer_error(c.status, c.body), c.expected) << c.name;
}

TEST(FailedAnswerError, CutsLongTextsAtCodePoints) {
  const std::string chinese = repeat("错", 300);
  // The limit is 160 code points, whatever their width in bytes. In the mixed text below, the
  // one-byte "a" uses up one of them and leaves room for 159 characters.
  EXPECT_EQ(failed_answer_error(500, chinese).message, repeat("错", 160));
  const std::string mixed = "a" + repeat("错", 200);
  EXPECT_EQ(failed_answer_error(500, mixed).message, "a" + repeat("错", 159));
  EXPECT_EQ(failed_answer_error(500, repeat("x", 160)).message, repeat("x", 160));
}

TEST(ApiErrorJson, IsTheObjectThePageSees) {
  // The comparison is with the dumped text, which is stable because nlohmann::json sorts the keys
  // of an object.
  EXPECT_EQ(api_error_json({"HTTP_ERROR", "请求失败", 401}).dump(),
            R"({"code":"HTTP_ERROR","message":"请求失败","status":401})");
  // A success passes through unchanged; only the error side is converted to JSON.
  EXPECT_EQ(commands::command_result(nlohmann::json{{"a", 1}}), nlohmann::json({{"a", 1}}));
  const auto rejected = commands::command_result(std::unexpected(connection_error()));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().dump(),
            R"({"code":"NETWORK_ERROR","message":"无法连接服务器，请检查网络","status":0})");
}

TEST(ApiErrorConstructors, CarryTheFixedTexts) {
  EXPECT_EQ(network_timeout_error(),
            (ApiError{"NETWORK_TIMEOUT", "连接服务器超时，请检查网络后重试", 0}));
  EXPECT_EQ(network_error("x"), (ApiError{"NETWORK_ERROR", "x", 0}));
  EXPECT_EQ(payload_format_error("missing field `user`"),
            (ApiError{"NETWORK_ERROR", "响应格式异常: missing field `user`", 0}));
}

}  // namespace
}  // namespace tolvdl::api
