#include "deeplink/link_parse.hpp"

#include <gtest/gtest.h>

namespace tolvdl::deeplink {
namespace {

std::string shown(const std::expected<DeepLinkRequest, std::string>& parsed) {
  if (!parsed) return "error " + parsed.error();
  if (const auto* bind = std::get_if<BindRequest>(&*parsed)) {
    return "bind " + bind->code + " task=" + bind->task.value_or("-") +
           " dir=" + bind->dir.value_or("-");
  }
  const auto& grant = std::get<GrantRequest>(*parsed);
  return "grant " + grant.token + " task=" + grant.task.value_or("-");
}

TEST(ParseDeeplink, ReadsTheTwoOperations) {
  struct Case {
    std::string link;
    std::string expected;
  };
  const std::string base = "quorveldl://open?bind=";
  const std::string at_limit = base + std::string(2048 - base.size(), 'x');
  const Case cases[] = {
      {"quorveldl://open?bind=ABCD1234&task=t1&dir=docs/a", "bind ABCD1234 task=t1 dir=docs/a"},
      {"  quorveldl://open?bind=c  \n", "bind c task=- dir=-"},
      {"\xE3\x80\x80quorveldl://grant?token=tk\xE3\x80\x80", "grant tk task=-"},
      {"quorveldl://grant?token=tk&task=t9&bind=b&dir=d", "grant tk task=t9"},
      {"quorveldl://open?bind=a&bind=b", "bind b task=- dir=-"},
      {"quorveldl://open?bind=a+b%20c%2Bd&task=%E4%BB%BB%E5%8A%A1", "bind a b c+d task=任务 dir=-"},
      {"quorveldl://open?&&bind=x&task=%20%20&dir=", "bind x task=- dir=-"},
      {"quorveldl://open?bind=+x+&task=t", "bind  x  task=t dir=-"},
      {"QUORVELDL://open?bind=x", "bind x task=- dir=-"},
      {"quorveldl://user:pw@open:123/some/path?bind=x#frag", "bind x task=- dir=-"},
      {"quorveldl://op\ten?bind=x", "bind x task=- dir=-"},
      {"quorveldl://open?bind=%zz", "bind %zz task=- dir=-"},
      {at_limit, "bind " + std::string(2048 - base.size(), 'x') + " task=- dir=-"},
      {at_limit + "x", "error 链接过长"},
      {"   ", "error 链接为空"},
      {"quorveldl://open?task=t1", "error 链接缺少绑定码"},
      {"quorveldl://open?bind=%20", "error 链接缺少绑定码"},
      {"quorveldl://grant?bind=x", "error 链接缺少授权令牌"},
      {"quorveldl://OPEN?bind=x", "error 未知的操作：OPEN"},
      {"quorveldl://other?bind=x", "error 未知的操作：other"},
      {"quorveldl:open?bind=x", "error 链接格式不正确"},
      {"quorveldl:///open?bind=x", "error 链接格式不正确"},
      {"https://open?bind=x", "error 不是本程序的链接"},
      {"quorveldlx://open?bind=x", "error 不是本程序的链接"},
      {"quorveldl-evil://open?bind=x", "error 不是本程序的链接"},
      {"quorveldl.://grant?token=x", "error 不是本程序的链接"},
      {"quorveldl://gr\001\037\177ant?bind=x", "error 未知的操作：gr%01%1F%7Fant"},
      {"quorveldl://下载?bind=x", "error 未知的操作：%E4%B8%8B%E8%BD%BD"},
      {"quorveldl://a\377b%41?bind=x", "error 未知的操作：a%EF%BF%BDb%41"},
      {"quorveldl://grant&token=SECRET&task=t", "error 未知的操作：grant&…"},
      {"quorveldl://open:99999?bind=x", "error 链接格式不正确：端口超出范围"},
      {"quorveldl://open:8a?bind=x", "error 链接格式不正确：端口无效"},
      {"quorveldl://op^en?bind=SECRET", "error 链接格式不正确：主机名含有非法字符"},
      {"1quorveldl://open?bind=x", "error 链接格式不正确：缺少协议名"},
      {"no link at all", "error 链接格式不正确：缺少协议名"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parse_deeplink(c.link)), c.expected) << c.link;
}

TEST(ParseDeeplink, AnErrorNeverRepeatsTheLink) {
  for (std::string link : {"quorveldl://op en?bind=SECRET123", "quorveldl://open:SECRET?bind=x",
                           "SECRET\x01://x", "quorveldl://[SECRET]?bind=x",
                           "quorveldl://grant&token=SECRET", "quorveldl://open&bind=SECRET",
                           "quorveldl://bind=SECRET", "quorveldl://open;bind%3DSECRET"}) {
    auto parsed = parse_deeplink(link);
    ASSERT_FALSE(parsed) << link;
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
  }
}

TEST(FormQuery, DecodesLikeABrowser) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_query("a=1&b&=c&&d=%41%2x+"),
            (Pairs{{"a", "1"}, {"b", ""}, {"", "c"}, {"d", "A%2x "}}));
  EXPECT_EQ(parse_form_query("x=%FF"), (Pairs{{"x", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(parse_form_query("k=a=b"), (Pairs{{"k", "a=b"}}));
  EXPECT_TRUE(parse_form_query("").empty());
}

}  // namespace
}  // namespace tolvdl::deeplink
