/*
 * Runs the argument decoders of the page commands over the same inputs and compares either the
 * value or the exact rejection text. A decoder takes the command name with its JSON arguments and
 * a key, and returns a value or an error. The decoders return different types, so outcome() turns
 * each result into one comparable form, and a table row can hold what all five make of one input.
 * The later tests cover how keys are matched, arguments that are no object, and the names used in
 * messages.
 */
#include "commands/arguments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvdl::commands {
namespace {

using nlohmann::json;

// A decoder's outcome as JSON: the value (null for an optional boolean not given), or the
// rejection.
struct Outcome {
  bool ok;
  json value;
  // Compares the flag as well, so a rejection is never equal to a decoded string with the same
  // text. JSON numbers compare by value, so ok(0) matches an unsigned 0.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by the namespace of Outcome, so it has to stay beside the type; a failure
// then prints readable JSON.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.ok ? "value " : "rejection ") << outcome.value.dump();
}

Outcome ok(json value) {
  return {true, std::move(value)};
}
// The command and key are fixed, so rows and tests that use this must call with cmd and k.
Outcome missing() {
  return {false, "命令 cmd 缺少参数 k"};
}
// The key can be overridden because a bad list element is reported under its own index: ["a",1]
// blames k[1] and expects a string there, not a list.
Outcome wrong(std::string_view expected, std::string_view found, std::string_view key = "k") {
  return {false, "命令 cmd 的参数 " + std::string(key) + " 类型不符：应为" + std::string(expected) +
                     "，实际为" + std::string(found)};
}

template <typename T>
Outcome outcome(const Decoded<T>& decoded) {
  if (!decoded) return {false, decoded.error()};
  if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // The first star opens the decoded result, the second the optional inside it. A boolean that
    // was not given becomes null, which the table writes as ok(nullptr).
    return ok(decoded->has_value() ? json(**decoded) : json(nullptr));
  } else {
    return ok(json(*decoded));
  }
}

// The wanted type as the messages word it. The type found has finer names, spelled out in the
// rows: integer, negative integer, float and out-of-range integer are told apart.
constexpr std::string_view kText = "字符串";
constexpr std::string_view kList = "字符串数组";
constexpr std::string_view kBool = "布尔值";
constexpr std::string_view kOptional = "布尔值或 null";
constexpr std::string_view kU64 = "0 到 18446744073709551615 之间的整数";

TEST(Arguments, DecodeEachTypeByTheTable) {
  struct Case {
    std::string args;  // parsed by the reader, so numbers get the reader's own types
    // The order of the columns is the order of the five checks in the loop below.
    Outcome text, list, boolean, optional, u64;
  };
  const json list_ok = json::array({"a", ""});
  // Only the optional boolean accepts null or a missing key. Whole numbers written as 2.0 or 1e3
  // are still floats and are refused. 18446744073709551616 is one above the limit and the reader
  // can hold it only as a float, yet the message must call it an integer out of range.
  // 9223372036854775808 is one above the signed limit and must still decode.
  const Case cases[] = {
      {R"({})", missing(), missing(), missing(), ok(nullptr), missing()},
      {R"({"k":null})", wrong(kText, "null"), wrong(kList, "null"), wrong(kBool, "null"),
       ok(nullptr), wrong(kU64, "null")},
      {R"({"k":" a b "})", ok(" a b "), wrong(kList, "字符串"), wrong(kBool, "字符串"),
       wrong(kOptional, "字符串"), wrong(kU64, "字符串")},
      {R"({"k":""})", ok(""), wrong(kList, "字符串"), wrong(kBool, "字符串"),
       wrong(kOptional, "字符串"), wrong(kU64, "字符串")},
      {R"({"k":"true"})", ok("true"), wrong(kList, "字符串"), wrong(kBool, "字符串"),
       wrong(kOptional, "字符串"), wrong(kU64, "字符串")},
      {R"({"k":true})", wrong(kText, "布尔值"), wrong(kList, "布尔值"), ok(true), ok(true),
       wrong(kU64, "布尔值")},
      {R"({"k":false})", wrong(kText, "布尔值"), wrong(kList, "布尔值"), ok(false), ok(false),
       wrong(kU64, "布尔值")},
      {R"({"k":0})", wrong(kText, "整数"), wrong(kList, "整数"), wrong(kBool, "整数"),
       wrong(kOptional, "整数"), ok(0)},
      {R"({"k":5})", wrong(kText, "整数"), wrong(kList, "整数"), wrong(kBool, "整数"),
       wrong(kOptional, "整数"), ok(5)},
      {R"({"k":-1})", wrong(kText, "负整数"), wrong(kList, "负整数"), wrong(kBool, "负整数"),
       wrong(kOptional, "负整数"), wrong(kU64, "负整数")},
      {R"({"k":1.5})", wrong(kText, "浮点数"), wrong(kList, "浮点数"), wrong(kBool, "浮点数"),
       wrong(kOptional, "浮点数"), wrong(kU64, "浮点数")},
      {R"({"k":2.0})", wrong(kText, "浮点数"), wrong(kList, "浮点数"), wrong(kBool, "浮点数"),
       wrong(kOptional, "浮点数"), wrong(kU64, "浮点数")},
      {R"({"k":1e3})", wrong(kText, "浮点数"), wrong(kList, "浮点数"), wrong(kBool, "浮点数"),
       wrong(kOptional, "浮点数"), wrong(kU64, "浮点数")},
      {R"({"k":-0.5})", wrong(kText, "浮点数"), wrong(kList, "浮点数"), wrong(kBool, "浮点数"),
       wrong(kOptional, "浮点数"), wrong(kU64, "浮点数")},
      {R"({"k":18446744073709551616})", wrong(kText, "超出范围的整数"),
       wrong(kList, "超出范围的整数"), wrong(kBool, "超出范围的整数"),
       wrong(kOptional, "超出范围的整数"), wrong(kU64, "超出范围的整数")},
      {R"({"k":-18446744073709551616})", wrong(kText, "超出范围的整数"),
       wrong(kList, "超出范围的整数"), wrong(kBool, "超出范围的整数"),
       wrong(kOptional, "超出范围的整数"), wrong(kU64, "超出范围的整数")},
      {R"({"k":18446744073709551615})", wrong(kText, "整数"), wrong(kList, "整数"),
       wrong(kBool, "整数"), wrong(kOptional, "整数"), ok(18446744073709551615ull)},
      {R"({"k":9223372036854775808})", wrong(kText, "整数"), wrong(kList, "整数"),
       wrong(kBool, "整数"), wrong(kOptional, "整数"), ok(9223372036854775808ull)},
      {R"({"k":["a",""]})", wrong(kText, "数组"), ok(list_ok), wrong(kBool, "数组"),
       wrong(kOptional, "数组"), wrong(kU64, "数组")},
      {R"({"k":[]})", wrong(kText, "数组"), ok(json::array()), wrong(kBool, "数组"),
       wrong(kOptional, "数组"), wrong(kU64, "数组")},
      {R"({"k":["a",1]})", wrong(kText, "数组"), wrong(kText, "整数", "k[1]"), wrong(kBool, "数组"),
       wrong(kOptional, "数组"), wrong(kU64, "数组")},
      {R"({"k":[null]})", wrong(kText, "数组"), wrong(kText, "null", "k[0]"), wrong(kBool, "数组"),
       wrong(kOptional, "数组"), wrong(kU64, "数组")},
      {R"({"k":{"k":"x"}})", wrong(kText, "对象"), wrong(kList, "对象"), wrong(kBool, "对象"),
       wrong(kOptional, "对象"), wrong(kU64, "对象")},
  };
  for (const auto& c : cases) {
    const json values = json::parse(c.args);
    const PageArgs args{"cmd", values};
    EXPECT_EQ(outcome(text_arg(args, "k")), c.text) << c.args;
    EXPECT_EQ(outcome(text_list_arg(args, "k")), c.list) << c.args;
    EXPECT_EQ(outcome(bool_arg(args, "k")), c.boolean) << c.args;
    EXPECT_EQ(outcome(optional_bool_arg(args, "k")), c.optional) << c.args;
    EXPECT_EQ(outcome(u64_arg(args, "k")), c.u64) << c.args;
  }
}

TEST(Arguments, KeysAreLookedUpOnlyAsWritten) {
  // Three near misses of taskId, by underscore, capital and lower case; none may stand in for it.
  const json snake = {{"task_id", "t1"}, {"TaskId", "t2"}, {"taskid", "t3"}};
  EXPECT_EQ(text_arg({"download_task", snake}, "taskId"),
            std::unexpected(json("命令 download_task 缺少参数 taskId")));

  // The right key is found beside a near miss, and a key that nobody asks for does no harm.
  const json camel = {{"task_id", "t1"}, {"taskId", "t2"}, {"unused", 7}};
  EXPECT_EQ(outcome(text_arg({"download_task", camel}, "taskId")), ok("t2"));

  const json allow = {{"allow_stack", true}};
  // For an optional argument a misspelt key is simply absent, so it gives null and no rejection.
  EXPECT_EQ(outcome(optional_bool_arg({"create_task", allow}, "allowStack")), ok(nullptr));
}

TEST(Arguments, AValueThatIsNoObjectHoldsNoKeys) {
  // Some of these contain the text k, or an object with that key one level down; neither counts as
  // having the key. The outcome is that of an empty object.
  for (const char* text : {"null", R"(["k"])", R"("k")", "5", "true", R"([{"k":"x"}])"}) {
    const json values = json::parse(text);
    EXPECT_EQ(outcome(text_arg({"cmd", values}, "k")), missing()) << text;
    EXPECT_EQ(outcome(u64_arg({"cmd", values}, "k")), missing()) << text;
    EXPECT_EQ(outcome(optional_bool_arg({"cmd", values}, "k")), ok(nullptr)) << text;
  }
}

TEST(Arguments, RejectionsNameTheCommandAndTheKey) {
  // The table uses cmd and k throughout; other names here show that the message takes both from
  // the call.
  const json empty = json::object();
  EXPECT_EQ(text_arg({"parse_share", empty}, "password").error(),
            "命令 parse_share 缺少参数 password");
  const json stack = {{"allowStack", "yes"}};
  EXPECT_EQ(optional_bool_arg({"create_task", stack}, "allowStack").error(),
            "命令 create_task 的参数 allowStack 类型不符：应为布尔值或 null，实际为字符串");
  const json allow = {{"allow", "yes"}};
  // The plain boolean does not offer null in its message, unlike the optional one above.
  EXPECT_EQ(bool_arg({"deeplink_decision", allow}, "allow").error(),
            "命令 deeplink_decision 的参数 allow 类型不符：应为布尔值，实际为字符串");
}

}  // namespace
}  // namespace tolvdl::commands
