#include "deeplink/link_text.hpp"

#include <gtest/gtest.h>

namespace tolvdl::deeplink {
namespace {

TEST(MaskSecret, ShowsAtMostFourCharactersAndTheLength) {
  struct Case {
    std::string secret;
    std::string masked;
  };
  const Case cases[] = {
      {"", "*"},
      {"a", "*"},
      {"abcd", "****"},
      {"绑定码", "***"},
      {"abcde", "abcd****（5 位）"},
      {"AB12CD34EF", "AB12****（10 位）"},
      {"绑定码一二三", "绑定码一****（6 位）"},  // characters, not bytes
      {"ab😀cdef", "ab😀c****（7 位）"},
      {"ab\xFF\xFE", "****"},  // two bytes that are no UTF-8: two characters
      {"abc\xE4\xB8xyz", "abc\xEF\xBF\xBD****（7 位）"},  // a cut character shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.secret), c.masked) << c.secret;
}

TEST(LinkForLog, EndsBeforeTheFirstQueryPairOrFragmentAndDropsAUserPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"quorveldl://open?bind=ABCD1234&task=t?x", "quorveldl://open"},
      {"quorveldl://grant", "quorveldl://grant"},
      {"?token=x", ""},
      {"quorveldl://grant&token=SECRET-TOKEN", "quorveldl://grant"},
      {"quorveldl://open#bind=SECRET", "quorveldl://open"},
      {"quorveldl://x&a?bind=SECRET", "quorveldl://x"},
      {"quorveldl://bind=SECRET", "quorveldl://bind"},
      {"quorveldl://open%26bind%3dSECRET", "quorveldl://open"},
      {"quorveldl://%E4%B8%8B%2?x", "quorveldl://%E4%B8%8B%2"},
      {"quorveldl://tok:SECRET@grant?x=1", "quorveldl://…@grant"},
      {"quorveldl://SECRET@open/a@b", "quorveldl://…@open/a@b"},
      {"quorveldl://a@b@grant", "quorveldl://…@grant"},
  };
  for (const auto& [link, logged] : cases) EXPECT_EQ(link_for_log(link), logged) << link;
}

}  // namespace
}  // namespace tolvdl::deeplink
