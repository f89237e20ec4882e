#pragma once
// The LIKE pattern match of the expression engine, over 8-bit (ANSI) or UTF-16 characters.
//
//   ExprLikeMatch<char>("Larkmoor", "La%_r", '\t')  // true
//
//   ExprLikePattern<char> p("%moor", '\t');  // compiled once, matched per row
//   p.Match("Larkmoor");                     // true
//
// "_" matches any one character, "%" any run of characters (also none), and the escape
// character makes the pattern character after it literal (an escape character at the very end
// stands for itself). Every other character must be equal. The match consumes both strings.
//
// A compiled pattern is a list of fixed-length segments between the runs of "%". The first
// segment must match at the start of the value, the last at its end, and every segment between
// them is taken at its leftmost place after the one before (taking a later place never helps,
// since a "%" can absorb anything). "_" at either end of a segment only shifts where it is
// looked for; the literal rest is found with a Knuth-Morris-Pratt scan that never steps back,
// and a rest with "_" inside ("%a_b%") with a bit-parallel scan (one bit per pattern position)
// that never steps back either. So a match costs O(value + pattern), whatever the pattern:
// "%aaaa...ab" over a long run of "a" is linear too. Only a segment longer than 64 characters
// with "_" inside is searched position by position, in O(value x that segment) at worst.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

template <class CharT>
class ExprLikePattern {
 public:
  ExprLikePattern(std::basic_string_view<CharT> pattern, CharT escape) { Compile(pattern, escape); }

  // True when `value` matches the whole pattern.
  bool Match(std::basic_string_view<CharT> value) const {
    const std::size_t n = value.size();
    if (!has_run_) {
      const Segment& only = segments_.front();
      return n == Length(only) && MatchAt(only, value, 0);
    }
    const Segment& first = segments_.front();
    const Segment& last = segments_.back();
    if (Length(first) + Length(last) > n)
      return false;
    if (!MatchAt(first, value, 0) || !MatchAt(last, value, n - Length(last)))
      return false;
    std::size_t pos = Length(first);
    const std::size_t limit = n - Length(last);
    for (std::size_t i = 1; i + 1 < segments_.size(); ++i) {
      const Segment& s = segments_[i];
      pos += s.lead;
      if (pos > limit || limit - pos < s.trail)
        return false;
      const std::size_t found = Find(s, value, pos, limit - s.trail);
      if (found == kNotFound)
        return false;
      pos = found + (s.end - s.begin) + s.trail;
    }
    return true;
  }

 private:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  struct Element {
    CharT ch;
    bool any_one;  // "_"
  };
  // A run of elements between two "%". `lead` and `trail` count its "_" at the start and the
  // end; [begin, end) is the core between them.
  struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t lead = 0;
    std::size_t trail = 0;
    bool inner_one = false;  // a "_" inside the core: no KMP table
    std::size_t table = 0;   // start of the core's failure table in failure_
    // A core with "_" inside of at most 64 elements: its character masks are
    // masks_[masks_begin, masks_end), sorted by character; any other character gets any_mask.
    bool bit_parallel = false;
    std::size_t masks_begin = 0;
    std::size_t masks_end = 0;
    std::uint64_t any_mask = 0;
  };
  struct CharMask {
    CharT ch;
    std::uint64_t mask;  // bit j: the core's element j matches ch
  };

  static std::size_t Length(const Segment& s) { return s.lead + (s.end - s.begin) + s.trail; }

  void Compile(std::basic_string_view<CharT> pattern, CharT escape) {
    const std::size_t m = pattern.size();
    std::size_t seg_start = 0;
    auto close_segment = [&] {
      Segment s;
      std::size_t b = seg_start;
      std::size_t e = elements_.size();
      while (b < e && elements_[b].any_one)
        ++b;
      while (e > b && elements_[e - 1].any_one)
        --e;
      s.lead = b - seg_start;
      s.trail = elements_.size() - e;
      s.begin = b;
      s.end = e;
      for (std::size_t k = b; k < e; ++k)
        s.inner_one = s.inner_one || elements_[k].any_one;
      segments_.push_back(s);
      seg_start = elements_.size();
    };
    for (std::size_t p = 0; p < m; ++p) {
      const CharT c = pattern[p];
      if (c == escape && p + 1 < m) {
        elements_.push_back({pattern[++p], false});
      } else if (c == CharT('%')) {
        has_run_ = true;
        close_segment();
      } else {
        elements_.push_back({c, c == CharT('_')});
      }
    }
    close_segment();
    // Failure tables or character masks for the cores of the segments between the first and
    // the last.
    for (std::size_t i = 1; i + 1 < segments_.size(); ++i) {
      Segment& s = segments_[i];
      if (s.inner_one) {
        if (s.end - s.begin <= 64)
          PrepareBitParallel(s);
        continue;
      }
      if (s.begin == s.end)
        continue;
      s.table = failure_.size();
      const std::size_t len = s.end - s.begin;
      failure_.resize(failure_.size() + len, 0);
      std::uint32_t k = 0;
      for (std::size_t q = 1; q < len; ++q) {
        while (k > 0 && elements_[s.begin + q].ch != elements_[s.begin + k].ch)
          k = failure_[s.table + k - 1];
        if (elements_[s.begin + q].ch == elements_[s.begin + k].ch)
          ++k;
        failure_[s.table + q] = k;
      }
    }
  }

  void PrepareBitParallel(Segment& s) {
    s.bit_parallel = true;
    s.masks_begin = masks_.size();
    for (std::size_t k = s.begin; k < s.end; ++k) {
      const std::uint64_t bit = std::uint64_t{1} << (k - s.begin);
      if (elements_[k].any_one) {
        s.any_mask |= bit;
        continue;
      }
      auto first = masks_.begin() + static_cast<std::ptrdiff_t>(s.masks_begin);
      auto it = std::lower_bound(first, masks_.end(), elements_[k].ch,
                                 [](const CharMask& m, CharT c) { return m.ch < c; });
      if (it == masks_.end() || it->ch != elements_[k].ch)
        it = masks_.insert(it, CharMask{elements_[k].ch, 0});
      it->mask |= bit;
    }
    s.masks_end = masks_.size();
    for (std::size_t k = s.masks_begin; k < s.masks_end; ++k)
      masks_[k].mask |= s.any_mask;
  }

  std::uint64_t MaskOf(const Segment& s, CharT c) const {
    auto first = masks_.begin() + static_cast<std::ptrdiff_t>(s.masks_begin);
    auto last = masks_.begin() + static_cast<std::ptrdiff_t>(s.masks_end);
    auto it = std::lower_bound(first, last, c, [](const CharMask& m, CharT x) { return m.ch < x; });
    return it != last && it->ch == c ? it->mask : s.any_mask;
  }

  // Whether the whole segment `s` matches `value` at `at`. REQUIRES: it fits.
  bool MatchAt(const Segment& s, std::basic_string_view<CharT> value, std::size_t at) const {
    at += s.lead;
    for (std::size_t k = s.begin; k < s.end; ++k, ++at) {
      if (!elements_[k].any_one && elements_[k].ch != value[at])
        return false;
    }
    return true;
  }

  // The leftmost start in [from, to - core length] where the core of `s` matches; kNotFound
  // when there is none.
  std::size_t Find(const Segment& s, std::basic_string_view<CharT> value, std::size_t from,
                   std::size_t to) const {
    const std::size_t len = s.end - s.begin;
    if (to < from || to - from < len)
      return kNotFound;
    if (len == 0)
      return from;
    if (s.bit_parallel) {
      // Bit j of `state`: the core's first j + 1 elements match the text ending at i.
      const std::uint64_t done = std::uint64_t{1} << (len - 1);
      std::uint64_t state = 0;
      for (std::size_t i = from; i < to; ++i) {
        state = ((state << 1) | 1) & MaskOf(s, value[i]);
        if (state & done)
          return i + 1 - len;
      }
      return kNotFound;
    }
    if (s.inner_one) {
      for (std::size_t start = from; start + len <= to; ++start) {
        std::size_t k = 0;
        while (k < len &&
               (elements_[s.begin + k].any_one || elements_[s.begin + k].ch == value[start + k])) {
          ++k;
        }
        if (k == len)
          return start;
      }
      return kNotFound;
    }
    std::size_t k = 0;  // characters of the core matched so far
    for (std::size_t i = from; i < to; ++i) {
      while (k > 0 && value[i] != elements_[s.begin + k].ch)
        k = failure_[s.table + k - 1];
      if (value[i] == elements_[s.begin + k].ch)
        ++k;
      if (k == len)
        return i + 1 - len;
    }
    return kNotFound;
  }

  std::vector<Element> elements_;
  std::vector<Segment> segments_;       // at least one; two or more when has_run_
  std::vector<CharMask> masks_;         // character masks of the bit-parallel cores, end to end
  std::vector<std::uint32_t> failure_;  // KMP tables of the middle segments, end to end
  bool has_run_ = false;                // the pattern holds a "%"
};

// Compiles `pattern` and matches `value` against it.
template <class CharT>
bool ExprLikeMatch(std::basic_string_view<CharT> value, std::basic_string_view<CharT> pattern,
                   CharT escape) {
  return ExprLikePattern<CharT>(pattern, escape).Match(value);
}

}  // namespace qv
