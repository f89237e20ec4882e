#include "support/expr_like.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qv {
namespace {

TEST(ExprLikeMatch, MatchesWildcardsAndEscapes) {
  struct Case {
    std::string_view value;
    std::string_view pattern;
    bool expected;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"abc", "a_c", true},
      {"ac", "a_c", false},
      {"abc", "a%", true},
      {"abc", "%c", true},
      {"abc", "%b%", true},
      {"abc", "%d%", false},
      {"a", "%%", true},
      {"abcbd", "a%b_", true},
      {"abcbdx", "a%b_", false},
      {"mississippi", "m%iss%ppi", true},
      {"mississippi", "m%iss%pi%x", false},
      {"a%c", "a!%c", true},
      {"abc", "a!%c", false},
      {"a_c", "a!_c", true},
      {"abc", "a!_c", false},
      {"a!c", "a!!c", true},
      {"ab!", "ab!", true},  // an escape at the end stands for itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " LIKE " + std::string(c.pattern));
    EXPECT_EQ(ExprLikeMatch<char>(c.value, c.pattern, '!'), c.expected);
  }
  EXPECT_TRUE(ExprLikeMatch<char16_t>(u"Grüße", u"Gr_%e", u'\t'));
}

TEST(ExprLikeMatch, PathologicalPatternFinishesFast) {
  const std::string value(20000, 'a');
  const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%b";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ExprLikeMatch<char>(value, pattern, '\t'));
  EXPECT_TRUE(ExprLikeMatch<char>(value + "b", pattern, '\t'));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Backtracking into every "%" would take longer than the universe; linear work takes
  // well under a millisecond even with sanitizers.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qv
