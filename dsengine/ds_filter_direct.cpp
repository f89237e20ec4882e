// The direct path of the filter evaluator: field = constant tests, each specialised for its
// column's kind, chosen once per column when the expression is compiled.

#include <cstring>

#include "dsengine/ds_filter_internal.h"

namespace qv::dsengine {

using namespace dsfilter;

namespace {

// The direct path: field = constant tests.

// Row `row` of a text column, inlined into each direct test.
template <bool kWide, bool kVar>
[[gnu::always_inline]] inline TextRef RowText(const DsColumnData& c, std::uint64_t row) {
  // The row spans offsets[row] to offsets[row + 1] in the arena, and a decreasing pair gives empty
  // text. Wide lengths are in code units, so 7 bytes give 3 units.
  if constexpr (kVar) {
    const std::uint64_t begin = c.offsets[row];
    const std::uint64_t end = c.offsets[row + 1];
    const std::uint64_t bytes = end >= begin ? end - begin : 0;
    return {c.arena + begin, kWide ? bytes / 2 : bytes, kWide};
  } else {
    // Fixed rows are `width` bytes each, the row starting at row * width.
    const std::uint8_t* f = c.fixed + row * c.width;
    if constexpr (kWide) {
      // The 16-bit byte-count prefix is clamped to width - 2. Width 10 with a prefix of 20 gives 8
      // bytes, that is, 4 units.
      return {f + 2, std::min<std::uint64_t>(Load16(f), c.width - 2) / 2, true};
    } else {
      // Fixed 8-bit text ends at the first zero, or fills the whole width.
      const void* zero = std::memchr(f, 0, c.width);
      return {f,
              zero != nullptr
                  ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(zero) - f)
                  : c.width,
              false};
    }
  }
}

// Combines the length rule (equal or prefix) with case folding.
enum class Mode { kExact, kFold, kPrefix, kPrefixFold };

template <bool kWide, bool kVar, Mode kMode>
[[gnu::always_inline]] inline bool TextTest(const DsColumnData& c, const std::uint8_t* value,
                                            std::uint64_t length, std::uint64_t row) {
  const TextRef t = RowText<kWide, kVar>(c, row);
  constexpr bool kPrefix = kMode == Mode::kPrefix || kMode == Mode::kPrefixFold;
  constexpr bool kFold = kMode == Mode::kFold || kMode == Mode::kPrefixFold;
  // A prefix test needs at least `length` units, an exact test exactly `length`. With length 3,
  // "abcd" passes this check and "ab" fails.
  if (kPrefix ? t.n < length : t.n != length)
    return false;
  const std::uint64_t bytes = kWide ? 2 * length : length;
  if (!kFold)
    return std::memcmp(t.p, value, bytes) == 0;
  if (!kWide) {
    const auto& f = Tables().fold;
    for (std::uint64_t i = 0; i < length; ++i) {
      // The table is applied to the row's bytes only.
      if (f[t.p[i]] != value[i])  // the constant is folded already
        return false;
    }
    return true;
  }
  // ASCII code units compare through the table; the rest as folded code points.
  const TextRef v{value, length, true};
  // i and j advance separately because Next consumes a surrogate pair as one code point. Both must
  // end exactly at `length`.
  std::uint64_t i = 0;
  std::uint64_t j = 0;
  while (i < length && j < length) {
    const std::uint32_t a = t.Unit(i);
    const std::uint32_t b = v.Unit(j);
    if (a < 0x80 && b < 0x80) {
      if (Tables().fold[a] != b)
        return false;
      ++i;
      ++j;
      continue;
    }
    if (FoldCodePoint(t.Next(i)) != v.Next(j))
      return false;
  }
  return i == length && j == length;
}

// Reads a T from the row's fixed slot and widens it to int64. A uint32 value of 0xFFFFFFFF stays
// 4294967295, so it never equals -1.
template <class T>
bool IntTest(const DsColumnData& c, std::int64_t number, std::uint64_t row) {
  return static_cast<std::int64_t>(LoadAs<T>(c.fixed + row * c.width)) == number;
}

// The predicates of the direct tests as types, so that the test of one row and the scan of a
// range are both instantiated around them.
template <bool kWide, bool kVar, Mode kMode>
struct TextPred {
  static bool Test(const DsDirectTest& d, std::uint64_t row) {
    return TextTest<kWide, kVar, kMode>(*d.column, d.value, d.length, row);
  }
};
template <class T>
struct IntPred {
  static bool Test(const DsDirectTest& d, std::uint64_t row) {
    return IntTest<T>(*d.column, d.number, row);
  }
};

// Bind stores these instantiations as function pointers, so each predicate is inlined into both
// the one-row test and the range scan.
template <class Pred>
bool TestRow(const DsDirectTest& d, std::uint64_t row) {
  return Pred::Test(d, row);
}
template <class Pred>
std::uint64_t ScanRows(const DsDirectTest& d, std::uint64_t from, std::uint64_t to) {
  for (; from < to; ++from) {
    // Blank rows never match, for either = or <>. Comparing the result with negate flips the test
    // for <>.
    if (!IsBlank(*d.column, from) && Pred::Test(d, from) != d.negate)
      return from;
  }
  return to;
}
template <class Pred>
void Bind(DsDirectTest& t) {
  t.test = TestRow<Pred>;
  t.scan = ScanRows<Pred>;
}
template <bool kWide, bool kVar>
void BindText(DsDirectTest& t, Mode mode) {
  switch (mode) {
    case Mode::kExact:
      return Bind<TextPred<kWide, kVar, Mode::kExact>>(t);
    case Mode::kFold:
      return Bind<TextPred<kWide, kVar, Mode::kFold>>(t);
    case Mode::kPrefix:
      return Bind<TextPred<kWide, kVar, Mode::kPrefix>>(t);
    case Mode::kPrefixFold:
      return Bind<TextPred<kWide, kVar, Mode::kPrefixFold>>(t);
  }
}

}  // namespace

bool DsFilter::MatchDirectOne(DsFilter& f, std::uint64_t row) {
  const DirectTest& t = f.direct_.front();
  // For <>, a row matches when the test fails: 'b' <> 'a' is true.
  return !IsBlank(*t.column, row) && t.test(t, row) != t.negate;
}

std::uint64_t DsFilter::FindFirst(std::uint64_t from, std::uint64_t to) {
  // A single test runs its own scan loop. Otherwise match_ runs per row; after a failed Compile
  // that is MatchNothing, which gives `to`.
  if (direct_.size() == 1)
    return direct_.front().scan(direct_.front(), from, to);
  for (; from < to; ++from) {
    if (match_(*this, from))
      return from;
  }
  return to;
}

bool DsFilter::MatchDirect(DsFilter& f, std::uint64_t row) {
  for (const DirectTest& t : f.direct_) {
    // Every test must hold; the first blank or failing one ends the check.
    if (IsBlank(*t.column, row) || t.test(t, row) == t.negate)
      return false;
  }
  return true;
}

bool DsFilter::MatchProgram(DsFilter& f, std::uint64_t row) {
  return f.impl_->Run(row);
}

// ---------------------------------------------------------------------------------------------
// Building a direct test.

namespace dsfilter {

// Builds the direct test of `column` (of kind `kind`) against the constant `v`; false when the
// pair has no direct form (mixed text widths, a non-integer constant beside integers, ...).
bool MakeDirectTest(const DsColumnData& column, ColKind kind, std::uint32_t op, bool fold,
                    std::uint32_t partial, const Value& v, std::deque<std::string>& folded,
                    DsDirectTest& t) {
  const bool var = kind == ColKind::kText8Var || kind == ColKind::kText16Var;
  // Kinds not listed here return false, and the expression falls back to the stack machine.
  switch (kind) {
    case ColKind::kText8Var:
    case ColKind::kText8Fixed:
      if (v.kind != VK::kText8)
        return false;
      break;
    case ColKind::kText16Var:
    case ColKind::kText16Fixed:
      if (v.kind != VK::kText16)
        return false;
      break;
    case ColKind::kInt8:
    case ColKind::kInt16:
    case ColKind::kInt32:
    case ColKind::kInt64:
    case ColKind::kUInt8:
    case ColKind::kUInt16:
    case ColKind::kUInt32:
      // Integer columns take only integer constants, with no folding and no partial count.
      if (v.kind != VK::kInt || fold || partial != 0)
        return false;
      break;
    default:
      return false;
  }
  t.column = &column;
  t.negate = op == DS_OP_NE;
  if (!v.IsText()) {
    t.number = v.i;
    switch (kind) {
      case ColKind::kInt8:
        Bind<IntPred<std::int8_t>>(t);
        break;
      case ColKind::kInt16:
        Bind<IntPred<std::int16_t>>(t);
        break;
      case ColKind::kInt32:
        Bind<IntPred<std::int32_t>>(t);
        break;
      case ColKind::kInt64:
        Bind<IntPred<std::int64_t>>(t);
        break;
      case ColKind::kUInt8:
        Bind<IntPred<std::uint8_t>>(t);
        break;
      case ColKind::kUInt16:
        Bind<IntPred<std::uint16_t>>(t);
        break;
      default:
        // kUInt32 is the only integer kind that reaches this default.
        Bind<IntPred<std::uint32_t>>(t);
        break;
    }
    return true;
  }
  const bool wide = v.kind == VK::kText16;
  std::uint64_t length = v.n;
  Mode mode = fold ? Mode::kFold : Mode::kExact;
  // A partial count clips the compared length. Partial 3 with "abcdef" compares 3 units as a
  // prefix; partial 10 with "abc" compares 3.
  if (partial != 0) {
    length = std::min<std::uint64_t>(partial, v.n);
    mode = fold ? Mode::kPrefixFold : Mode::kPrefix;
  }
  t.length = length;
  t.value = v.p;
  if (fold) {
    // The constant is folded once here; rows are folded as they are compared.
    std::string& buf = folded.emplace_back();
    const TextRef text = v.Text();
    if (!wide) {
      for (std::uint64_t k = 0; k < v.n; ++k)
        buf.push_back(static_cast<char>(Tables().fold[text.p[k]]));
    } else {
      // Each 16-bit unit is written low byte first.
      auto put = [&buf](std::uint32_t u) {
        buf.push_back(static_cast<char>(u & 0xFF));
        buf.push_back(static_cast<char>(u >> 8));
      };
      for (std::uint64_t k = 0; k < v.n;) {
        const std::uint32_t cp = FoldCodePoint(text.Next(k));
        if (cp >= 0x10000) {
          put(0xD800 + ((cp - 0x10000) >> 10));
          put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          put(cp);
        }
      }
    }
    t.value = reinterpret_cast<const std::uint8_t*>(buf.data());
    // Caps the length at the folded buffer's size, counted in code units for wide text.
    t.length = std::min<std::uint64_t>(length, wide ? buf.size() / 2 : buf.size());
  }
  // The text width and fixed or variable storage select one of four BindText instantiations, and
  // `mode` selects the predicate within it.
  if (wide)
    var ? BindText<true, true>(t, mode) : BindText<true, false>(t, mode);
  else
    var ? BindText<false, true>(t, mode) : BindText<false, false>(t, mode);
  return true;
}

}  // namespace dsfilter

}  // namespace qv::dsengine
