/*
 * Checks how version texts are read and ordered, using two tables of cases. One test compares the
 * numbers parse_version returns; the other asks is_newer about pairs, and its rows follow from
 * comparing such numbers. The failing row's texts are printed.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace tolvdl::update {
namespace {

// "-" and "+" split pieces just as "." does, so "1-2+3.4" gives 1, 2, 3 and drops the 4. A piece
// with no leading digit counts as 0, including the empty one after a final dot.
TEST(Version, ParseVersionTakesLeadingDigitsOfTheFirstThreePieces) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> values;
  };
  const Case cases[] = {
      {"2.0.20", {2, 0, 20}},
      {"", {0}},
      {"3", {3}},
      {"2.1", {2, 1}},
      {"2.0.21-beta", {2, 0, 21}},
      {"2.0.20.1", {2, 0, 20}},
      {"2.0.20+5", {2, 0, 20}},
      {"1-2+3.4", {1, 2, 3}},
      {"V2.1.0", {0, 1, 0}},
      {"2rc.7x.", {2, 7, 0}},
      {"..", {0, 0, 0}},
      {"18446744073709551615.1", {18446744073709551615ull, 1}},
      {"18446744073709551616.1", {0, 1}},  // past 64 bits
      {"99999999999999999999999x", {0}},   // past 64 bits before the letter
      {"007.08", {7, 8}},
      {" 2.0", {0, 0}},  // a space is no digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.values) << c.text;
}

// "2.0.21-beta" wins on its third number, 21 over 20, while "2.0.20-hotfix" ties because its
// suffix falls into an ignored fourth piece. An overflowing number reads as 0, so it loses to "1".
TEST(Version, IsNewerComparesPositionByPosition) {
  struct Case {
    std::string_view candidate;
    std::string_view current;
    bool newer;
  };
  const Case cases[] = {
      {"2.0.21", "2.0.20", true},
      {"2.0.21-beta", "2.0.20", true},
      {"2.0.20", "2.0.20", false},
      {"2.0.20.1", "2.0.20", false},
      {"2.0.20.9", "2.0.20", false},
      {"2.0.20-hotfix", "2.0.20", false},
      {"2.0.20+5", "2.0.20", false},
      {"3", "2.0.20", true},
      {"2.1", "2.0.20", true},
      {"2", "2.0.20", false},
      {"2.0.19", "2.0.20", false},
      {"1.99.99", "2.0.20", false},
      {"V2.1.0", "2.0.20", false},
      {"", "2.0.20", false},
      {"2.0.20", "", true},
      {"2.0.0", "2", false},  // missing positions count as 0
      {"2.0.1", "2", true},
      {"10.0.0", "9.99.99", true},  // numbers, not texts
      {"18446744073709551616", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace tolvdl::update
