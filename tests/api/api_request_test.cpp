/*
 * Runs api_request and the HTTP layer below it against scripted servers on the loopback interface,
 * and checks both what arrives there and what the caller gets back. A test scripts an answer,
 * sends one or more requests through an ApiClient, then compares the payload or ApiError with the
 * requests the server recorded and with the log file. Answers with a failing status keep that
 * status and are logged, while failures of sending or receiving carry status 0 and leave the log
 * empty. Further tests hold the limits on time, header lines and body size, and the rule that a
 * redirect must not leave the service's origin.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "base/logger.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::api {
namespace {
using nlohmann::json;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// The program's limit on an answer's body, written out here rather than taken from the code.
constexpr std::size_t kBodyLimit = std::size_t{8} << 20;

// {"data":"xx…x"} of exactly `size` bytes.
std::string data_text_of_size(std::size_t size) {
  // The frame around the filler is 11 bytes, nine before it and two after. A size below 11 would
  // wrap around in the unsigned subtraction, so callers must ask for at least that much.
  return R"({"data":")" + std::string(size - 11, 'x') + R"("})";
}

// Gives a test its own temporary directory and a logger that writes only to a file in it, so a
// test can read the log text without lines left by another test. The logger is shut down in
// TearDown, while the members, and with them the directory, still exist.
class ApiRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to judge
    // the log of a logger that did not start.
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));
  }
  void TearDown() override { base::shutdown_logger(); }

  // The base ends in "/api", so a path given as "/v1/x" reaches the server as "/api/v1/x".
  // Handlers and expected targets in the tests below use the longer form.
  ApiClient client_for(const LoopbackServer& server, std::optional<std::string> token = "tok-1") {
    return ApiClient{server.base_url() + "/api", "dev-1", std::move(token)};
  }
  std::string log_text() const {
    // A log file that does not exist reads as empty, so the tests that expect no log lines hold
    // whether or not the logger creates its file before the first line.
    return std::filesystem::exists(log_file) ? testing::read_text(log_file) : "";
  }

  // Must stay declared before log_file, whose initializer uses it: members are initialized in the
  // order of their declaration.
  testing::TempDir temp;
  std::filesystem::path log_file = temp / "api.log";
};

TEST_F(ApiRequestTest, SendsExactlyTheDeviceHeadersAndBody) {
  LoopbackServer server(
      [](const RecordedRequest&) { return testing::json_response(200, R"({"data":1})"); });
  const auto client = client_for(server);
  // The keys are deliberately not in alphabetical order. The dump sorts object keys, so allowStack
  // comes first on the wire, but an array keeps its order and fids stays f2, f1.
  const json body = {{"shareUrl", "https://pan/s/1"},
                     {"password", "ab cd"},
                     {"fids", {"f2", "f1"}},
                     {"allowStack", true}};

  // The four calls run one after another, so their order here fixes the indexes 0 to 3 used below.
  // They cover a POST with a body and a token, a POST with neither, a GET that is handed a body,
  // and a client without a token.
  ASSERT_TRUE(
      api_request(client, Method::Post, "/v1/native/devices/me/tasks", Auth::Bearer, &body));
  ASSERT_TRUE(api_request(client, Method::Post, "/v1/native/grants", Auth::None));
  ASSERT_TRUE(
      api_request(client, Method::Get, "/v1/native/devices/me/credits", Auth::Bearer, &body));
  ASSERT_TRUE(api_request(client_for(server, std::nullopt), Method::Get, "/v1/x", Auth::Bearer));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& create = requests[0];
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, "/api/v1/native/devices/me/tasks");
  EXPECT_EQ(
      create.body,
      R"({"allowStack":true,"fids":["f2","f1"],"password":"ab cd","shareUrl":"https://pan/s/1"})");
  EXPECT_EQ(create.header("content-type"), "application/json");
  EXPECT_EQ(create.header("x-device-id"), "dev-1");
  EXPECT_EQ(create.header("authorization"), "Bearer tok-1");

  const auto& grant = requests[1];
  // A POST without a given body still sends an empty JSON object, together with its content type.
  EXPECT_EQ(grant.body, "{}");
  EXPECT_EQ(grant.header("content-type"), "application/json");
  EXPECT_EQ(grant.header("x-device-id"), "dev-1");
  EXPECT_FALSE(grant.header("authorization")) << "no token without the flag";

  const auto& credits = requests[2];
  EXPECT_EQ(credits.method, "GET");
  EXPECT_EQ(credits.body, "") << "a GET carries no body, even when one is given";
  EXPECT_FALSE(credits.header("content-type"));
  EXPECT_EQ(credits.header("authorization"), "Bearer tok-1");

  EXPECT_FALSE(requests[3].header("authorization")) << "flag set but not bound";
  // curl adds User-Agent and Accept by itself unless told otherwise, so their absence has to be
  // checked. Headers added by a library would break the promise that only the chosen ones are
  // sent.
  for (const auto& request : requests) {
    EXPECT_FALSE(request.header("user-agent")) << request.target;
    EXPECT_FALSE(request.header("accept")) << request.target;
    EXPECT_FALSE(request.header("accept-encoding")) << request.target;
  }
}

TEST_F(ApiRequestTest, HandsBackThePayloadOfASuccessfulAnswer) {
  struct Case {
    ScriptedResponse response;
    json expected;
  };
  // The last two rows show that a 2xx status alone makes a success: an empty body and an HTML page
  // both give a null payload and no error. Callers therefore have to expect null.
  const Case cases[] = {
      {testing::json_response(200, R"({"data":{"tasks":[1]}})"), {{"tasks", {1}}}},
      {testing::json_response(201, R"({"data":null})"), nullptr},
      {testing::json_response(200, R"({"ok":true})"), {{"ok", true}}},
      {testing::text_response(204, ""), nullptr},
      {testing::text_response(200, "<html>not json</html>", "text/html"), nullptr},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const RecordedRequest&) { return c.response; });
    auto payload = api_request(client_for(server), Method::Get, "/v1/x", Auth::Bearer);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(*payload, c.expected) << c.response.body;
  }
  // The log is read once after the loop, so it covers the five answers together.
  EXPECT_EQ(log_text(), "") << "success logs nothing";
}

TEST_F(ApiRequestTest, FailedAnswerIsLoggedWithTheFinalAddress) {
  // One redirect is put in between so that the requested address and the final one differ and the
  // log line can be seen to name both.
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.path() == "/api/v1/old") return testing::redirect_response("/api/v1/new");
    ScriptedResponse page =
        testing::text_response(404, "\n\n<html>" + std::string(200, 'x'), "text/html");
    // Supplies the value that the second log line shows as server=Some(...).
    page.headers.push_back({"Server", "loopback/1"});
    return page;
  });
  auto failed = api_request(client_for(server), Method::Get, "/v1/old", Auth::Bearer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (ApiError{"HTTP_ERROR",
                      "服务器返回了异常页面（HTTP 404），请稍后重试；若持续出现请联系站长", 404}));

  const std::string base = server.base_url();
  const std::string log = log_text();
  // The logged body is cut to 120 characters and then escaped: two line breaks, six characters of
  // "<html>" and 112 of the 200 x make 120. Escaping keeps the entry on one line. The line break
  // at the end of the expected text proves that nothing follows the last x.
  const std::string first =
      "[tolvdl_lib::api][WARN] 接口失败 url=" + base + "/api/v1/old 最终URL=" + base +
      "/api/v1/new status=404 body=\\n\\n<html>" + std::string(112, 'x') + "\n";
  const std::string second =
      "[tolvdl_lib::api][WARN] 响应头 version=HTTP/1.1 server=Some(\"loopback/1\") "
      "type=Some(\"text/html\")\n";
  EXPECT_NE(log.find(first), std::string::npos) << log;
  EXPECT_NE(log.find(second), std::string::npos) << log;
  EXPECT_LT(log.find(first), log.find(second));
}

TEST_F(ApiRequestTest, HeaderValuesThatAreNotPlainTextAreLoggedAbsent) {
  LoopbackServer server([](const RecordedRequest&) {
    ScriptedResponse answer =
        testing::json_response(500, R"({"error":{"code":"E","message":"坏了"}})");
    // The assignment replaces the whole header list, the content type set by json_response
    // included. The é is two bytes above 0x7F, so the Server value is sent but logged as None,
    // just like the missing type.
    answer.headers = {{"Server", "caf\xC3\xA9"}};  // no content-type at all
    return answer;
  });
  auto failed = api_request(client_for(server), Method::Post, "/v1/x", Auth::Bearer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ApiError{"E", "坏了", 500}));
  EXPECT_NE(log_text().find("响应头 version=HTTP/1.1 server=None type=None"), std::string::npos)
      << log_text();
}

TEST_F(ApiRequestTest, TransportFailuresHaveTheirOwnErrors) {
  const auto elapsed_since = [](auto start) { return std::chrono::steady_clock::now() - start; };

  // A port on which nothing listens gives a refused connection, which has its own error, distinct
  // from a timeout and from a broken exchange.
  ApiClient refused{"http://127.0.0.1:" + std::to_string(testing::closed_port()), "dev-1", {}};
  EXPECT_EQ(api_request(refused, Method::Get, "/v1/x", Auth::None).error(), connection_error());

  LoopbackServer silent(
      [](const RecordedRequest&) { return ScriptedResponse{.never_answer = true}; });
  auto slow_client = client_for(silent);
  // Short enough to keep the test quick. The server never answers, so only this limit can end the
  // request.
  slow_client.request_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_request(slow_client, Method::Get, "/v1/x", Auth::None).error(),
            network_timeout_error());
  // Ended by its own limit, not by the default one: only that bounds the wait.
  EXPECT_LT(elapsed_since(start), kRequestLimit / 2);

  // Here the connection is made and then closed without a single byte of an answer. That is
  // neither a refused connection nor a timeout, so the general prefix is expected, and the rest of
  // the text is left open because it depends on the transport.
  LoopbackServer closing(
      [](const RecordedRequest&) { return ScriptedResponse{.close_without_answer = true}; });
  auto empty = api_request(client_for(closing), Method::Get, "/v1/x", Auth::None);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "NETWORK_ERROR");
  EXPECT_TRUE(empty.error().message.starts_with("请求失败: ")) << empty.error().message;
  // None of the three requests got an answer, and only answers with a failing status are logged.
  EXPECT_EQ(log_text(), "");
}

TEST_F(ApiRequestTest, AHeadLineTooLongToReadIsSaidSo) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.path() == "/api/v1/moved") return testing::redirect_response("/api/v1/long");
    ScriptedResponse answer = testing::json_response(200, R"({"data":1})");
    if (request.path() == "/api/v1/long") {
      // 200 << 10 is 204800 bytes. As the reason phrase they make the status line itself too long,
      // while in the other branch they make one header field too long.
      answer.reason = std::string(200 << 10, 'a');
    } else {
      answer.headers.push_back({"X-Padding", std::string(200 << 10, 'a')});
    }
    return answer;
  });
  // A long field of the first head, and a long status line of the head after a redirect.
  for (const char* path : {"/v1/x", "/v1/moved"}) {
    SCOPED_TRACE(path);
    const auto result = api_request(client_for(server), Method::Get, path, Auth::None);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "NETWORK_ERROR");
    EXPECT_EQ(result.error().message, "请求失败: 服务器返回的响应头过长");
    // The server did send status 200, but a head that could not be read to its end yields no
    // status.
    EXPECT_EQ(result.error().status, 0);
  }
  // One request for "/v1/x" and two for "/v1/moved", whose redirect is followed. The count proves
  // that the second path failed on the head after the redirect and not on the redirect itself.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(ApiRequestTest, ASuccessfulAnswerThatBreaksOffIsAFailure) {
  LoopbackServer server([](const RecordedRequest& request) {
    // The body is 26 bytes, so stopping after 10 leaves {"data":{" and nothing that parses. A body
    // that does not parse counts as a null payload on success, so a cut answer would pass for an
    // empty result if the break were not reported.
    ScriptedResponse answer = testing::json_response(200, R"({"data":{"tasks":[1,2,3]}})");
    if (request.path().ends_with("/cut")) answer.close_after_body_bytes = 10;
    if (request.path().ends_with("/stall")) {
      answer.pause_after_body_bytes = 10;
      // Has to stay well above the 500 ms limit of the quick client, or the rest of the body would
      // arrive in time and the request would succeed.
      answer.pause = std::chrono::milliseconds(5000);
    }
    if (request.path().ends_with("/failed-cut")) {
      answer.status = 503;
      answer.close_after_body_bytes = 10;
    }
    return answer;
  });
  // The cut answers end by the close, however slow the machine: their limit only bounds a hang.
  auto client = client_for(server);
  client.request_limit = std::chrono::minutes(10);
  // A copy, so the two clients differ only in their time limit.
  auto quick = client;
  quick.request_limit = std::chrono::milliseconds(500);

  auto cut = api_request(client, Method::Get, "/cut", Auth::None);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "NETWORK_ERROR");
  EXPECT_EQ(cut.error().status, 0);
  EXPECT_TRUE(cut.error().message.starts_with("请求失败: ")) << cut.error().message;

  EXPECT_EQ(api_request(quick, Method::Get, "/stall", Auth::None).error(), network_timeout_error());

  // A failed answer's cut body counts as empty.
  EXPECT_EQ(api_request(client, Method::Get, "/failed-cut", Auth::None).error(),
            (ApiError{"HTTP_ERROR", "请求失败", 503}));
}

TEST_F(ApiRequestTest, AnAnswerPastTheBodyLimitIsRefusedWithoutReadingItWhole) {
  using namespace std::chrono_literals;
  // 128 MiB, sixteen times the body limit. The distance lets the byte count at the end tell a
  // client that stopped early from one that read on, despite what the socket buffers take in.
  constexpr std::size_t kHuge = std::size_t{128} << 20;
  std::string tasks;
  // Builds at least 64 KiB of list entries for the server to repeat, so that the test need not
  // hold 128 MiB itself. The text is no complete JSON, which does not matter because the size has
  // to be refused before any parsing.
  for (int i = 0; tasks.size() < 64 * 1024; ++i) {
    tasks += R"({"id":"task-)" + std::to_string(i) + R"(","name":"文件-)" + std::to_string(i) +
             R"(.zip","size":1048576},)";
  }
  const auto huge = [&](int status, void (*change)(ScriptedResponse&)) {
    ScriptedResponse answer = testing::json_response(status, tasks);
    // The added one makes up for the integer division. With a text of 65536 bytes, 134217728 /
    // 65536 + 1 gives 2049 repeats, one more than needed to reach the full size.
    answer.body_repeat = kHuge / tasks.size() + 1;
    change(answer);
    return answer;
  };
  const auto just_past = [](void (*change)(ScriptedResponse&)) {
    // 8388609 bytes, one more than the limit of 8388608. Together with the test of a body of
    // exactly the limit, this pins the boundary to the byte.
    ScriptedResponse answer = testing::json_response(200, data_text_of_size(kBodyLimit + 1));
    change(answer);
    return answer;
  };
  const auto unchanged = [](ScriptedResponse&) {};
  const auto chunked = [](ScriptedResponse& answer) { answer.chunked = true; };
  const auto close_delimited = [](ScriptedResponse& answer) { answer.omit_content_length = true; };
  // A length announced and never sent: refused at the head, not after the time limit.
  ScriptedResponse announced_only = testing::json_response(200, R"({"data":)");
  // Announces 1 GiB while the body is only the eight bytes {"data":, so the announced length is
  // the only thing that can show the answer to be too large.
  announced_only.headers.push_back({"Content-Length", std::to_string(std::size_t{1} << 30)});
  struct Case {
    std::string name;
    ScriptedResponse answer;
    bool huge;  // whether the server had far more to send than the client may read
  };
  // The framings matter because they reveal the size at different moments: Content-Length tells it
  // in the head, while a chunked body or one ended by the close shows it only as the bytes are
  // counted. The row with status 500 shows that a failed answer is held to the same limit and
  // reports the size, not its status.
  const Case cases[] = {
      {"announced by Content-Length", huge(200, unchanged), true},
      {"chunked", huge(200, chunked), true},
      {"delimited by the close", huge(200, close_delimited), true},
      {"a failed answer's body", huge(500, chunked), true},
      {"one byte past, announced", just_past(unchanged), false},
      {"one byte past, chunked", just_past(chunked), false},
      {"announced only", announced_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) { return c.answer; });
    auto client = client_for(server);
    // Only a hang bound: a client that waited for the body it was announced would meet it and
    // fail on its time, not on the size.
    client.request_limit = 120s;
    const auto result =
        api_request(client, Method::Get, "/v1/native/devices/me/credits", Auth::Bearer);
    // Not a fatal check, so a failing row still lets the others run. The error is therefore read
    // only under the condition that follows.
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error(), network_error("请求失败: 服务器响应过大（超过 8 MiB）"));
    }
    // The server is stopped before its counter is read, so that the figure is taken once the
    // sending is over.
    server.stop();
    if (c.huge) {
      // The bound is 64 MiB and not 8, because the server may have handed over more than the
      // client read: what sits in the socket buffers counts as sent.
      EXPECT_LT(server.body_bytes_sent(), kHuge / 2) << "the client read on";
    }
  }
  EXPECT_EQ(log_text(), "") << "a refused answer is a sending failure, not a failed answer";
}

TEST_F(ApiRequestTest, AnAnswerUpToTheBodyLimitArrivesWhole) {
  const std::string body = data_text_of_size(kBodyLimit);
  // Captureless lambdas convert to plain function pointers, which lets three different ones share
  // an array. They stand for an announced length, chunks and a body ended by the close.
  void (*const framings[])(ScriptedResponse&) = {
      [](ScriptedResponse&) {},
      [](ScriptedResponse& answer) { answer.chunked = true; },
      [](ScriptedResponse& answer) { answer.omit_content_length = true; },
  };
  for (const auto framing : framings) {
    LoopbackServer server([&](const RecordedRequest&) {
      ScriptedResponse answer = testing::json_response(200, body);
      framing(answer);
      return answer;
    });
    const auto result =
        api_request(client_for(server), Method::Get, "/v1/native/devices/me/tasks", Auth::Bearer);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->is_string());
    // The payload is the string inside the frame, 8388608 - 11 = 8388597 bytes. Comparing its
    // length proves that the last byte arrived, and get_ref avoids copying a string of that size.
    EXPECT_EQ(result->get_ref<const std::string&>().size(), kBodyLimit - 11);
  }
}

// Goes one layer below api_request to show that the limit belongs to the HTTP client it was
// created with and is not fixed at 8 MiB.
TEST(PerformRequest, KeepsToTheBodyLimitOfItsClient) {
  LoopbackServer server([](const RecordedRequest& request) {
    return testing::text_response(200, std::string(request.path() == "/over" ? 1001 : 1000, 'x'));
  });
  // The last value is the body limit in bytes; the empty braces leave the middle setting at its
  // default.
  auto client = new_http_client({std::chrono::seconds(5), {}, 1000});
  ASSERT_TRUE(client) << client.error();
  const auto get = [&](std::string path) {
    return perform_request(*client, {"GET", server.base_url() + path, {}, std::nullopt});
  };
  const auto at = get("/at");
  ASSERT_TRUE(at) << at.error().description;
  EXPECT_EQ(at->body.size(), 1000u);
  const auto over = get("/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpFailureKind::Other);
  // The limit is written in bytes here and in MiB in the api_request test, so the wording follows
  // the configured value.
  EXPECT_EQ(over.error().description, "服务器响应过大（超过 1000 字节）");
  EXPECT_FALSE(over.error().partial) << "no answer to take a status from";
}

TEST_F(ApiRequestTest, NothingLeavesWithAHeaderValueThatCouldSplitTheRequest) {
  LoopbackServer server([](const RecordedRequest&) { return testing::json_response(200, "{}"); });
  struct Case {
    std::string device_id;
    std::optional<std::string> token;
    std::string header;
  };
  // The values cover CR with LF, a bare LF, NUL and DEL. The explicit length of 5 keeps the NUL
  // and the x after it in the string. The third column is the header that the error must name.
  const Case cases[] = {
      {"dev\r\nx-evil: 1", "tok", "x-device-id"},
      {"dev", "tok\nx-evil: 1", "authorization"},
      {std::string("dev\0x", 5), std::nullopt, "x-device-id"},
      {"dev\x7f", std::nullopt, "x-device-id"},
  };
  for (const auto& c : cases) {
    ApiClient client{server.base_url(), c.device_id, c.token};
    auto refused = api_request(client, Method::Post, "/v1/x", Auth::Bearer);
    ASSERT_FALSE(refused) << c.header;
    // The message names the header but not its value, so a refused token does not reach the page
    // or a log by way of the error.
    EXPECT_EQ(refused.error(), network_error("请求失败: 请求头 " + c.header + " 的值含有控制字符"));
    EXPECT_EQ(refused.error().message.find("tok"), std::string::npos) << "the token stays secret";
  }
  // Counts connections and not requests: the check has to come before connecting, so that not even
  // a part of a request is sent.
  EXPECT_EQ(server.connection_count(), 0u);
}

// The device id, the token and the body are the service's: a redirect takes them along only
// within the service's own origin, and a redirect elsewhere fails before the other end sees a
// byte of them.
TEST_F(ApiRequestTest, RedirectsAreFollowedOnlyWithinTheServicesOrigin) {
  // Answers with a success if it is ever reached, so a client that followed the redirect would
  // return "taken" and fail the test plainly.
  LoopbackServer elsewhere(
      [](const RecordedRequest&) { return testing::json_response(200, R"({"data":"taken"})"); });
  LoopbackServer service([&](const RecordedRequest& request) {
    const std::string path = request.path();
    if (path == "/api/v1/here") return testing::redirect_response("/api/v1/there", 307);
    if (path == "/api/v1/there") return testing::json_response(200, R"({"data":"kept"})");
    // The last path segment is the status to redirect with: "/api/v1/to/307" gives 307. A path
    // that does not end in a number would make stoi throw, so only the two paths handled above may
    // differ.
    const int status = std::stoi(path.substr(path.rfind('/') + 1));
    return testing::redirect_response(elsewhere.base_url() + "/api" + path, status);
  });
  const json body = {{"password", "share-secret"}};

  // Inside the origin the redirect is followed with method and body intact, which is what 307 asks
  // for.
  auto kept = api_request(client_for(service), Method::Post, "/v1/here", Auth::Bearer, &body);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, "kept");
  // Fatal, because the next line reads the second recorded request and must not index past the
  // end.
  ASSERT_EQ(service.request_count(), 2u);
  const RecordedRequest followed = service.requests()[1];
  EXPECT_EQ(followed.method, "POST");
  EXPECT_EQ(followed.body, R"({"password":"share-secret"})") << "a 307 keeps the body";

  // The error names only the origin of the other site, not the full address of the redirect.
  const std::string refused =
      "请求失败: 服务器要求转到另一个站点（" + elsewhere.base_url() + "），请求没有发往那里";
  // 307 and 308 would repeat the POST with its body, while 301 and 302 are tried with a GET that
  // carries device id and token. Both kinds must be refused.
  for (const auto& [method, status] : {std::pair{Method::Post, 307}, std::pair{Method::Post, 308},
                                       std::pair{Method::Get, 302}, std::pair{Method::Get, 301}}) {
    const std::string path = "/v1/to/" + std::to_string(status);
    auto result = api_request(client_for(service), method, path, Auth::Bearer, &body);
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error(), network_error(refused)) << status;
  }
  // Two requests for the followed redirect and one for each of the four refused ones.
  EXPECT_EQ(service.request_count(), 6u);
  EXPECT_EQ(elsewhere.connection_count(), 0u) << "not even a connection to the other origin";
}

TEST(ForeignRedirect, TheSameServiceIsTheSameHostAndPortOrTheUpgradeToHttps) {
  struct Case {
    std::string from;
    std::string location;
    std::optional<std::string> foreign;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/a", "/api/b", std::nullopt},
      {"http://127.0.0.1:8080/api/a", "b?x=1", std::nullopt},
      {"http://127.0.0.1:8080/api/a", "//127.0.0.1:8080/c", std::nullopt},
      {"http://Svc.Example/api", "http://svc.example:80/api/x", std::nullopt},
      {"http://svc.example/api", "https://svc.example/api", std::nullopt},
      {"http://svc.example:8080/api", "https://svc.example:8080/api", std::nullopt},
      {"http://127.0.0.1:8080/api/a", "http://127.0.0.1:8081/api/a", "http://127.0.0.1:8081"},
      {"http://127.0.0.1:8080/api/a", "http://localhost:8080/api/a", "http://localhost:8080"},
      {"http://127.0.0.1:8080/api/a", "//127.0.0.2:8080/api/a", "http://127.0.0.2:8080"},
      {"https://svc.example/api", "http://svc.example/api", "http://svc.example:80"},
      {"http://svc.example:8080/api", "https://svc.example/api", "https://svc.example:443"},
      {"http://svc.example/api", "https://svc.example.evil/api", "https://svc.example.evil:443"},
      {"http://svc.example/api", "https://user@evil.example/api", "https://evil.example:443"},
      {"http://svc.example/api", "file:///etc/passwd", "无法识别的重定向地址"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foreign_redirect(c.from, c.location), c.foreign) << c.from << " -> " << c.location;
  }
}

TEST_F(ApiRequestTest, OnlyHttpAndHttpsAreReached) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.path() == "/to-file") return testing::redirect_response("file:///etc/passwd");
    // Any other path is redirected to itself, so only the client's own limit on redirects can end
    // the chain.
    return testing::redirect_response(request.path());  // a loop
  });
  // A fatal check inside a lambda leaves only the lambda, so a failure in one of the calls below
  // does not keep the later ones from running.
  const auto expect_refused = [](std::expected<json, ApiError> result, std::string_view name) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, "NETWORK_ERROR") << name;
    EXPECT_EQ(result.error().status, 0) << name;
    EXPECT_TRUE(result.error().message.starts_with("请求失败: ")) << name << result.error().message;
  };
  // The path is empty, so the address stays exactly the file address of the base.
  expect_refused(api_request(ApiClient{"file:///etc/passwd", "d", {}}, Method::Get, "", Auth::None),
                 "file base");
  expect_refused(api_request(ApiClient{"ftp://127.0.0.1", "d", {}}, Method::Get, "/x", Auth::None),
                 "ftp base");
  expect_refused(
      api_request(ApiClient{server.base_url(), "d", {}}, Method::Get, "/to-file", Auth::None),
      "redirect to file");
  expect_refused(
      api_request(ApiClient{server.base_url(), "d", {}}, Method::Get, "/loop", Auth::None),
      "redirect loop");
  // One request is for "/to-file" and eleven for "/loop", which is the first request plus ten
  // followed redirects. The file and ftp addresses add none.
  EXPECT_EQ(server.request_count(), 12u) << "the first request, then the loop's eleven";
}

}  // namespace
}  // namespace tolvdl::api
