/*
 * Tests ExprLikeMatch, the LIKE matcher that takes the character type as a template argument, in
 * three ways: a table of hand-picked values and patterns, agreement with a plainly recursive
 * reference on random short inputs, and wall-clock time on patterns that make blind backtracking
 * retry every split. In every pattern '%' matches any run of characters including none, and '_'
 * matches exactly one. The escape character makes the next pattern character literal, while an
 * escape as the last pattern character stands for itself.
 */
#include "support/expr_like.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

namespace qv {
namespace {

// The table favours cases where the first place a segment fits is the wrong one. "aab" against
// "%_ab" matches only when '_' takes the first 'a'. "aabaab" against "a%aab%b" fails because the
// final 'b' would be needed twice.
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
      {"", "", true},
      {"", "%", true},
      {"", "_", false},
      {"abc", "_%_", true},
      {"ab", "%___%", false},
      {"abcab", "%ab", true},
      {"aab", "%_ab", true},
      {"ab", "%_ab", false},
      {"abxcd", "ab%_%cd", true},
      {"abcd", "ab%_%cd", false},
      {"xaybaxb", "%a_b", true},
      {"xaybaxc", "%a_b%", true},
      {"xaxc", "%a_b%", false},
      {"aaab", "%aab%", true},
      {"xabababcx", "%ababc%", true},
      {"xabababx", "%ababc%", false},
      {"aabaab", "a%aab%b", false},
      {"xaybaxc", "%a_b%c", true},
      {"xa_yb", "%a!__b%", true},
      {"xayyb", "%a!__b%", false},
      {"a%b", "%!%%", true},
      {"ab", "%!%%", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " LIKE " + std::string(c.pattern));
    // Every table case uses '!' as the escape, so "!%", "!_" and "!!" stand for a literal percent
    // sign, underscore and exclamation mark.
    EXPECT_EQ(ExprLikeMatch<char>(c.value, c.pattern, '!'), c.expected);
  }
  // The UTF-16 cases use a tab as the escape, which none of these patterns contains; 'ü' and 'ß'
  // are single UTF-16 code units, so one '_' covers each.
  EXPECT_TRUE(ExprLikeMatch<char16_t>(u"Grüße", u"Gr_%e", u'\t'));
  EXPECT_TRUE(ExprLikeMatch<char16_t>(u"xGrüßey", u"%ü_e%", u'\t'));
  // After 'ü' the '_' takes 'ß', and the value then has 'e' where the pattern asks for 'ß'.
  EXPECT_FALSE(ExprLikeMatch<char16_t>(u"xGrüßey", u"%ü_ß%", u'\t'));
  // A segment with "_" inside, longer than 64 characters.
  const std::string a30(30, 'a');
  // The segment between the '%' signs is 71 characters long and fits only with '_' on the 'c'.
  const std::string a40(40, 'a');
  EXPECT_TRUE(ExprLikeMatch<char>("x" + a30 + "c" + a40 + "y", "%" + a30 + "_" + a40 + "%", '!'));
  // The value holds 70 'a's in a row, but the segment needs 71 characters followed by 'b', so no
  // position fits.
  EXPECT_FALSE(ExprLikeMatch<char>("x" + a30 + a40 + "y", "%" + a30 + "_" + a40 + "b%", '!'));
}

// The rules stated plainly and tried at every position, recursively: exponential, fine for
// short strings.
bool ReferenceLike(std::string_view v, std::string_view p, char escape) {
  // An exhausted pattern matches only an exhausted value.
  if (p.empty())
    return v.empty();
  // An escape followed by another character matches exactly that character. An escape with nothing
  // after it falls through to the last line and is compared as an ordinary character.
  if (p[0] == escape && p.size() > 1)
    return !v.empty() && v[0] == p[1] && ReferenceLike(v.substr(1), p.substr(2), escape);
  if (p[0] == '%') {
    // k runs up to v.size() inclusive, so '%' may take nothing or the whole rest: for "ab" and
    // "%b" it tries "ab", "b" and "".
    for (std::size_t k = 0; k <= v.size(); ++k) {
      if (ReferenceLike(v.substr(k), p.substr(1), escape))
        return true;
    }
    return false;
  }
  // Both '_' and a literal need one value character.
  if (v.empty())
    return false;
  return (p[0] == '_' || p[0] == v[0]) && ReferenceLike(v.substr(1), p.substr(1), escape);
}

TEST(ExprLikeMatch, AgreesWithTheRulesOnRandomPatterns) {
  // A fixed seed makes every run draw the same 20000 pairs, so a failure can be replayed from its
  // trace.
  std::mt19937 rng(20240131);
  // The value alphabet is cut to its first 4 to 7 characters. Some values therefore hold only 'a'
  // and 'b', while others hold '!', '%' and '_' as plain characters that only an escaped pattern
  // character can match.
  const std::string value_chars = "aaab!%_";
  // The pattern alphabet leans toward 'a' and '%' and includes the escape, so escaped characters
  // and trailing escapes occur often.
  const std::string pattern_chars = "aaabb%%_!";
  auto random_text = [&](const std::string& alphabet, int max_len) {
    // The length is drawn from 0 to max_len inclusive, so empty values and patterns are tried too.
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s)
      c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string value = random_text(value_chars.substr(0, 4 + rng() % 4), 12);
    const std::string pattern = random_text(pattern_chars, 9);
    SCOPED_TRACE("'" + value + "' LIKE '" + pattern + "'");
    // ASSERT stops the loop at the first disagreement instead of reporting thousands.
    ASSERT_EQ(ExprLikeMatch<char>(value, pattern, '!'), ReferenceLike(value, pattern, '!'));
  }
}

TEST(ExprLikeMatch, PathologicalPatternFinishesFast) {
  const std::string value(20000, 'a');
  // Twelve '%' segments of one 'a' each are followed by a 'b' that the value lacks. A matcher that
  // backtracks into each '%' on failure would try a number of splits growing roughly with the
  // twelfth power of the length.
  const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%b";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ExprLikeMatch<char>(value, pattern, '\t'));
  // With the 'b' appended the match succeeds.
  EXPECT_TRUE(ExprLikeMatch<char>(value + "b", pattern, '\t'));
  // A long literal after "%" over a long run of its own first characters: retrying it at
  // every position would compare 10^9 characters.
  const std::string run(500000, 'a');
  const std::string tail = "%" + std::string(2000, 'a') + "b";
  // The literal after '%' is 2001 characters long, and every start in the run of 'a's looks
  // promising for its first 2000.
  EXPECT_FALSE(ExprLikeMatch<char>(run, tail, '\t'));
  // A trailing '%' after the literal must not change the answer.
  EXPECT_FALSE(ExprLikeMatch<char>(run, tail + "%", '\t'));
  EXPECT_TRUE(ExprLikeMatch<char>(run + "b", tail, '\t'));
  // The same with "_" inside the literal.
  const std::string inner = "%" + std::string(30, 'a') + "_" + std::string(20, 'a') + "b%";
  // The '_' sits inside the literal, yet the segment still has to be found without retrying every
  // start.
  EXPECT_FALSE(ExprLikeMatch<char>(run, inner, '\t'));
  EXPECT_TRUE(ExprLikeMatch<char>(run + "b", inner, '\t'));
  // One timer spans all seven calls.
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Backtracking into every "%" would take longer than the universe; linear work takes
  // well under a millisecond even with sanitizers.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qv
