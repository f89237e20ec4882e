#pragma once
// The LIKE pattern match of the expression engine, over 8-bit (ANSI) or UTF-16 characters.
//
//   ExprLikeMatch<char>("Larkmoor", "La%_r", '\t')  // true
//
// "_" matches any one character, "%" any run of characters (also none), and the escape
// character makes the pattern character after it literal (an escape character at the very end
// stands for itself). Every other character must be equal. The match consumes both strings.
//
// The matcher walks value and pattern once, returning only to the position after the last "%"
// it passed, so it runs in O(value x pattern) time at worst and in constant extra space: a
// pattern such as "%a%a%a%a%b" cannot make it take exponential time.

#include <cstddef>
#include <string_view>

namespace qv {

template <class CharT>
bool ExprLikeMatch(std::basic_string_view<CharT> value, std::basic_string_view<CharT> pattern,
                   CharT escape) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t n = value.size();
  const std::size_t m = pattern.size();
  // The element at pattern position p: kind (0 literal, 1 any one, 2 any run), its literal
  // character and its width in the pattern.
  auto element = [&](std::size_t p, int& kind, CharT& ch) -> std::size_t {
    CharT c = pattern[p];
    if (c == escape && p + 1 < m) {
      kind = 0;
      ch = pattern[p + 1];
      return 2;
    }
    kind = c == CharT('%') ? 2 : c == CharT('_') ? 1 : 0;
    ch = c;
    return 1;
  };
  std::size_t v = 0;
  std::size_t p = 0;
  std::size_t star_p = kNone;  // pattern position after the last "%" passed
  std::size_t star_v = 0;      // value position that "%" was last tried to end at
  while (v < n) {
    if (p < m) {
      int kind;
      CharT ch;
      std::size_t w = element(p, kind, ch);
      if (kind == 2) {
        p += w;
        star_p = p;
        star_v = v;
        continue;
      }
      if (kind == 1 || ch == value[v]) {
        ++v;
        p += w;
        continue;
      }
    }
    if (star_p == kNone)
      return false;
    p = star_p;
    v = ++star_v;
  }
  while (p < m) {
    int kind;
    CharT ch;
    std::size_t w = element(p, kind, ch);
    if (kind != 2)
      return false;
    p += w;
  }
  return true;
}

}  // namespace qv
