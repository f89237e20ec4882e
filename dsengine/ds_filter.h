#pragma once
// The engine's evaluator of binary filter expressions: the trees that AttachFilter and
// SeekByFilter receive, tested against the rows of the engine's column store.
//
//   DsFilter filter;
//   if (std::uint32_t status = filter.Compile(expr, columns); status != 0)
//     return status;                  // an invalid expression, below 0x10000
//   for (std::uint64_t row : order)
//     if (filter.Matches(row)) ...
//
// Compile reads the expression once per call: it checks the header, that every node and every
// operand lies inside its area, that no node is reached twice (so a damaged tree can neither
// loop nor blow up) and that every field number names a column, then turns the tree into one
// of two forms:
// - a conjunction of field = constant tests (what Locate writes): each test is a length check
//   and a memcmp for text, or one integer compare, chosen once per column;
// - a small stack machine over the whole tree for everything else, whose stack and text
//   buffers are kept from row to row: a row allocates nothing (except LIKE with a pattern that
//   is not a constant, which is compiled per row).
//
// Semantics:
// - Blank values follow three-valued logic: a comparison, LIKE, IN or arithmetic with a blank
//   operand is unknown; NOT unknown is unknown; AND and OR as in SQL; a row matches only when
//   the whole expression is true. IS NULL / IS NOT NULL test blankness.
// - Text compares by unsigned 8-bit byte or UTF-16 code unit; 8-bit text beside wide text is
//   read as Latin-1. A partial compare tests that the value starts with the constant.
// - Case-insensitive compares use one case fold: Unicode simple case folding (ICU's
//   u_foldCase, default mapping) per code point, with an ASCII table as the fast path; 8-bit
//   text is folded by a table that folds ASCII and the windows-1252 letters the same way.
// - LIKE: "%" any run, "_" any one character, no escape; a partial LIKE has "%" appended.
// - Numbers compare exactly between integers and between decimals, otherwise as long double.
//   Dates, times, date-times and time stamps compare as milliseconds since 0001-01-01.
//   Arithmetic gives a float (a date-time for temporal +/- days; days for temporal - temporal);
//   division by zero is unknown.
// - Functions: UPPER, LOWER, SUBSTRING, TRIM, TRIMLEFT, TRIMRIGHT, YEAR, MONTH, DAY, HOUR,
//   MINUTE, SECOND, DATE, TIME, GETDATE. Aggregates and assignments are not filters
//   (kDsFilterUnsupported).
//
// Thread safety: a DsFilter is used by one thread at a time (Matches reuses its buffers). The
// columns are borrowed: they must stay unchanged from Compile to the last Matches.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dsengine/ds_column_data.h"

namespace qv::dsengine {

// Statuses of Compile. All are below 0x10000, as every engine status.
inline constexpr std::uint32_t kDsFilterOk = 0;
inline constexpr std::uint32_t kDsFilterBadHeader = 0x2F01;     // size, version or area starts
inline constexpr std::uint32_t kDsFilterBadNode = 0x2F02;       // node or operand outside its area
inline constexpr std::uint32_t kDsFilterNodeReused = 0x2F03;    // a node reached twice
inline constexpr std::uint32_t kDsFilterBadField = 0x2F04;      // no such column, or unreadable
inline constexpr std::uint32_t kDsFilterBadConstant = 0x2F05;   // constant type or size
inline constexpr std::uint32_t kDsFilterTypeMismatch = 0x2F06;  // operands that cannot meet
inline constexpr std::uint32_t kDsFilterUnsupported = 0x2F07;   // an operator or function
inline constexpr std::uint32_t kDsFilterTooDeep = 0x2F08;       // nesting beyond kDsFilterMaxDepth

inline constexpr int kDsFilterMaxDepth = 2048;

// The message text of a status of this unit; nullptr for any other status.
const char* DsFilterStatusText(std::uint32_t status);

// One field = constant test of the direct path (internal).
struct DsDirectTest {
  bool (*test)(const DsDirectTest&, std::uint64_t row);
  std::uint64_t (*scan)(const DsDirectTest&, std::uint64_t from, std::uint64_t to);
  const DsColumnData* column;
  const std::uint8_t* value;  // the constant's text bytes (folded for a case-insensitive test)
  std::uint64_t length;       // bytes (8-bit text) or code units (wide text) to compare
  std::int64_t number;        // the constant of an integer test
  bool negate;                // <> instead of =
};

class DsFilter {
 public:
  DsFilter();
  DsFilter(const DsFilter&) = delete;
  DsFilter& operator=(const DsFilter&) = delete;
  ~DsFilter();

  // Validates `expr` against `columns` (field number n is columns[n - 1]) and compiles it.
  // Answers kDsFilterOk, or one of the statuses above; after a failure Matches is false.
  std::uint32_t Compile(std::span<const std::uint8_t> expr, std::span<const DsColumnData> columns);

  // True when row `row` satisfies the expression. REQUIRES: row < the columns' row count.
  bool Matches(std::uint64_t row) { return match_(*this, row); }

  // The first row in [from, to) that satisfies the expression, in storage order; `to` when
  // none does. A single field = constant test runs as one specialised loop.
  // REQUIRES: to <= the columns' row count.
  std::uint64_t FindFirst(std::uint64_t from, std::uint64_t to);

  // Whether Compile chose the field = constant path (for tests and benchmarks).
  bool UsesDirectPath() const { return !direct_.empty(); }

  struct Impl;

 private:
  using DirectTest = DsDirectTest;

  static bool MatchNothing(DsFilter&, std::uint64_t) { return false; }
  static bool MatchDirect(DsFilter& f, std::uint64_t row);
  static bool MatchDirectOne(DsFilter& f, std::uint64_t row);
  static bool MatchProgram(DsFilter& f, std::uint64_t row);

  bool (*match_)(DsFilter&, std::uint64_t) = MatchNothing;
  std::vector<DirectTest> direct_;
  std::unique_ptr<Impl> impl_;  // the stack machine
};

}  // namespace qv::dsengine
