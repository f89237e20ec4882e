/*
 * Tests DsFilter against a column store that Store builds from typed Row values. Maker makes
 * random rows and random filter text, each with a three-valued reference predicate. TExprParser
 * turns the text into the expression bytes, Compile checks and compiles them against Store's
 * columns, and Matches and FindFirst must agree with the reference row by row. Fixed cases cover
 * functions, arithmetic and the direct path. Damaged and over-deep byte streams must give the
 * expected status, and a failed compile leaves Matches false.
 */
#include "dsengine/ds_filter.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clientdataset/filter_expr.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/text_convert.h"

namespace qv::dsengine {
namespace {

using FT = TFieldType;
using FO = TFilterOption;
using Tri = std::optional<bool>;  // nullopt: unknown

// A column store built from typed rows, in the engine's layout.
struct Row {
  std::optional<std::string> company;   // UTF-8; stored as ANSI, variable length
  std::optional<std::string> contact;   // UTF-8; stored as ANSI, fixed width 31
  std::optional<std::u16string> name;   // variable-length wide text
  std::optional<std::u16string> label;  // fixed-width wide text (count prefix)
  std::optional<std::int32_t> qty;
  std::optional<std::int64_t> id;
  std::optional<double> price;
  // A day number of the kind TTimeStamp::Date holds; Day0 shows how one is made.
  std::optional<std::int32_t> born;  // day number
  // Stored as a 16-bit 1 or 0 by the Active column's lambda.
  std::optional<bool> active;
};

// The copy stops at 30 bytes into a zeroed slot, so the last byte of each fixed contact is always
// zero.
constexpr std::uint32_t kContactWidth = 31;
// A 2-byte count, holding the label's length in bytes, then room for 10 UTF-16 units: 22 bytes.
constexpr std::uint32_t kLabelWidth = 2 + 2 * 10;

// Columns 0 to 8 follow Fields() with field_no 1 to 9. The DsColumnData entries point into the
// vectors of data_, so copying is deleted to keep those pointers tied to their own buffers.
class Store {
 public:
  explicit Store(const std::vector<Row>& rows) : src_(rows) {
    Text8Var(0, [](const Row& r) { return r.company; });
    Fixed(1, 1, kContactWidth, [](const Row& r, std::uint8_t* out) {
      if (!r.contact)
        return false;
      const std::string a = Utf8ToAnsi(*r.contact);
      std::memcpy(out, a.data(), std::min<std::size_t>(a.size(), kContactWidth - 1));
      return true;
    });
    Wide16Var(2, [](const Row& r) { return r.name; });
    Fixed(3, 0x1007, kLabelWidth, [](const Row& r, std::uint8_t* out) {
      if (!r.label)
        return false;
      const auto bytes = static_cast<std::uint16_t>(2 * r.label->size());
      std::memcpy(out, &bytes, 2);
      std::memcpy(out + 2, r.label->data(), bytes);
      return true;
    });
    Scalar(4, 6, [](const Row& r) { return r.qty; });
    Scalar(5, 18, [](const Row& r) { return r.id; });
    Scalar(6, 7, [](const Row& r) { return r.price; });
    Scalar(7, 2, [](const Row& r) { return r.born; });
    Scalar(8, 4, [](const Row& r) -> std::optional<std::int16_t> {
      if (!r.active)
        return std::nullopt;
      return static_cast<std::int16_t>(*r.active ? 1 : 0);
    });
    // Pointers are taken only after every column is filled, since the push_backs in the builders
    // can move a vector's storage.
    for (std::size_t c = 0; c < kColumns; ++c) {
      DsColumnData& d = columns_[c];
      Data& s = data_[c];
      // Empty vectors give null pointers. The arena is set only for columns that have offsets,
      // that is the variable-length ones.
      d.fixed = s.fixed.empty() ? nullptr : s.fixed.data();
      d.offsets = s.offsets.empty() ? nullptr : s.offsets.data();
      d.arena = s.offsets.empty() ? nullptr : s.arena.data();
      d.null_bits = s.nulls.data();
    }
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::span<const DsColumnData> Columns() const { return columns_; }

  // Sizes are those the parser is given for each field, and field_no is the column index plus 1.
  static std::vector<TFilterField> Fields() {
    auto f = [](const char* name, FT type, int size, int no) {
      TFilterField x;
      x.name = name;
      x.data_type = type;
      x.size = size;
      x.field_no = no;
      return x;
    };
    return {f("Company", FT::ftString, 30, 1),  f("Contact", FT::ftString, 30, 2),
            f("Name", FT::ftWideString, 20, 3), f("Label", FT::ftWideString, 10, 4),
            f("Qty", FT::ftInteger, 0, 5),      f("Id", FT::ftLargeint, 0, 6),
            f("Price", FT::ftFloat, 0, 7),      f("Born", FT::ftDate, 0, 8),
            f("Active", FT::ftBoolean, 0, 9)};
  }

 private:
  static constexpr std::size_t kColumns = 9;
  struct Data {
    std::vector<std::uint8_t> fixed;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint8_t> arena;
    std::vector<std::uint64_t> nulls;
  };

  // One null word per 64 rows plus one, so 300 rows give 4 + 1 = 5 words.
  void Init(std::size_t c, std::uint32_t type, std::uint32_t width) {
    columns_[c] = DsColumnData{type, 0, width, width, nullptr, nullptr, nullptr, nullptr};
    data_[c].nulls.assign(src_.size() / 64 + 1, 0);
    data_[c].arena.reserve(1);  // a valid pointer even when every value is empty
  }
  // Bit r % 64 of word r / 64, the same layout IsBlank reads; row 70 is bit 6 of word 1.
  void SetNull(std::size_t c, std::size_t r) {
    data_[c].nulls[r / 64] |= std::uint64_t{1} << (r % 64);
  }

  template <class F>
  void Text8Var(std::size_t c, F get) {
    // offsets holds rows + 1 entries, and row r spans offsets[r] to offsets[r + 1]. A null row
    // repeats the offset, so 'ab', null, 'c' give 0, 2, 2, 3.
    Init(c, 1, 0);
    data_[c].offsets.push_back(0);
    for (std::size_t r = 0; r < src_.size(); ++r) {
      const auto v = get(src_[r]);
      if (!v) {
        SetNull(c, r);
      } else {
        for (char ch : Utf8ToAnsi(*v))
          data_[c].arena.push_back(static_cast<std::uint8_t>(ch));
      }
      data_[c].offsets.push_back(data_[c].arena.size());
    }
  }
  template <class F>
  void Wide16Var(std::size_t c, F get) {
    // The same layout with UTF-16LE bytes in the arena, so offsets count bytes, not code units.
    Init(c, 26, 0);
    data_[c].offsets.push_back(0);
    for (std::size_t r = 0; r < src_.size(); ++r) {
      const auto v = get(src_[r]);
      if (!v) {
        SetNull(c, r);
      } else {
        for (char16_t ch : *v) {
          data_[c].arena.push_back(static_cast<std::uint8_t>(ch & 0xFF));
          data_[c].arena.push_back(static_cast<std::uint8_t>(ch >> 8));
        }
      }
      data_[c].offsets.push_back(data_[c].arena.size());
    }
  }
  template <class F>
  void Fixed(std::size_t c, std::uint32_t type, std::uint32_t width, F put) {
    Init(c, type, width);
    // The spare byte keeps the buffer non-empty even with no rows, so the constructor's loop
    // always gets a non-null fixed pointer.
    data_[c].fixed.assign(src_.size() * width + 1, 0);
    for (std::size_t r = 0; r < src_.size(); ++r) {
      // A null row keeps its zeroed slot and sets its null bit.
      if (!put(src_[r], data_[c].fixed.data() + r * width))
        SetNull(c, r);
    }
  }
  // T is the optional's value type, so the width is sizeof(T): 4 for qty, 8 for id and price, 2
  // for active. Values are copied in native byte order.
  template <class F>
  void Scalar(std::size_t c, std::uint32_t type, F get) {
    using T = typename decltype(get(std::declval<const Row&>()))::value_type;
    Fixed(c, type, sizeof(T), [&get](const Row& r, std::uint8_t* out) {
      const auto v = get(r);
      if (v)
        std::memcpy(out, &*v, sizeof(T));
      return v.has_value();
    });
  }

  const std::vector<Row>& src_;
  std::array<DsColumnData, kColumns> columns_{};
  std::array<Data, kColumns> data_;
};

// ---------------------------------------------------------------------------------------------
// A plain reference: each condition evaluated on the typed rows, three-valued.

std::u16string U(std::string_view utf8) {
  return Utf8ToUtf16(utf8);
}
std::u16string U16Of(const std::string& utf8) {
  return U(utf8);
}
std::u16string U16Of(const std::u16string& s) {
  return s;
}
// Folds each UTF-16 unit on its own; this works for the test alphabets, whose letters are all
// single units. σ, Σ and ς all fold to σ.
std::u16string Fold(std::u16string s) {
  for (char16_t& c : s)
    c = static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
  return s;
}
// % matches any run of units, including none; _ matches exactly one unit; there is no escape
// character. For example 'a%' matches 'ab' by letting % take 'b'.
bool LikeRef(std::u16string_view v, std::u16string_view p) {
  if (p.empty())
    return v.empty();
  if (p[0] == u'%')
    return LikeRef(v, p.substr(1)) || (!v.empty() && LikeRef(v.substr(1), p));
  return !v.empty() && (p[0] == u'_' || p[0] == v[0]) && LikeRef(v.substr(1), p.substr(1));
}
// The same three-valued rule as Run's AND and OR: a false, or for OR a true, decides the result
// even beside an unknown.
Tri And(Tri a, Tri b) {
  if ((a && !*a) || (b && !*b))
    return false;
  if (a && b)
    return true;
  return std::nullopt;
}
Tri Or(Tri a, Tri b) {
  if ((a && *a) || (b && *b))
    return true;
  if (a && b)
    return false;
  return std::nullopt;
}
Tri Not(Tri a) {
  if (!a)
    return std::nullopt;
  return !*a;
}
// Any operator string not checked above is treated as >=.
template <class T>
Tri Ordered(const std::string& op, const T& a, const T& b) {
  if (op == "=")
    return a == b;
  if (op == "<>")
    return a != b;
  if (op == "<")
    return a < b;
  if (op == ">")
    return a > b;
  if (op == "<=")
    return a <= b;
  return a >= b;
}

struct Query {
  std::string text;
  std::function<Tri(const Row&)> pred;
};

using TextGetter = std::optional<std::u16string> (*)(const Row&);
struct TextField {
  const char* name;
  TextGetter get;
  bool wide;
};
// Both 8-bit columns are read back as UTF-16, so every reference compare works on UTF-16 code
// units.
const TextField kTextFields[] = {
    {"Company",
     [](const Row& r) { return r.company ? std::optional(U(*r.company)) : std::nullopt; }, false},
    {"Contact",
     [](const Row& r) { return r.contact ? std::optional(U(*r.contact)) : std::nullopt; }, false},
    {"Name", [](const Row& r) { return r.name; }, true},
    {"Label", [](const Row& r) { return r.label; }, true},
};

// fold and partial are fixed for a round and match that round's filter options, so each reference
// predicate applies the same rules as the engine.
class Maker {
 public:
  Maker(std::mt19937& rng, bool fold, bool partial) : rng_(rng), fold_(fold), partial_(partial) {}

  // The narrow alphabet has the ASCII and accented case pairs; the wide one adds all three sigma
  // forms and a Cyrillic pair. With like set, one position in five becomes % or _.
  std::string Text(bool wide, int max_len = 4, bool like = false) {
    static const char* kNarrow[] = {"a", "A", "b", "B", "é", "É"};
    static const char* kWide[] = {"a", "A", "é", "É", "σ", "Σ", "ς", "ж", "Ж"};
    std::string s;
    const int len = Pick(0, max_len);
    for (int k = 0; k < len; ++k) {
      if (like && Pick(0, 4) == 0)
        s += Pick(0, 1) ? "%" : "_";
      else
        s += wide ? kWide[Pick(0, 8)] : kNarrow[Pick(0, 5)];
    }
    return s;
  }

  Row MakeRow() {
    Row r;
    // A field is null in one row out of ten.
    auto maybe = [this] { return Pick(0, 9) != 0; };
    if (maybe())
      r.company = Text(false);
    if (maybe())
      r.contact = Text(false);
    if (maybe())
      r.name = U(Text(true));
    if (maybe())
      r.label = U(Text(true));
    if (maybe())
      r.qty = Pick(-5, 5);
    // Values near 2^53, where 2^53 + 1 has no exact double, so a compare done in doubles would
    // merge neighbouring ids.
    if (maybe())
      r.id = (std::int64_t{1} << 53) + Pick(-2, 2);
    // Multiples of 0.75 are exact in binary, and %g writes them back in full, so the constant in
    // the text equals the reference value.
    if (maybe())
      r.price = Pick(-4, 4) * 0.75;
    if (maybe())
      r.born = Day0() + Pick(-5, 5);
    if (maybe())
      r.active = Pick(0, 1) == 1;
    return r;
  }

  static std::int32_t Day0() { return DateTimeToTimeStamp(EncodeDate(2020, 1, 10)).Date; }

  Query Leaf() {
    static const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    const bool fold = fold_;
    switch (Pick(0, 9)) {
      case 0:
      // The field = constant shape, written without spaces, with a trailing * when partial. One
      // time in four the operator is <>. The reference folds both sides when fold is set and uses
      // starts_with for a partial compare.
      case 1: {  // text = or <> constant, the Locate shape
        const TextField& f = kTextFields[Pick(0, 3)];
        std::string value = Text(f.wide);
        const bool partial = partial_ && !value.empty() && Pick(0, 1) == 1;
        const std::string op = Pick(0, 3) == 0 ? "<>" : "=";
        const std::u16string c = U(value);
        return {"[" + std::string(f.name) + "]" + op + "'" + value + (partial ? "*" : "") + "'",
                [f, c, op, fold, partial](const Row& r) -> Tri {
                  auto v = f.get(r);
                  if (!v)
                    return std::nullopt;
                  std::u16string a = fold ? Fold(*v) : *v;
                  const std::u16string b = fold ? Fold(c) : c;
                  const bool eq = partial ? a.starts_with(b) : a == b;
                  return op == "=" ? eq : !eq;
                }};
      }
      case 2: {  // text ordering: always case-sensitive
        // Name one time in three, otherwise Company.
        const TextField& f = kTextFields[Pick(0, 2) == 0 ? 2 : 0];
        const std::string value = Text(f.wide);
        const std::string op = kOps[Pick(2, 5)];
        const std::u16string c = U(value);
        return {"[" + std::string(f.name) + "] " + op + " '" + value + "'",
                [f, c, op](const Row& r) -> Tri {
                  auto v = f.get(r);
                  return v ? Ordered(op, *v, c) : std::nullopt;
                }};
      }
      // The reference adds a trailing % for the * suffix of a partial pattern.
      case 3: {  // LIKE
        const TextField& f = kTextFields[Pick(0, 3)];
        const std::string pattern = Text(f.wide, 4, true);
        const bool partial = partial_ && !pattern.empty() && Pick(0, 1) == 1;
        const std::u16string c = U(pattern);
        return {"[" + std::string(f.name) + "] like '" + pattern + (partial ? "*" : "") + "'",
                [f, c, fold, partial](const Row& r) -> Tri {
                  auto v = f.get(r);
                  if (!v)
                    return std::nullopt;
                  std::u16string p = fold ? Fold(c) : c;
                  if (partial)
                    p += u'%';
                  return LikeRef(fold ? Fold(*v) : *v, p);
                }};
      }
      case 4: {
        const int n = Pick(-5, 5);
        const std::string op = kOps[Pick(0, 5)];
        return {"[Qty] " + op + " " + std::to_string(n), [n, op](const Row& r) -> Tri {
                  return r.qty ? Ordered(op, *r.qty, n) : std::nullopt;
                }};
      }
      case 5: {
        const std::int64_t n = (std::int64_t{1} << 53) + Pick(-2, 2);
        const std::string op = kOps[Pick(0, 5)];
        return {"[Id] " + op + " " + std::to_string(n), [n, op](const Row& r) -> Tri {
                  return r.id ? Ordered(op, *r.id, n) : std::nullopt;
                }};
      }
      case 6: {
        const double x = Pick(-4, 4) * 0.75;
        const std::string op = kOps[Pick(0, 5)];
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", x);
        return {"[Price] " + op + " " + buf, [x, op](const Row& r) -> Tri {
                  return r.price ? Ordered(op, *r.price, x) : std::nullopt;
                }};
      }
      case 7: {
        std::vector<int> items;
        std::string text = "[Qty] IN (";
        for (int k = Pick(1, 4); k > 0; --k) {
          items.push_back(Pick(-5, 5));
          text += std::to_string(items.back()) + (k > 1 ? ", " : ")");
        }
        return {text, [items](const Row& r) -> Tri {
                  if (!r.qty)
                    return std::nullopt;
                  return std::find(items.begin(), items.end(), *r.qty) != items.end();
                }};
      }
      // A third of the time this is the bare Boolean field; otherwise a null test, whose reference
      // is never unknown.
      case 8: {
        const bool is_null = Pick(0, 1) == 0;
        if (Pick(0, 2) == 0)
          return {"[Active]", [](const Row& r) -> Tri { return r.active; }};
        const TextField& f = kTextFields[Pick(0, 3)];
        return {"[" + std::string(f.name) + (is_null ? "] IS NULL" : "] IS NOT NULL"),
                [f, is_null](const Row& r) -> Tri { return f.get(r).has_value() != is_null; }};
      }
      // The day number is written as a 'YYYY-MM-DD' literal, and the reference compares the day
      // numbers themselves.
      default: {
        const std::int32_t day = Day0() + Pick(-5, 5);
        int y, m, d;
        DecodeDate(TimeStampToDateTime(TTimeStamp{0, day}), y, m, d);
        char buf[32];
        std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d'", y, m, d);
        const std::string op = kOps[Pick(0, 5)];
        return {"[Born] " + op + " " + buf, [day, op](const Row& r) -> Tri {
                  return r.born ? Ordered(op, *r.born, day) : std::nullopt;
                }};
      }
    }
  }

  // Each level stops at a leaf one time in three. Children are wrapped in parentheses, so the text
  // parses in the same shape as the tree of predicates.
  Query Expr(int depth) {
    if (depth == 0 || Pick(0, 2) == 0)
      return Leaf();
    switch (Pick(0, 2)) {
      case 0: {
        Query a = Expr(depth - 1);
        return {"not (" + a.text + ")", [a](const Row& r) { return Not(a.pred(r)); }};
      }
      case 1: {
        Query a = Expr(depth - 1);
        Query b = Expr(depth - 1);
        return {"(" + a.text + ") and (" + b.text + ")",
                [a, b](const Row& r) { return And(a.pred(r), b.pred(r)); }};
      }
      default: {
        Query a = Expr(depth - 1);
        Query b = Expr(depth - 1);
        return {"(" + a.text + ") or (" + b.text + ")",
                [a, b](const Row& r) { return Or(a.pred(r), b.pred(r)); }};
      }
    }
  }

  // Both bounds inclusive.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937& rng_;
  bool fold_;
  bool partial_;
};

// The row as the failure messages show it.
std::string Describe(const Row& r) {
  std::string s;
  auto text = [&s](const char* name, const auto& v) {
    s += std::string(name) + "=" + (v ? "'" + Utf16ToUtf8(U16Of(*v)) + "' " : "null ");
  };
  auto number = [&s](const char* name, const auto& v) {
    s += std::string(name) + "=" + (v ? std::to_string(*v) + " " : "null ");
  };
  text("Company", r.company);
  text("Contact", r.contact);
  text("Name", r.name);
  text("Label", r.label);
  number("Qty", r.qty);
  number("Id", r.id);
  number("Price", r.price);
  number("Born", r.born);
  number("Active", r.active);
  return s;
}

// Parses the text against Store::Fields() with the given options, then compiles the resulting
// bytes against the store's columns; returns Compile's status.
std::uint32_t CompileText(DsFilter& filter, const Store& store, std::string_view text,
                          TFilterOptions options, TParserOptions parser_options = {}) {
  const std::vector<TFilterField> fields = Store::Fields();
  TExprParser parser(fields, text, options, parser_options, "", nullptr, ClientDataSetFieldMap(),
                     true);
  return filter.Compile(parser.FilterData(), store.Columns());
}

TEST(DsFilter, MatchesAPlainReferenceOnRandomData) {
  std::mt19937 rng(20240229);
  int direct = 0;
  int program = 0;
  // round % 4 runs through the four settings: none, fold, partial, and fold with partial.
  for (int round = 0; round < 40; ++round) {
    const bool fold = round % 2 == 1;
    const bool partial = round % 4 >= 2;
    Maker maker(rng, fold, partial);
    std::vector<Row> rows;
    for (int k = 0; k < 300; ++k)
      rows.push_back(maker.MakeRow());
    const Store store(rows);
    TFilterOptions options;
    if (fold)
      options += FO::foCaseInsensitive;
    if (!partial)
      options += FO::foNoPartialCompare;
    for (int q = 0; q < 25; ++q) {
      const Query query = maker.Expr(2);
      SCOPED_TRACE(query.text + (fold ? " (case-insensitive)" : "") +
                   (partial ? " (partial)" : ""));
      DsFilter filter;
      ASSERT_EQ(CompileText(filter, store, query.text, options), kDsFilterOk);
      (filter.UsesDirectPath() ? direct : program)++;
      // The backward scan leaves first at the lowest matching row, or at rows.size() when no row
      // matches; unknown counts as no match.
      std::size_t first = rows.size();
      for (std::size_t r = rows.size(); r-- > 0;) {
        if (query.pred(rows[r]).value_or(false))
          first = r;
      }
      EXPECT_EQ(filter.FindFirst(0, rows.size()), first);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const Tri want = query.pred(rows[r]);
        ASSERT_EQ(filter.Matches(r), want.value_or(false))
            << "row " << r << ": " << Describe(rows[r]);
      }
    }
  }
  // Both counts above 50 show that the random queries reached both the direct path and the stack
  // machine.
  EXPECT_GT(direct, 50);
  EXPECT_GT(program, 50);
}

// A small fixture for the paths the random test does not reach.
std::vector<Row> FourRows() {
  std::vector<Row> rows(4);
  rows[0].company = "Larkmoor";
  rows[0].name = u"Σίσυφος";
  rows[0].qty = 3;
  rows[0].born = DateTimeToTimeStamp(EncodeDate(2021, 3, 4)).Date;
  rows[1].company = "  padded  ";
  rows[1].name = u"ÉCOLE";
  rows[1].qty = 12;
  rows[1].born = DateTimeToTimeStamp(EncodeDate(1999, 12, 31)).Date;
  rows[2].company = "larkmoor";
  rows[2].qty = -7;
  return rows;  // row 3 is all blank
}

// Expected rows follow from FourRows. For example [Qty] * 2 + 1 gives 7, 25, -13 and null, so rows
// 0 and 1 pass. Division by zero is unknown, so only row 1 passes, through the OR. Row 0's
// 2021-03-04 plus one day is after 2021-03-04. The Σίσυφος row matches 'σίσυφοσ' because folding
// makes final ς and σ equal.
TEST(DsFilter, FunctionsArithmeticAndTheLocateShape) {
  const std::vector<Row> rows = FourRows();
  const Store store(rows);
  const TParserOptions ext{TParserOption::poExtSyntax};
  struct Case {
    const char* text;
    TFilterOptions options;
    std::vector<int> rows;
    bool direct;
  } const cases[] = {
      {"[Company]='Larkmoor'", {FO::foNoPartialCompare}, {0}, true},
      {"[Company]='LARKMOOR'", {FO::foNoPartialCompare, FO::foCaseInsensitive}, {0, 2}, true},
      {"[Company]='Lark*'", {}, {0}, true},
      {"[Company]='lark*' and [Qty]=-7", {FO::foCaseInsensitive}, {2}, true},
      {"[Name]='σίσυφοσ'", {FO::foCaseInsensitive, FO::foNoPartialCompare}, {0}, true},
      {"upper([Company]) = 'LARKMOOR'", {}, {0, 2}, false},
      {"lower([Name]) = 'école'", {}, {1}, false},
      {"trim([Company]) = 'padded'", {}, {1}, false},
      {"trimleft([Company]) = 'padded  '", {}, {1}, false},
      {"substring([Company], 2, 3) = 'ark'", {}, {0, 2}, false},
      {"year([Born]) = 2021 and month([Born]) = 3 and day([Born]) = 4", {}, {0}, false},
      {"[Qty] * 2 + 1 > 6", {}, {0, 1}, false},
      {"[Qty] / 0 > 1 or [Qty] = 12", {}, {1}, false},
      {"[Born] + 1 > '2021-03-04'", {}, {0}, false},
      {"[Company] + 'x' = 'Larkmoorx'", {}, {0}, false},
      {"[Born] < getdate()", {}, {0, 1}, false},
      {"not ([Qty] > 0)", {}, {2}, false},
      {"[Company] like '%moor'", {}, {0, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DsFilter filter;
    ASSERT_EQ(CompileText(filter, store, c.text, c.options, ext), kDsFilterOk);
    EXPECT_EQ(filter.UsesDirectPath(), c.direct);
    std::vector<int> got;
    for (int r = 0; r < 4; ++r) {
      if (filter.Matches(static_cast<std::uint64_t>(r)))
        got.push_back(r);
    }
    EXPECT_EQ(got, c.rows);
  }
}

// The undamaged stream from which each damage case starts; the offsets in the cases are positions
// within it.
TExprData LocateExpr() {
  const std::vector<TFilterField> fields = Store::Fields();
  TExprParser parser(fields, "[Company]='Larkmoor'", {FO::foNoPartialCompare}, {}, "", nullptr,
                     ClientDataSetFieldMap(), true);
  return parser.FilterData();
}

TEST(DsFilter, RejectsDamagedExpressions) {
  const std::vector<Row> rows = FourRows();
  const Store store(rows);
  const TExprData good = LocateExpr();
  // Writes a 16-bit value low byte first, at a fixed offset of the copy.
  auto put16 = [](TExprData& d, std::size_t at, std::uint16_t v) {
    d.at(at) = static_cast<std::uint8_t>(v);
    d.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
  };
  struct Case {
    const char* what;
    std::function<void(TExprData&)> damage;
    std::uint32_t status;
  } const cases[] = {
      {"shorter than a header", [](TExprData& d) { d.resize(9); }, kDsFilterBadHeader},
      {"another version", [&](TExprData& d) { put16(d, 0, 3); }, kDsFilterBadHeader},
      {"total beyond the bytes", [&](TExprData& d) { put16(d, 2, 400); }, kDsFilterBadHeader},
      {"literal area before the nodes", [&](TExprData& d) { put16(d, 8, 8); }, kDsFilterBadHeader},
      {"no nodes", [&](TExprData& d) { put16(d, 8, 10); }, kDsFilterBadNode},
      {"operand outside the node area", [&](TExprData& d) { put16(d, 18, 200); }, kDsFilterBadNode},
      {"a node that is its own operand", [&](TExprData& d) { put16(d, 18, 0); },
       kDsFilterNodeReused},
      {"two operands on one node", [&](TExprData& d) { put16(d, 20, 12); }, kDsFilterNodeReused},
      {"unknown node class", [&](TExprData& d) { put16(d, 10, 7); }, kDsFilterBadNode},
      {"field number beyond the columns", [&](TExprData& d) { put16(d, 30, 99); },
       kDsFilterBadField},
      {"field number 0", [&](TExprData& d) { put16(d, 30, 0); }, kDsFilterBadField},
      {"name block beyond the literals", [&](TExprData& d) { put16(d, 32, 100); },
       kDsFilterBadNode},
      {"constant beyond the literals", [&](TExprData& d) { put16(d, 46, 260); },
       kDsFilterBadConstant},
      {"unknown constant type", [&](TExprData& d) { put16(d, 42, 77); }, kDsFilterBadConstant},
      {"aggregate operator", [&](TExprData& d) { put16(d, 14, 22); }, kDsFilterUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TExprData bad = good;
    c.damage(bad);
    DsFilter filter;
    const std::uint32_t status = filter.Compile(bad, store.Columns());
    EXPECT_EQ(status, c.status);
    // Status codes fit in 16 bits and each has a message text.
    EXPECT_LT(status, 0x10000u);
    EXPECT_NE(DsFilterStatusText(status), nullptr);
    EXPECT_FALSE(filter.Matches(0));
  }
  DsFilter filter;
  // The undamaged stream compiles, and row 0, whose Company is 'Larkmoor', matches.
  EXPECT_EQ(filter.Compile(good, store.Columns()), kDsFilterOk);
  EXPECT_TRUE(filter.Matches(0));
}

TEST(DsFilter, BoundsNestingDepth) {
  // NOT over NOT ... over a Boolean constant, deeper than the evaluator follows.
  const int depth = kDsFilterMaxDepth + 10;
  TExprData d(10, 0);
  auto u16 = [&d](std::uint16_t v) {
    d.push_back(static_cast<std::uint8_t>(v));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Each node is five 16-bit words, 10 bytes, so the last word of node k is 10 * (k + 1); below
  // them comes the constant node, then the literal area.
  for (int k = 0; k < depth; ++k) {
    u16(1), u16(0), u16(9), u16(0), u16(static_cast<std::uint16_t>(10 * (k + 1)));
  }
  u16(5), u16(0), u16(14), u16(0), u16(4), u16(2), u16(0);  // Boolean constant
  const std::size_t literal_start = d.size();
  u16(1);
  // The header is written last into the ten zero bytes reserved at the start, because it holds the
  // total size and the literal offset, known only now.
  const std::uint16_t header[] = {2, static_cast<std::uint16_t>(d.size()), 0xFFFF, 10,
                                  static_cast<std::uint16_t>(literal_start)};
  std::memcpy(d.data(), header, sizeof header);
  const std::vector<Row> rows = FourRows();
  const Store store(rows);
  DsFilter filter;
  EXPECT_EQ(filter.Compile(d, store.Columns()), kDsFilterTooDeep);
}

TEST(DsFilter, SurvivesRandomlyDamagedExpressions) {
  const std::vector<Row> rows = FourRows();
  const Store store(rows);
  const std::vector<TFilterField> fields = Store::Fields();
  TExprParser parser(fields,
                     "([Company] like 'L%' or [Qty] IN (1, 2, 3)) and upper([Name]) <> 'X' and "
                     "not ([Born] > '2020-01-01') and [Company]='Lark*'",
                     {FO::foCaseInsensitive}, {TParserOption::poExtSyntax}, "", nullptr,
                     ClientDataSetFieldMap(), true);
  const TExprData good = parser.FilterData();
  std::mt19937 rng(7);
  int compiled = 0;
  for (int round = 0; round < 3000; ++round) {
    TExprData bad = good;
    const int flips = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int k = 0; k < flips; ++k) {
      // One to four random bytes are overwritten, and every 50th round also cuts the stream to a
      // random length, possibly to nothing.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bad.size() - 1)(rng);
      bad[at] = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
    }
    if (round % 50 == 0)
      bad.resize(std::uniform_int_distribution<std::size_t>(0, bad.size())(rng));
    DsFilter filter;
    const std::uint32_t status = filter.Compile(bad, store.Columns());
    ASSERT_LT(status, 0x10000u);
    if (status != kDsFilterOk)
      continue;
    ++compiled;
    // Every stream that compiles must then run on each row without failing; the results themselves
    // are not checked.
    for (std::uint64_t r = 0; r < rows.size(); ++r)
      filter.Matches(r);
  }
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace qv::dsengine
