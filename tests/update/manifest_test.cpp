/*
 * Checks an update manifest's way from response body to verdict: first the decoders alone on
 * literal bodies, then the fetch against a local host that gives scripted answers. The decoding
 * tests vary one valid data object and look for a part of the fault text. The fetching tests share
 * a fixture with a key pair and a host, and flatten the outcome to one line of text, so that one
 * table can hold success, no newer version and failure. An answer must be set on the host before
 * the fetch that is to receive it.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "android_update/android_update.hpp"
#include "update_fixture.hpp"

namespace tolvdl::update {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tolvdl::testing::KeyPair;
using tolvdl::testing::UpdateHost;

// Holds just the five required members, so a test can add one member or repeat one and know that
// nothing else in the body is at fault.
constexpr std::string_view kValid =
    R"({"version":"2.1.0","bytes":10,"sha256":"ab","signature":"c2ln","url":"/p"})";

// A manifest body with `members` spliced into the data object after the valid members.
std::string with_members(std::string_view members) {
  // `members` must start with a comma, as it goes in just before the closing brace: `,"bytes":10`
  // turns `..."url":"/p"}` into `..."url":"/p","bytes":10}`, a repeated member.
  std::string body(kValid);
  body.insert(body.size() - 1, members);
  return R"({"data":)" + body + "}";
}

// Unknown members are passed over, both beside `data` and inside it, while the two optional
// members stay empty when absent.
TEST(ManifestDecoding, ReadsTheMembersAndTheirDefaults) {
  auto plain = decode_update_manifest(R"({"data":)" + std::string(kValid) + R"(,"extra":[1]})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->version, "2.1.0");
  EXPECT_EQ(plain->bytes, 10u);
  EXPECT_EQ(plain->sha256, "ab");
  EXPECT_EQ(plain->signature, "c2ln");
  EXPECT_EQ(plain->url, "/p");
  EXPECT_EQ(plain->notes, std::nullopt);
  EXPECT_EQ(plain->current_version, std::nullopt);

  // The repeated `x` sits inside an unknown member, so it is no fault: duplicates count only for
  // members the decoder knows. A null `currentVersion` is accepted like a missing one.
  auto full = decode_update_manifest(
      with_members(R"(,"notes":"n","currentVersion":null,"other":{"x":1,"x":2})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->notes, "n");
  // The largest unsigned 64-bit value must come through exactly, which a detour through a double
  // would not allow. White space around the whole body is allowed too.
  auto big = decode_update_manifest(R"( {"data":{"version":"3","bytes":18446744073709551615,)"
                                    R"("sha256":"","signature":"","url":""}} )"
                                    "\n\t");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->bytes, 18446744073709551615ull);
}

// Each body has to be refused with a text that contains the given part. Broken syntax wins over a
// missing member: `{"data":{}} x` lacks all five members, yet the trailing `x` makes it a
// parse_error.
TEST(ManifestDecoding, RefusesEveryFormatFault) {
  struct Case {
    std::string body;
    std::string_view fault;  // a part of the reader's description
  };
  // The `bytes` cases surround the valid range: -1 lies below it, 18446744073709551616 is one past
  // the largest value, and 1.5, "1" and null are no whole numbers at all. The nested arrays go far
  // past 512 levels, at the top, as `data` and inside an unknown member, so the depth limit must
  // hold even where the value would be ignored.
  const Case cases[] = {
      {"", "parse_error"},
      {"   ", "parse_error"},
      {"null", "expected struct Envelope"},
      {"[]", "expected struct Envelope"},
      {R"({})", "missing field `data`"},
      {R"({"data":null})", "invalid type: null"},
      {R"({"data":"x"})", "invalid type: string"},
      {R"({"data":[]})", "invalid type: sequence"},
      {R"({"data":{"version":"2.1.0"}} {"data":1})", "parse_error"},
      {R"({"data":{}} x)", "parse_error"},
      {R"({"data":{"version":"2.1.0"})", "parse_error"},
      {R"({"data":)" + std::string(kValid) + R"(,"data":)" + std::string(kValid) + "}",
       "duplicate field `data`"},
      {with_members(R"(,"version":"2.1.1")"), "duplicate field `version`"},
      {with_members(R"(,"bytes":10)"), "duplicate field `bytes`"},
      {with_members(R"(,"notes":"a","notes":"b")"), "duplicate field `notes`"},
      {R"({"data":{"bytes":1,"sha256":"","signature":"","url":""}})", "missing field `version`"},
      {R"({"data":{"version":"3","sha256":"","signature":"","url":""}})", "missing field `bytes`"},
      {R"({"data":{"version":"3","bytes":1,"signature":"","url":""}})", "missing field `sha256`"},
      {R"({"data":{"version":"3","bytes":1,"sha256":"","url":""}})", "missing field `signature`"},
      {R"({"data":{"version":"3","bytes":1,"sha256":"","signature":""}})", "missing field `url`"},
      {R"({"data":{"version":3,"bytes":1,"sha256":"","signature":"","url":""}})",
       "invalid type: integer `3`, expected a string for field `version`"},
      {R"({"data":{"version":null,"bytes":1,"sha256":"","signature":"","url":""}})",
       "invalid type: null"},
      {R"({"data":{"version":"3","bytes":-1,"sha256":"","signature":"","url":""}})",
       "expected u64 for field `bytes`"},
      {R"({"data":{"version":"3","bytes":1.5,"sha256":"","signature":"","url":""}})",
       "expected u64 for field `bytes`"},
      {R"({"data":{"version":"3","bytes":18446744073709551616,"sha256":"","signature":"","url":""}})",
       "expected u64 for field `bytes`"},
      {R"({"data":{"version":"3","bytes":"1","sha256":"","signature":"","url":""}})",
       "expected u64 for field `bytes`"},
      {R"({"data":{"version":"3","bytes":null,"sha256":"","signature":"","url":""}})",
       "expected u64 for field `bytes`"},
      {with_members(R"(,"notes":5)"), "for field `notes`"},
      {R"({"data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "nesting deeper than 512 levels"},
      {std::string(3'000'000, '[') + std::string(3'000'000, ']'), "nesting deeper than 512 levels"},
      {with_members(R"(,"extra":)" + std::string(100'000, '[') + std::string(100'000, ']')),
       "nesting deeper than 512 levels"},
      {with_members(R"(,"currentVersion":true)"), "for field `currentVersion`"},
  };
  // A body that decodes by mistake ends the test at once, since there would be no error text to
  // search.
  for (const auto& c : cases) {
    auto decoded = decode_update_manifest(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_NE(decoded.error().find(c.fault), std::string::npos)
        << c.body << " -> " << decoded.error();
  }
}

// Here only `version` and `url` are required; `bytes` falls back to 0 and `sha256` to "". The info
// object shows missing notes as "", unlike `update_info`, which shows null.
TEST(ManifestDecoding, AndroidManifestsHaveDefaultsButNoNulls) {
  auto minimal = android_update::decode_android_manifest(R"({"data":{"version":"3","url":"/a"}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->bytes, 0u);
  EXPECT_EQ(minimal->sha256, "");
  EXPECT_EQ(minimal->notes, std::nullopt);
  EXPECT_EQ(android_update::android_update_info(*minimal),
            json::parse(R"({"bytes":0,"currentVersion":"2.0.20","notes":"","sha256":"",)"
                        R"("url":"/a","version":"3"})"));

  // Leaving out `bytes` or `sha256` is fine, but giving either as null is a fault. Only `notes`
  // takes a null, as the last check of this test shows.
  const std::string_view faults[] = {
      R"({"data":{"url":"/a"}})",
      R"({"data":{"version":"3"}})",
      R"({"data":{"version":"3","url":"/a","bytes":null}})",
      R"({"data":{"version":"3","url":"/a","sha256":null}})",
      R"({"data":{"version":"3","url":"/a","sha256":1}})",
      R"({"data":{"version":"3","url":"/a","url":"/b"}})",
      R"({"data":{"version":"3","url":"/a","notes":[]}})",
      R"({"data":null})",
  };
  for (auto body : faults) EXPECT_FALSE(android_update::decode_android_manifest(body)) << body;
  EXPECT_TRUE(android_update::decode_android_manifest(
      R"({"data":{"version":"3","url":"/a","notes":null}})"));
}

// Every test gets its own key pair and host, so neither a scripted answer nor a recorded request
// carries over from one test to the next.
class FetchManifest : public ::testing::Test {
 protected:
  // The client carries a device id and a token on purpose: the header test can then prove that the
  // fetch leaves them out. The short limit keeps the two timeout cases to about two seconds each.
  api::ApiClient client() const {
    api::ApiClient c{host.api_base(), "device-test-1", std::string("token")};
    c.request_limit = 2s;
    return c;
  }
  // The outcome holds one of three alternatives. The last line may use `std::get` because the
  // other two have been ruled out by then; on a wrong alternative it would throw.
  std::string outcome_text(const ManifestOutcome& outcome) const {
    if (std::holds_alternative<NoNewerVersion>(outcome)) return "none";
    if (const auto* failure = std::get_if<std::string>(&outcome)) return "failure " + *failure;
    return "manifest " + std::get<UpdateManifest>(outcome).version;
  }

  KeyPair key = KeyPair::generate();
  UpdateHost host;
};

// The public endpoint is asked without identity: no device id, token or user agent goes out
// although the client holds the first two. The running version travels in the query as
// `current=2.0.20`.
TEST_F(FetchManifest, AsksThePublicEndpointWithOnlyTheAcceptHeader) {
  host.reply_data(tolvdl::testing::signed_manifest(key, "2.0.21", "pkg", "/files/p"));
  const auto outcome = fetch_and_verify_manifest(client(), key.public_key);
  EXPECT_EQ(outcome_text(outcome), "manifest 2.0.21");
  const auto requests = host.manifest_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/public/client/update?current=2.0.20");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("x-device-id"), std::nullopt);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
}

// A manifest that is not newer ends as "none" before its signature is read, so even "garbage!"
// causes no failure there. For a newer one the signature is checked step by step: its encoding,
// its length, then whether it fits the key.
TEST_F(FetchManifest, DecidesOnTheVersionBeforeTheSignature) {
  struct Case {
    std::string version;
    std::string signature;  // empty: a valid one
    std::string outcome;
  };
  const Case cases[] = {
      {"2.0.20", "garbage!", "none"},
      {"2.0.20.9", "garbage!", "none"},
      {"V9.0.0", "garbage!", "none"},
      {"2.0.21", "garbage!", "failure 更新包签名格式错误"},
      {"2.0.21", tolvdl::testing::to_base64(std::string(63, 'x')), "failure 更新包签名长度不对"},
      {"2.0.21", KeyPair::generate().sign("x"),
       "failure 更新包签名校验失败：来源不可信，已拒绝安装"},
      {"2.0.21", "", "manifest 2.0.21"},
  };
  for (const auto& c : cases) {
    // The manifest is signed properly first and its signature replaced afterwards, so the version
    // and the other members stay valid and only the signature can decide.
    json manifest = tolvdl::testing::signed_manifest(key, c.version, "pkg", "/files/p");
    if (!c.signature.empty()) manifest["signature"] = c.signature;
    host.reply_data(manifest);
    EXPECT_EQ(outcome_text(fetch_and_verify_manifest(client(), key.public_key)), c.outcome)
        << c.version;
  }
  // The key is looked at only for a newer version, and then before the signature.
  host.reply_data(tolvdl::testing::signed_manifest(key, "2.0.20", "pkg", "/p"));
  // The same unusable key gives two answers: with version 2.0.20 it is never reached, with 3.0 it
  // is the first thing to fail.
  EXPECT_EQ(outcome_text(fetch_and_verify_manifest(client(), "bad key")), "none");
  host.reply_data(tolvdl::testing::signed_manifest(key, "3.0", "pkg", "/p"));
  EXPECT_EQ(outcome_text(fetch_and_verify_manifest(client(), "bad key")),
            "failure 内置公钥格式错误");
}

// Every failure carries the same leading text, followed by the cause: an HTTP status, a format
// fault, a timeout or a failed connection. Only the start is compared, because the rest of a
// parser or connection message is not fixed here.
TEST_F(FetchManifest, WrapsEveryRequestFailure) {
  using tolvdl::testing::ScriptedResponse;
  // The connection closes after 5 body bytes. The expected result is a format fault and not a
  // failed request: what did arrive is handed to the decoder, which finds it incomplete.
  ScriptedResponse cut = tolvdl::testing::json_response(200, R"({"data":{"version":"3"}})");
  cut.close_after_body_bytes = 5;
  ScriptedResponse slow = tolvdl::testing::json_response(200, "{}");
  slow.delay_before_headers = 10s;
  // Held after its first bytes until the host stops: the time limit ends it, not the body.
  ScriptedResponse held = tolvdl::testing::json_response(
      200, json{{"data", tolvdl::testing::signed_manifest(key, "2.0.21", "pkg", "/p")}}.dump());
  held.pause_after_body_bytes = 5;
  held.pause = 1h;
  struct Case {
    ScriptedResponse response;
    std::string prefix;
  };
  const Case cases[] = {
      {tolvdl::testing::json_response(500, R"({"error":{"code":"E","message":"m"}})"),
       "failure 检查更新失败: 检查更新失败（HTTP 500）"},
      {tolvdl::testing::json_response(200, R"({"data":null})"),
       "failure 检查更新失败: 更新清单格式异常: invalid type: null"},
      {tolvdl::testing::json_response(200, ""), "failure 检查更新失败: 更新清单格式异常: "},
      {cut, "failure 检查更新失败: 更新清单格式异常: "},
      {tolvdl::testing::json_response(
           200,
           "\xEF\xBB\xBF" +
               json{{"data", tolvdl::testing::signed_manifest(key, "2.0.21", "pkg", "/p")}}.dump()),
       "failure 检查更新失败: 更新清单格式异常: expected value at line 1 column 1"},
      {slow, "failure 检查更新失败: 连接服务器超时，请检查网络后重试"},
      {held, "failure 检查更新失败: 连接服务器超时，请检查网络后重试"},
      {tolvdl::testing::json_response(
           200, R"({"data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
       "failure 检查更新失败: 更新清单格式异常: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    host.reply(c.response);
    const std::string text = outcome_text(fetch_and_verify_manifest(client(), key.public_key));
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
  }

  // A port with no listener makes the connection itself fail, which has its own text, distinct
  // from the timeout.
  api::ApiClient refused = client();
  refused.base = "http://127.0.0.1:" + std::to_string(tolvdl::testing::closed_port()) + "/api";
  const std::string text = outcome_text(fetch_and_verify_manifest(refused, key.public_key));
  EXPECT_TRUE(text.starts_with("failure 检查更新失败: 请求失败: ")) << text;
}

// The notes alone are 8388608 bytes, so with the other members around them the body must pass the
// limit.
TEST_F(FetchManifest, AnAnswerPastTheBodyLimitIsAFailedRequest) {
  // A manifest that would verify but for its size: notes past the 8 MiB limit.
  json manifest = tolvdl::testing::signed_manifest(key, "2.0.21", "pkg", "/files/p");
  manifest["notes"] = std::string(std::size_t{8} << 20, 'n');
  const std::string body = json{{"data", manifest}}.dump();
  const std::string expected = "检查更新失败: 请求失败: 服务器响应过大（超过 8 MiB）";
  // The size decides, however long a busy machine takes to send 8 MiB: the limit only bounds a
  // hang.
  api::ApiClient patient = client();
  patient.request_limit = 10min;
  // With a Content-Length the excess is known from the headers; without one it shows only as the
  // bytes come in. Both ways have to give the same text.
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "Content-Length" : "delimited by the close");
    tolvdl::testing::ScriptedResponse answer = tolvdl::testing::json_response(200, body);
    answer.omit_content_length = !announced;
    host.reply(answer);
    EXPECT_EQ(outcome_text(fetch_and_verify_manifest(patient, key.public_key)),
              "failure " + expected);
    // The Android fetch meets the same limit and text. Its outcome is read directly and not
    // through `outcome_text`, so the expected text has no "failure " in front.
    const auto android = android_update::fetch_android_manifest(patient);
    const auto* android_failure = std::get_if<std::string>(&android);
    EXPECT_EQ(android_failure ? *android_failure : "no failure", expected);
  }
}

// Comparing the dumped text fixes the key order and also proves that digest, signature and address
// are left out. `currentVersion` is the running 2.0.20 although the manifest names none.
TEST(UpdateInfo, CarriesTheManifestsValuesInKeyOrder) {
  UpdateManifest manifest{"2.1.0", std::nullopt, 42, "ab", "sig", "/p", std::nullopt};
  EXPECT_EQ(update_info(manifest).dump(),
            R"({"bytes":42,"currentVersion":"2.0.20","notes":null,"version":"2.1.0"})");
  manifest.notes = "n";
  EXPECT_EQ(update_info(manifest)["notes"], "n");
}

}  // namespace
}  // namespace tolvdl::update
