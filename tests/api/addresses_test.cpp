/*
 * Checks the pure helpers that turn a configured base address into request addresses and an
 * answer's text into JSON. The tests pass literal input and compare the result, so they need no
 * server, keep no state between them and can run in any order. Several cases pin what happens at
 * the edges: an absent base, a path made only of dots, a base without a scheme, a body that does
 * not parse.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"

namespace tolvdl::api {
namespace {

TEST(ServiceBase, DropsEveryTrailingSlash) {
  EXPECT_EQ(service_base(std::string("http://h/api")), "http://h/api");
  EXPECT_EQ(service_base(std::string("http://h/api//")), "http://h/api");
  EXPECT_EQ(service_base(std::nullopt), std::string(kDefaultApiBase));
  // Only an absent value brings the default in. A lone slash is stripped to the empty string and
  // stays empty.
  EXPECT_EQ(service_base(std::string("/")), "");
}

TEST(EncodePathSegment, KeepsOnlyUnreservedBytes) {
  std::string unreserved;
  for (char c = 'A'; c <= 'Z'; ++c) unreserved += c;
  for (char c = 'a'; c <= 'z'; ++c) unreserved += c;
  for (char c = '0'; c <= '9'; ++c) unreserved += c;
  unreserved += "-._~";
  // 26 + 26 + 10 + 4 = 66, so a slip in the loops fails here and not as a puzzling mismatch below.
  ASSERT_EQ(unreserved.size(), 66u);
  EXPECT_EQ(encode_path_segment(unreserved), unreserved);
  EXPECT_EQ(encode_path_segment(" /ä"), "%20%2F%C3%A4");
  EXPECT_EQ(encode_path_segment("a?b#c%d+e"), "a%3Fb%23c%25d%2Be");
  // The explicit length keeps the NUL byte, at which a plain literal would end.
  EXPECT_EQ(encode_path_segment(std::string("\0\x7f", 2)), "%00%7F");
  // Dots alone would be a step within the path; beside anything else they are plain dots.
  EXPECT_EQ(encode_path_segment("."), "%2E");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("..."), "%2E%2E%2E");
  EXPECT_EQ(encode_path_segment("..a"), "..a");
  EXPECT_EQ(encode_path_segment(".. "), "..%20");
  EXPECT_EQ(encode_path_segment(""), "");
}

TEST(WebOrigin, RemovesApiEndings) {
  // The ending is taken off repeatedly, but only as a whole last segment: "/apis" stays, and so
  // does "/api/" because of its slash.
  EXPECT_EQ(web_origin("https://s.example/api/api"), "https://s.example");
  EXPECT_EQ(web_origin("https://s.example/api"), "https://s.example");
  EXPECT_EQ(web_origin("https://s.example/apis"), "https://s.example/apis");
  EXPECT_EQ(web_origin("https://s.example/api/"), "https://s.example/api/");
}

TEST(ResolveUrl, JoinsRelativeAddressesToTheOrigin) {
  struct Case {
    std::string base, address, expected;
  };
  // The whole path of the base is dropped and its port kept. A base without "://" has no origin to
  // cut out, so it is used as it stands.
  const Case cases[] = {
      {"https://s.example:8443/api/v2", "/files/a.exe", "https://s.example:8443/files/a.exe"},
      {"https://s.example/api", "https://cdn.example/a", "https://cdn.example/a"},
      {"https://s.example/api", "http://cdn.example/a", "http://cdn.example/a"},
      {"https://s.example/api", "HTTPS://cdn.example/a", "https://s.exampleHTTPS://cdn.example/a"},
      {"https://s.example", "/a", "https://s.example/a"},
      {"no-scheme/path", "/a", "no-scheme/path/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.address), c.expected) << c.address;
}

TEST(AnswerPayload, TakesDataElseTheWholeValueElseNull) {
  struct Case {
    std::string body;
    nlohmann::json expected;
  };
  // A "data" key decides by being present, not by its value: {"data":null,"x":1} gives null and
  // not the whole object. Text after a complete object makes the body unparseable, which also
  // gives null.
  const Case cases[] = {
      {R"({"data":{"tasks":[]}})", {{"tasks", nlohmann::json::array()}}},
      {R"({"data":null,"x":1})", nullptr},
      {R"({"ok":true})", {{"ok", true}}},
      {R"([1,2])", {1, 2}},
      {R"("text")", "text"},
      {"", nullptr},
      {"<html>", nullptr},
      {R"({"data":1} trailing)", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_payload(c.body), c.expected) << c.body;
}

}  // namespace
}  // namespace tolvdl::api
