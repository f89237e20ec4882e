// Rows whose stored versions were packed (CompactVersions) must read and change exactly like rows
// with full-width buffers: a randomised model of the row life, storage round trips, import and
// copy, and sorted views over packed rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dats_constraint.h"
#include "engine/dats_journal.h"
#include "engine/dats_manager.h"
#include "engine/dats_merge.h"
#include "engine/dats_row.h"
#include "engine/dats_row_list.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using DT = TQvDataType;
using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using LO = TQvLocateOption;

// Checks that rows packed by CompactVersions read and change exactly like rows with full-width
// buffers, comparing every column of every version by both the raw GetData and the variant
// GetData. RowModel drives a table with random steps and keeps the values each version must show,
// checking the whole table after every step. Fixed tables filled by FillStates are compared plain
// against packed after storage round trips, imports, copies and merges, and then the same
// EditScript runs on both. Sorted views over FillKeys rows must give the same order and search
// answers. Every comparison answers an empty string on agreement, or a description of the first
// difference, so ASSERT_EQ against "" prints where the tables diverge.
constexpr RV kVersions[] = {RV::rvOriginal, RV::rvCurrent, RV::rvProposed, RV::rvDefault};

// Labels a version for difference messages; any value other than the first three reads as
// "rvDefault".
const char* VersionName(RV v) {
  switch (v) {
    case RV::rvOriginal:
      return "rvOriginal";
    case RV::rvCurrent:
      return "rvCurrent";
    case RV::rvProposed:
      return "rvProposed";
    default:
      return "rvDefault";
  }
}

// ---- Columns and values -------------------------------------------------------------------------

struct ColSpec {
  const char* name;
  DT type;
  // Declared width, and 0 leaves the column's default size; ValueSource also reads 0 as "up to 300
  // characters".
  std::uint32_t size;
};

// Every inline string kind at several widths (1, odd, 40), a string wider than the list's
// InlineDataSize (a blob slot), a memo and the fixed types.
constexpr ColSpec kCols[] = {
    {"ID", DT::dtInt32, 0},        {"W1", DT::dtWideString, 1},
    {"W10", DT::dtWideString, 10}, {"W40", DT::dtWideString, 40},
    {"A1", DT::dtAnsiString, 1},   {"A7", DT::dtAnsiString, 7},
    {"A40", DT::dtAnsiString, 40}, {"B1", DT::dtByteString, 1},
    {"B16", DT::dtByteString, 16}, {"WBig", DT::dtWideString, 1001},
    {"Memo", DT::dtWideMemo, 0},   {"Money", DT::dtCurrency, 0},
    {"Num", DT::dtBCD, 0},         {"Ratio", DT::dtDouble, 0},
    {"When", DT::dtDateTime, 0},   {"Flag", DT::dtBoolean, 0},
    {"Key", DT::dtGUID, 0},
};
// 17 columns; the calculated column RowModel adds takes the next index, 17.
constexpr std::int32_t kColCount = static_cast<std::int32_t>(std::size(kCols));
// Positions in kCols, which AddColumns keeps as column indexes (W10 2, W40 3, A40 6, WBig 9, Memo
// 10); they must move with any reordering of kCols.
constexpr std::int32_t kW10 = 2;
constexpr std::int32_t kW40 = 3;
constexpr std::int32_t kA40 = 6;
constexpr std::int32_t kWBig = 9;
constexpr std::int32_t kMemo = 10;

// Adds the columns in kCols order, so a column's index is its position in kCols; a size is set
// only when nonzero, and the BCD column gets precision 18 and scale 4.
void AddColumns(TQvDatSTable& t) {
  for (const ColSpec& c : kCols) {
    TQvDatSColumn& col = t.Columns().Add(c.name, c.type);
    if (c.size != 0)
      col.SetSize(c.size);
    if (c.type == DT::dtBCD) {
      col.SetPrecision(18);
      col.SetScale(4);
    }
  }
}

// Raw lengths of these types count 16-bit units, so ReadCell doubles them to get a byte count.
bool IsWide(DT t) {
  return t == DT::dtWideString || t == DT::dtWideMemo;
}

// What one column of one version reads: the raw bytes (with the length the raw read answers)
// and the variant.
struct Cell {
  bool null = true;
  // The length GetData answers: characters for wide types, bytes for the others.
  std::uint32_t length = 0;
  // Copy of the raw bytes, left empty for a null cell.
  std::string bytes;
  Variant value = Variant::Null();
};
using Values = std::vector<Cell>;

// A null raw read leaves length 0 and no bytes, while the variant is still read. Example: W10
// holding "abc" gives length 3 and six bytes.
Cell ReadCell(const TQvDatSRow& row, std::int32_t col, RV version) {
  Cell c;
  const std::byte* data = nullptr;
  std::uint32_t length = 0;
  c.null = !row.GetData(col, version, data, length);
  c.value = row.GetData(col, version);
  if (!c.null) {
    c.length = length;
    // The memo type counts as wide too, so its length is doubled as well.
    const std::size_t n = IsWide(row.OwnerTable().Columns().ItemsI(col).DataType())
                              ? std::size_t{length} * 2
                              : std::size_t{length};
    c.bytes.assign(reinterpret_cast<const char*>(data), n);
  }
  return c;
}

// Kinds must agree first. Byte arrays compare element by element, both string kinds by their text,
// and every other kind through VarEquals.
bool SameVariant(const Variant& a, const Variant& b) {
  if (a.Kind() != b.Kind())
    return false;
  switch (a.Kind()) {
    case VariantKind::kNull:
      return true;
    case VariantKind::kByteArray: {
      auto x = a.Bytes();
      auto y = b.Bytes();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    }
    case VariantKind::kAnsiString:
      return a.ToString() == b.ToString();
    case VariantKind::kUnicodeString:
      return a.ToUnicodeString() == b.ToUnicodeString();
    default:
      return VarEquals(a, b);
  }
}

std::string Describe(const Cell& c) {
  if (c.null)
    return "<null>";
  // Shows the raw length with the variant's text, so a cell whose raw read has data but whose
  // variant is null can still be spotted.
  std::ostringstream s;
  s << "len " << c.length << " '" << (c.value.IsNull() ? "<null variant>" : VarToStr(c.value))
    << "'";
  return s.str();
}

// Empty when every column of `version` of `row` reads as `want` (nullptr: all null), by raw
// read and, with `variants`, by variant read as well.
std::string CompareVersion(const TQvDatSRow& row, RV version, const Values* want,
                           bool variants = true) {
  // A default Cell is null; it stands for every column when `want` is nullptr.
  static const Cell kNull;
  const std::int32_t n = row.OwnerTable().Columns().Count();
  for (std::int32_t i = 0; i < n; ++i) {
    const Cell& w = want ? (*want)[static_cast<std::size_t>(i)] : kNull;
    const std::byte* data = nullptr;
    std::uint32_t length = 0;
    // Presence must agree first: a raw read that answers false must be expected null.
    const bool has = row.GetData(i, version, data, length);
    bool same = has == !w.null;
    if (same && has) {
      // An expected empty byte string checks the length only, so a zero-length non-null value
      // needs no data comparison.
      same = length == w.length &&
             (w.bytes.empty() || std::memcmp(data, w.bytes.data(), w.bytes.size()) == 0);
    }
    // Variant reads are optional so that Check can restrict them to the touched row on most steps.
    if (same && variants) {
      Variant v = row.GetData(i, version);
      same = w.null ? v.IsNull() : SameVariant(w.value, v);
    }
    if (!same) {
      // Reports the first column that differs, with a fresh ReadCell of what the row actually
      // holds.
      return std::string(VersionName(version)) + " column " +
             row.OwnerTable().Columns().ItemsI(i).Name() + ": want " + Describe(w) + ", got " +
             Describe(ReadCell(row, i, version));
    }
  }
  return {};
}

// Empty when the two rows have the same state and read the same in every version.
std::string CompareRows(const TQvDatSRow& want, const TQvDatSRow& got) {
  // The expectation is read from `want` itself, all four versions by ReadCell, so `want` serves as
  // the reference.
  if (want.RowState() != got.RowState())
    return "state differs";
  for (RV v : kVersions) {
    Values w;
    for (std::int32_t i = 0; i < want.OwnerTable().Columns().Count(); ++i)
      w.push_back(ReadCell(want, i, v));
    std::string d = CompareVersion(got, v, &w);
    if (!d.empty())
      return d;
  }
  return {};
}

std::string CompareTables(const TQvDatSTable& want, const TQvDatSTable& got) {
  // Rows are paired by position, so both tables must keep the same order.
  if (want.Rows().Count() != got.Rows().Count()) {
    return "row count " + std::to_string(got.Rows().Count()) + ", want " +
           std::to_string(want.Rows().Count());
  }
  for (std::int32_t r = 0; r < want.Rows().Count(); ++r) {
    std::string d = CompareRows(want.Rows().GetItemsI(r), got.Rows().GetItemsI(r));
    if (!d.empty())
      return "row " + std::to_string(r) + ": " + d;
  }
  return {};
}

// Packs every row's stored versions in place.
void CompactAll(TQvDatSTable& t) {
  for (TQvDatSRow* r : t.Rows().Items())
    r->CompactVersions();
}

// Random values of a column: nulls, empty strings, full-width strings, odd lengths.
class ValueSource {
 public:
  // A fixed seed repeats the same sequence, which is what lets FillStates build twin tables.
  explicit ValueSource(std::uint32_t seed) : rng_(seed) {}

  // Modulo draw in [0, n); n == 0 answers 0 without advancing the generator.
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : rng_() % n; }

  Variant Random(const ColSpec& c) {
    // One draw in eight is null, whatever the type.
    if (Below(8) == 0)
      return Variant::Null();
    switch (c.type) {
      case DT::dtInt32:
        return Variant(static_cast<int>(rng_()));
      case DT::dtWideString:
      case DT::dtWideMemo: {
        static const char16_t kChars[] = u"abcXYZ 019\u00fc\u03a9\u4e2d";
        std::u16string s(Length(c), u' ');
        for (char16_t& ch : s)
          ch = kChars[Below(std::size(kChars) - 1)];
        return Variant(s);
      }
      case DT::dtAnsiString: {
        static const char kChars[] = "abcXYZ 019\xe9";
        std::string s(Length(c), ' ');
        for (char& ch : s)
          ch = kChars[Below(std::size(kChars) - 1)];
        return Variant::FromAnsi(s);
      }
      case DT::dtByteString: {
        std::vector<std::uint8_t> b(Length(c));
        for (std::uint8_t& x : b)
          x = static_cast<std::uint8_t>(Below(4) == 0 ? 0 : rng_());
        return Variant::FromBytes(std::move(b));
      }
      case DT::dtCurrency:
        return Variant(Currency::FromRaw(static_cast<std::int64_t>(rng_()) * 1000 - 2000000000000));
      case DT::dtBCD: {
        // A sign half the time, up to eight integer digits, and a fraction that always has four
        // digits (1000 to 9999), matching scale 4.
        std::string s = (Below(2) ? "-" : "") + std::to_string(rng_() % 100000000) + "." +
                        std::to_string(1000 + Below(9000));
        return Variant(StrToBcd(s));
      }
      case DT::dtDouble:
        // Dividing a 32-bit integer by 64 gives a fraction a double holds exactly.
        return Variant(static_cast<double>(static_cast<std::int32_t>(rng_())) / 64.0);
      case DT::dtDateTime:
        // A whole day count plus a whole number of minutes, as a fraction of a day.
        return Variant::FromDateTime(40000.0 + Below(20000) + Below(1440) / 1440.0);
      case DT::dtBoolean:
        return Variant(Below(2) == 1);
      case DT::dtGUID: {
        static const char kHex[] = "0123456789ABCDEF";
        // 32 hex digits in braces, with hyphens before positions 8, 12, 16 and 20, handed over as
        // a UTF-8 variant.
        std::string g = "{";
        for (int i = 0; i < 32; ++i) {
          if (i == 8 || i == 12 || i == 16 || i == 20)
            g += '-';
          g += kHex[Below(16)];
        }
        g += '}';
        return Variant::FromUtf8(g);
      }
      default:
        return Variant::Null();
    }
  }

 private:
  // 0, 1, full width, or anything between; memos up to 300 characters.
  std::size_t Length(const ColSpec& c) {
    // Each of 0, 1 and full width has a one-in-five chance; the remaining two-in-five draw
    // uniformly from 0 to max. Example: W10 gives 0, 1, 10, or any value from 0 to 10.
    const std::uint32_t max = c.size == 0 ? 300 : c.size;
    switch (Below(5)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return max;
      default:
        return Below(max + 1);
    }
  }

  std::mt19937 rng_;
};

// The factory registry with both storage formats and the expression parser, and the engine's
// stored classes (what an earlier test tore down is set up again).
void EnsureServices() {
  // A storage is registered only when creating it fails, so repeated calls across tests do not
  // register a format twice.
  InitFactories();
  if (!CreateStanInterface<IQvStanStorage>(false, "BIN"))
    RegisterBinStorage();
  if (!CreateStanInterface<IQvStanStorage>(false, "JSON"))
    RegisterJSONStorage();
  RegisterExpressionParser();
  RegisterEngineStorage();
}

// Installs the views, constraints and journal units, as the application does, for the
// fixture's lifetime.
class PackedRows : public ::testing::Test {
 protected:
  // ReplaceEngineHooks answers the hooks it replaced; those are kept in saved_ and restored in
  // TearDown, and the registrations rebuild the hooks on the emptied set.
  void SetUp() override {
    EnsureServices();
    saved_ = ReplaceEngineHooks({});
    RegisterViews();
    RegisterConstraints();
    RegisterJournal();
  }
  void TearDown() override { ReplaceEngineHooks(saved_); }

  EngineHooks saved_;
};

// ---- The randomised model -----------------------------------------------------------------------

constexpr std::int32_t kCalc = kColCount;  // "Calc" = W10 + "#", computed by the table

// Mirrors the table's OnCalcColumns: a null W10 leaves Calc null. Example: "ab" gives "ab#",
// length 3, six bytes. W10 holds at most 10 characters, so the result fits Calc's size of 12.
Cell CalcCell(const Cell& w10) {
  Cell c;
  if (w10.null)
    return c;
  std::u16string s = w10.value.ToUnicodeString() + u"#";
  c.null = false;
  c.length = static_cast<std::uint32_t>(s.size());
  c.bytes.assign(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  c.value = Variant(s);
  return c;
}

// Must follow any change to W10 in a buffer that the engine recalculates.
void Recalc(Values& v) {
  v[kCalc] = CalcCell(v[kW10]);
}

// The versions a row must show, in the engine's terms.
struct ModelRow {
  TQvDatSRow* row = nullptr;
  RS state = RS::rsInserted;
  RS edit_prior = RS::rsDetached;  // while rsEditing
  // Which buffers matter depends on state: orig for unchanged and deleted rows, cur for inserted
  // and modified rows, and prop only while editing.
  std::optional<Values> orig, cur, prop;
  // Whether the row is expected to sit in the journal; with a journal, ForTable touches only these
  // rows.
  bool journaled = false;

  // Maps state and version to the buffer the row must read, nullptr meaning all null. Example:
  // rsModified reads orig for rvOriginal, nothing for rvProposed, and cur for rvCurrent and
  // rvDefault; while editing, rvDefault and rvProposed read prop.
  const Values* Expected(RV v) const {
    auto opt = [](const std::optional<Values>& x) { return x ? &*x : nullptr; };
    switch (state) {
      case RS::rsInserted:
        return v == RV::rvDefault || v == RV::rvCurrent ? opt(cur) : nullptr;
      case RS::rsUnchanged:
        return v == RV::rvProposed ? nullptr : opt(orig);
      case RS::rsModified:
        return v == RV::rvOriginal ? opt(orig) : v == RV::rvProposed ? nullptr : opt(cur);
      case RS::rsDeleted:
        return v == RV::rvDefault || v == RV::rvOriginal ? opt(orig) : nullptr;
      case RS::rsEditing:
        switch (v) {
          case RV::rvOriginal:
            return edit_prior == RS::rsInserted ? nullptr : opt(orig);
          case RV::rvCurrent:
            return edit_prior == RS::rsUnchanged ? opt(orig) : opt(cur);
          default:
            return opt(prop);
        }
      default:
        return nullptr;
    }
  }
  // The buffer a write outside an edit (force write, calculation) lands in.
  Values& DefaultValues() {
    // Dereferences without a check; the matching optional must be set for the row's state.
    return (state == RS::rsUnchanged || state == RS::rsDeleted) ? *orig : *cur;
  }
};

// Keeps a table with an extra calculated column beside the expected ModelRow of each of its rows.
// scratch_, made by NewRow(false) and never added to the table, takes every write first, so its
// read-back becomes the expectation.
class RowModel {
 public:
  // The journal hook is cleared first and installed again only for journal runs, so runs without a
  // journal have none.
  RowModel(std::uint32_t seed, bool journal) : values_(seed), journal_(journal) {
    EngineHooks hooks = GetEngineHooks();
    hooks.new_journal = nullptr;
    ReplaceEngineHooks(hooks);
    if (journal)
      RegisterJournal();
    table_ = std::make_unique<TQvDatSTable>("T");
    AddColumns(*table_);
    TQvDatSColumn& calc = table_->Columns().Add("Calc", DT::dtWideString);
    calc.SetSize(12);
    calc.SetAttributes(calc.Attributes() + TQvDataAttribute::caCalculated);
    // Derives Calc from W10 in the same way CalcCell does.
    table_->Columns().SetOnCalcColumns([](TQvDatSRow& r) {
      Variant w = r.GetData(kW10);
      r.SetData(kCalc, w.IsNull() ? Variant::Null() : Variant(w.ToUnicodeString() + u"#"));
    });
    table_->UpdateLayout();
    scratch_ = table_->NewRow(false);
  }
  // Releases the scratch row before the table that made it.
  ~RowModel() {
    scratch_.reset();
    table_.reset();
  }

  // WBig is wider than the inline data size, so it must get a blob slot; otherwise the direct blob
  // writes in WriteRandom would miss their path.
  bool BlobSlotPresent() const { return table_->Columns().ItemsI(kWBig).Slot().blob; }

  // Runs one random operation; answers its description. Per mille: inserts 8 (up to ten rows),
  // packing 30, then by the picked row's state edits, force writes and forced states, row
  // accept, reject, delete and clear, and rarely the table's accept, reject and clear.
  std::string Step() {
    // One draw out of 1000 chooses the operation. Example: 250 packs the picked row, and 285 packs
    // the whole table.
    const std::uint32_t pick = values_.Below(1000);
    // An empty table always inserts.
    if (rows_.empty() || (pick < 80 && rows_.size() < 10))
      return Insert();
    ModelRow& m = rows_[values_.Below(static_cast<std::uint32_t>(rows_.size()))];
    // Marks the picked row so that Check compares its variants as well.
    touched_ = m.row;
    const std::string at = " row " + std::to_string(IndexOf(m)) + " (" + StateName(m) + ")";
    if (pick < 270) {
      m.row->CompactVersions();
      return "compact" + at;
    }
    if (pick < 300) {
      CompactAll(*table_);
      return "compact all";
    }
    // Picks 300 to 699 are spent on editing rows here; editing rows with picks of 700 and above
    // fall through to accept, reject, delete and clear.
    if (m.state == RS::rsEditing) {
      if (pick < 500)
        return Write(m, values_.Below(3) + 1) + at;
      if (pick < 620)
        return EndEdit(m, false) + at;
      if (pick < 660)
        return EndEdit(m, true) + at;
      if (pick < 700) {
        m.row->CancelEdit();
        m.state = m.edit_prior;
        m.prop.reset();
        return "cancel edit" + at;
      }
    } else if (m.state != RS::rsDeleted && pick < 500) {
      m.row->BeginEdit();
      m.prop = *m.Expected(RV::rvCurrent);
      m.edit_prior = m.state;
      m.state = RS::rsEditing;
      return "begin edit" + at;
    }
    // Picks below 570 that reach this point come from non-editing rows.
    if (pick < 570 && m.state != RS::rsEditing)
      return ForceWrite(m) + at;
    if (pick < 640 && m.state == RS::rsUnchanged)
      return ForceChange(m, values_.Below(2) ? RS::rsModified : RS::rsDeleted) + at;
    if (pick < 740) {
      m.row->AcceptChanges();
      Accept(m);
      return "accept" + at;
    }
    if (pick < 800) {
      m.row->RejectChanges();
      Reject(m);
      return "reject" + at;
    }
    if (pick < 880 && m.state != RS::rsDeleted) {
      m.row->Delete();
      Delete(m);
      return "delete" + at;
    }
    // Blanks the row: default Cells are null, so all 18 columns, Calc included, read null.
    if (pick < 920) {
      m.row->Clear();
      m.state = RS::rsInserted;
      m.cur = Values(kColCount + 1);
      m.orig.reset();
      m.prop.reset();
      m.journaled = true;  // a blanked row counts as an insert
      return "clear" + at;
    }
    if (pick < 960) {
      table_->AcceptChanges();
      ForTable([this](ModelRow& r) { Accept(r); });
      return "accept table";
    }
    if (pick < 995) {
      table_->RejectChanges();
      ForTable([this](ModelRow& r) { Reject(r); });
      return "reject table";
    }
    // Only picks from 995 to 999 reach here.
    table_->Clear();
    rows_.clear();
    return "clear table";
  }

  // Empty when the table's rows match the model: raw reads of every row, variant reads of the
  // row the last step touched (of every row with `all_variants`).
  std::string Check(bool all_variants) const {
    // Each model row must be the same row object at the same position, with the same state and
    // every version.
    if (table_->Rows().Count() != static_cast<std::int32_t>(rows_.size()))
      return "row count " + std::to_string(table_->Rows().Count());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const ModelRow& m = rows_[i];
      const std::string at = "row " + std::to_string(i) + ": ";
      if (&table_->Rows().GetItemsI(static_cast<std::int32_t>(i)) != m.row)
        return at + "another row object";
      if (m.row->RowState() != m.state)
        return at + "state " + std::to_string(static_cast<int>(m.row->RowState()));
      for (RV v : kVersions) {
        std::string d = CompareVersion(*m.row, v, m.Expected(v), all_variants || m.row == touched_);
        if (!d.empty())
          return at + d;
      }
    }
    return {};
  }

 private:
  static std::string StateName(const ModelRow& m) {
    switch (m.state) {
      case RS::rsInserted:
        return "inserted";
      case RS::rsUnchanged:
        return "unchanged";
      case RS::rsModified:
        return "modified";
      case RS::rsDeleted:
        return "deleted";
      default:
        return "editing";
    }
  }
  // Valid only while `m` is an element of rows_.
  std::size_t IndexOf(const ModelRow& m) const {
    return static_cast<std::size_t>(&m - rows_.data());
  }

  // Writes a random value into column `col` of `row`'s write buffer, by variant or raw, and
  // answers what the column must read afterwards (a full-width detached row tells).
  Cell WriteRandom(TQvDatSRow& row, std::int32_t col) {
    // A quarter of the writes to WBig and Memo take the direct blob route.
    if ((col == kWBig || col == kMemo) && values_.Below(4) == 0) {
      // A direct blob write: the block is sized first, then filled in place.
      const std::uint32_t n = values_.Below(kCols[col].size == 0 ? 300 : kCols[col].size + 1);
      const char16_t fill = static_cast<char16_t>(u'a' + values_.Below(26));
      for (TQvDatSRow* target : {scratch_.get(), &row}) {
        // A null pointer skips the fill, but EndDirectWriteBlob is still called on both rows.
        if (std::byte* p = target->BeginDirectWriteBlob(col, n)) {
          for (std::uint32_t k = 0; k < n; ++k)
            std::memcpy(p + 2 * k, &fill, 2);
        }
        target->EndDirectWriteBlob(col);
      }
      return ReadCell(*scratch_, col, RV::rvDefault);
    }
    Variant v = values_.Random(kCols[col]);
    scratch_->SetData(col, v);
    Cell want = ReadCell(*scratch_, col, RV::rvDefault);
    // A third of the variant writes are written again raw: the scratch row's bytes and length go
    // to both rows, and the scratch re-read after the raw write is the expectation.
    if (values_.Below(3) == 0) {
      // A null cell becomes a null pointer with length 0.
      const void* data = want.null ? nullptr : want.bytes.data();
      scratch_->SetData(col, data, want.length);
      Cell raw = ReadCell(*scratch_, col, RV::rvDefault);
      row.SetData(col, data, want.length);
      return raw;
    }
    row.SetData(col, v);
    return want;
  }

  std::string Insert() {
    // The row is filled before it joins the table, then recalculated in the model, and it counts
    // as journaled.
    auto row = table_->NewRow();
    Values v(kColCount + 1);
    for (std::int32_t i = 0; i < kColCount; ++i)
      v[static_cast<std::size_t>(i)] = WriteRandom(*row, i);
    Recalc(v);
    ModelRow m;
    m.row = &table_->Rows().Add(std::move(row));
    touched_ = m.row;
    m.cur = std::move(v);
    m.journaled = true;
    rows_.push_back(std::move(m));
    return "insert";
  }

  std::string Write(ModelRow& m, std::uint32_t count) {
    std::string cols;
    for (std::uint32_t k = 0; k < count; ++k) {
      // Draws among kCols only, never Calc; a repeated column keeps its last write.
      auto col = static_cast<std::int32_t>(values_.Below(kColCount));
      (*m.prop)[static_cast<std::size_t>(col)] = WriteRandom(*m.row, col);
      cols += std::string(" ") + kCols[col].name;
    }
    return "write" + cols;
  }

  std::string ForceWrite(ModelRow& m) {
    auto col = static_cast<std::int32_t>(values_.Below(kColCount));
    // Outside an edit the write lands in DefaultValues: orig for unchanged and deleted rows, cur
    // otherwise.
    m.row->BeginForceWrite();
    m.DefaultValues()[static_cast<std::size_t>(col)] = WriteRandom(*m.row, col);
    m.row->EndForceWrite();
    return std::string("force write ") + kCols[col].name;
  }

  std::string ForceChange(ModelRow& m, RS to) {
    // Moving to modified starts cur as a copy of orig; in both cases Calc is recomputed in the
    // buffer that rvDefault reads.
    m.row->ForceChange(to);
    if (to == RS::rsModified)
      m.cur = m.orig;
    m.state = to;
    Recalc(m.DefaultValues());
    m.journaled = true;
    return to == RS::rsModified ? "force modified" : "force deleted";
  }

  std::string EndEdit(ModelRow& m, bool no_version) {
    m.row->EndEdit(no_version);
    EndEditModel(m, no_version);
    return no_version ? "end edit without version" : "end edit";
  }

  // An unchanged row ended without a version stays unchanged, with the proposed values replacing
  // orig. Otherwise an inserted row stays inserted, any other row becomes modified, and only a
  // versioned end marks it journaled. Example: a modified row ended with no_version keeps its
  // journaled flag.
  void EndEditModel(ModelRow& m, bool no_version) {
    Values v = std::move(*m.prop);
    m.prop.reset();
    Recalc(v);
    if (m.edit_prior == RS::rsUnchanged && no_version) {
      m.state = RS::rsUnchanged;
      m.orig = std::move(v);
      return;
    }
    m.state = m.edit_prior == RS::rsInserted ? RS::rsInserted : RS::rsModified;
    m.cur = std::move(v);
    if (!no_version)
      m.journaled = true;
  }

  // Row-level accept and reject; a row that leaves the table is marked by a null `row`.
  void Accept(ModelRow& m) {
    if (m.state == RS::rsEditing)
      EndEditModel(m, false);
    m.journaled = false;
    if (m.state == RS::rsDeleted) {
      m.row = nullptr;
    } else if (m.state != RS::rsUnchanged) {
      m.orig = std::move(m.cur);
      m.cur.reset();
      m.state = RS::rsUnchanged;
    }
    Sweep();
  }
  // An open edit is dropped; inserted rows leave the table, and modified or deleted rows fall back
  // to orig.
  void Reject(ModelRow& m) {
    if (m.state == RS::rsEditing) {
      m.state = m.edit_prior;
      m.prop.reset();
    }
    m.journaled = false;
    if (m.state == RS::rsInserted) {
      m.row = nullptr;
    } else if (m.state != RS::rsUnchanged) {
      m.cur.reset();
      m.state = RS::rsUnchanged;
    }
    Sweep();
  }
  // Deleting an inserted row takes it out of the table at once; any other row becomes deleted and
  // journaled.
  void Delete(ModelRow& m) {
    if (m.state == RS::rsEditing) {
      m.state = m.edit_prior;
      m.prop.reset();
    }
    if (m.state == RS::rsInserted) {
      m.row = nullptr;
      Sweep();
      return;
    }
    m.state = RS::rsDeleted;
    m.journaled = true;
  }

  // Table-wide accept or reject: without a journal every row, with one the registered rows.
  template <class Fn>
  void ForTable(Fn fn) {
    // Targets are gathered first because fn can null a row; sweeping is held so that erasing does
    // not shift rows_ during the loop.
    std::vector<TQvDatSRow*> targets;
    for (const ModelRow& m : rows_) {
      if (!journal_ || m.journaled)
        targets.push_back(m.row);
    }
    sweep_held_ = true;
    for (TQvDatSRow* r : targets) {
      // Finds the model by row pointer, since accept and reject can null earlier rows.
      for (ModelRow& m : rows_) {
        if (m.row == r)
          fn(m);
      }
    }
    sweep_held_ = false;
    Sweep();
  }

  // Drops the models of rows that left the table, unless a table-wide pass is still running.
  void Sweep() {
    if (sweep_held_)
      return;
    std::erase_if(rows_, [](const ModelRow& m) { return m.row == nullptr; });
  }

  ValueSource values_;
  bool journal_;
  bool sweep_held_ = false;
  std::unique_ptr<TQvDatSTable> table_;
  std::unique_ptr<TQvDatSRow> scratch_;
  std::vector<ModelRow> rows_;
  // The row whose variants Check always compares.
  const TQvDatSRow* touched_ = nullptr;
};

// Each case builds its own model, and the hooks it replaces are restored afterwards. Variants of
// all rows are compared on every 16th step (n = 15, 31, ...), and the touched row's variants on
// every step.
TEST_F(PackedRows, RandomOperationsMatchTheModel) {
  struct Case {
    std::uint32_t seed;
    bool journal;
    int steps;
  };
  const Case cases[] = {{1, false, 600}, {2, true, 600}, {77, true, 500}, {4242, false, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "seed " << c.seed << (c.journal ? " with" : " without") << " journal");
    EngineHooks hooks = GetEngineHooks();
    RowModel model(c.seed, c.journal);
    ASSERT_TRUE(model.BlobSlotPresent());
    std::string last;
    for (int n = 0; n < c.steps; ++n) {
      std::string op = model.Step();
      std::string d = model.Check(n % 16 == 15);
      ASSERT_EQ(d, "") << "step " << n << ": " << op << " (before: " << last << ")";
      last = op;
    }
    ReplaceEngineHooks(hooks);
  }
}

// ---- Fixed tables: round trips, import, sorting -------------------------------------------------

// Ten rows of random values (ID = position) in every stored state: unchanged, modified, inserted,
// deleted from unchanged and from modified. The same seed fills the same table.
void FillStates(TQvDatSTable& t, std::uint32_t seed) {
  ValueSource values(seed);
  auto add = [&](int id) -> TQvDatSRow& {
    auto row = t.NewRow();
    row->SetData(0, Variant(id));
    for (std::int32_t i = 1; i < kColCount; ++i)
      row->SetData(i, values.Random(kCols[i]));
    return t.Rows().Add(std::move(row));
  };
  auto edit = [&](TQvDatSRow& r) {
    r.BeginEdit();
    for (int k = 0; k < 3; ++k) {
      // Edits columns 1 to 16 only, so the ID stays put.
      auto col = static_cast<std::int32_t>(1 + values.Below(kColCount - 1));
      r.SetData(col, values.Random(kCols[col]));
    }
    r.EndEdit();
  };
  for (int id = 0; id < 8; ++id)
    add(id);
  t.AcceptChanges();
  edit(t.Rows().GetItemsI(1));
  edit(t.Rows().GetItemsI(3));
  edit(t.Rows().GetItemsI(5));
  t.Rows().GetItemsI(5).Delete();
  t.Rows().GetItemsI(6).Delete();
  add(8);
  add(9);
}

// The `n`-th row (0-based) in `state`, the same row of twin tables; nullptr when there is none.
TQvDatSRow* Nth(TQvDatSTable& t, RS state, int n) {
  for (TQvDatSRow* r : t.Rows().Items()) {
    if (r->RowState() == state && n-- == 0)
      return r;
  }
  return nullptr;
}

Variant Wide(std::size_t n, char16_t ch) {
  return Variant(std::u16string(n, ch));
}

// Edits that every row must take the same whether its versions are packed or not: longer and
// shorter strings than stored, nulls, cancel, reject, accept, writes outside an edit, clearing.
struct EditStep {
  const char* name;
  std::function<void(TQvDatSTable&)> apply;
};

// Built once and run in order; each step finds its row by state, so earlier steps decide which
// rows later steps reach, and a step with no such row does nothing.
const std::vector<EditStep>& EditScript() {
  static const std::vector<EditStep> steps = {
      {"longer strings into an unchanged row",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsUnchanged, 0);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginEdit();
         r.SetData("W40", Wide(40, u'\u00fc'));
         r.SetData("A7", Variant::FromAnsi("abcdefg"));
         r.SetData("W1", Variant(u"z"));
         r.SetData("B16", Variant::FromBytes(std::vector<std::uint8_t>(16, 0xAB)));
         // The 1001 characters fill WBig's blob slot, and the 500 memo characters go beyond
         // anything ValueSource writes.
         r.SetData("WBig", Wide(1001, u'q'));
         r.SetData("Memo", Wide(500, u'm'));
         r.EndEdit();
       }},
      {"shorter strings into a modified row",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsModified, 0);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginEdit();
         r.SetData("W40", Variant(u"x"));
         r.SetData("A40", Variant::FromAnsi(""));
         r.SetData("B16", Variant::FromBytes(std::vector<std::uint8_t>{0}));
         r.SetData("WBig", Variant(u""));
         r.EndEdit();
       }},
      {"nulls into an unchanged row, no version",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsUnchanged, 0);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginEdit();
         for (std::int32_t i = 1; i < kColCount; ++i)
           r.SetData(i, Variant::Null());
         // Ending without a version keeps the row unchanged with the nulls as its values.
         r.EndEdit(true);
       }},
      {"cancelled edit",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsUnchanged, 1);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginEdit();
         r.SetData("W40", Wide(39, u'c'));
         r.SetData("A1", Variant::Null());
         r.CancelEdit();
       }},
      {"force write into an unchanged row",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsUnchanged, 1);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginForceWrite();
         r.SetData("W10", Variant(u"forced"));
         r.SetData("A40", Variant::FromAnsi(std::string(40, 'F')));
         r.SetData("A7", Variant::Null());
         r.EndForceWrite();
       }},
      {"force write into a deleted row",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsDeleted, 0);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginForceWrite();
         r.SetData("W40", Variant(u"gone"));
         r.EndForceWrite();
       }},
      {"reject a modified row",
       [](TQvDatSTable& t) {
         if (TQvDatSRow* r = Nth(t, RS::rsModified, 1))
           r->RejectChanges();
       }},
      {"reject a deleted row",
       [](TQvDatSTable& t) {
         if (TQvDatSRow* r = Nth(t, RS::rsDeleted, 0))
           r->RejectChanges();
       }},
      {"delete an unchanged row",
       [](TQvDatSTable& t) {
         if (TQvDatSRow* r = Nth(t, RS::rsUnchanged, 0))
           r->Delete();
       }},
      {"clear a modified row",
       [](TQvDatSTable& t) {
         if (TQvDatSRow* r = Nth(t, RS::rsModified, 0))
           r->Clear();
       }},
      {"edit an inserted row",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsInserted, 0);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginEdit();
         r.SetData("W40", Wide(40, u'i'));
         r.SetData("A40", Variant::Null());
         r.EndEdit();
       }},
      {"accept the table", [](TQvDatSTable& t) { t.AcceptChanges(); }},
      {"edit and delete after accepting",
       [](TQvDatSTable& t) {
         TQvDatSRow* p = Nth(t, RS::rsUnchanged, 2);
         if (p == nullptr)
           return;
         TQvDatSRow& r = *p;
         r.BeginEdit();
         r.SetData("W40", Variant(u"short"));
         r.SetData("A7", Variant::FromAnsi("odd"));
         r.EndEdit();
         if (TQvDatSRow* d = Nth(t, RS::rsUnchanged, 3))
           d->Delete();
       }},
      {"reject the table", [](TQvDatSTable& t) { t.RejectChanges(); }},
      {"clear the table", [](TQvDatSTable& t) { t.Clear(); }},
  };
  return steps;
}

// Runs the edit script on both tables and expects the same rows after each step; `packed` is
// packed again after every step, so each step meets freshly written and packed versions.
void ExpectSameEdits(TQvDatSTable& plain, TQvDatSTable& packed) {
  for (const EditStep& step : EditScript()) {
    SCOPED_TRACE(step.name);
    step.apply(plain);
    step.apply(packed);
    ASSERT_EQ(CompareTables(plain, packed), "");
    CompactAll(packed);
  }
}

// Writes the manager through the named storage into memory and answers a copy of the bytes.
std::vector<std::byte> SaveManager(const TQvDatSManager& m, const char* format) {
  TMemoryStream mem;
  IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, format);
  st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  SaveManagerToStorage(m, *st);
  st->Close();
  auto b = mem.Bytes();
  return {b.begin(), b.end()};
}

// Reads the bytes back through the named storage, positioned at the start.
void LoadManager(TQvDatSManager& m, const std::vector<std::byte>& bytes, const char* format) {
  TMemoryStream mem;
  mem.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  mem.SetPosition(0);
  IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, format);
  st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
  LoadManagerFromStorage(m, *st);
  st->Close();
}

// A stored view whose source view is the view itself is refused, in either format, with 712
// naming it (reading it once recursed without end).
TEST_F(PackedRows, StoredViewStandingOnItselfIsRefused) {
  for (const char* format : {"BIN", "JSON"}) {
    SCOPED_TRACE(format);
    TQvDatSManager m;
    TQvDatSTable& t = m.Tables().Add("T");
    t.Columns().Add("ID", DT::dtInt32);
    // One accepted row, so a view has data to order.
    t.Rows().Add(Variant::Array({Variant(1)})).AcceptChanges();
    auto& views = static_cast<TQvDatSViewList&>(t.Views());
    TQvDatSView& v2 = views.Add("V2");
    v2.Mechanisms().AddSort("ID");
    auto v1 = std::make_unique<TQvDatSView>();
    v1->SetName("V1");
    v1->SetSourceView(&v2);
    // V1 stands on V2 and is active.
    views.Add(std::move(v1)).SetActive(true);
    std::vector<std::byte> bytes = SaveManager(m, format);
    // V1's source, the last "V2" of the stream, becomes "V1".
    const bool bin = std::string_view(format) == "BIN";
    const std::vector<std::byte> from =
        bin ? std::vector<std::byte>{std::byte{'V'}, std::byte{0}, std::byte{'2'}, std::byte{0}}
            : std::vector<std::byte>{std::byte{'"'}, std::byte{'V'}, std::byte{'2'},
                                     std::byte{'"'}};
    auto at = std::find_end(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    at[2] = std::byte{'1'};
    TQvDatSManager loaded;
    std::string error = "<no error>";
    try {
      LoadManager(loaded, bytes, format);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Any exception text is caught; the check looks for the refusal code and the view's name.
    EXPECT_NE(error.find("-712. Cannot read [V1] object"), std::string::npos) << error;
  }
}

TEST_F(PackedRows, StoredRowsReadBackAndEditLikeFreshRows) {
  for (const char* format : {"BIN", "JSON"}) {
    SCOPED_TRACE(format);
    TQvDatSManager fresh;
    TQvDatSTable& t = fresh.Tables().Add("T");
    AddColumns(t);
    // Seed 11 gives every stored state FillStates makes.
    FillStates(t, 11);
    const std::vector<std::byte> bytes = SaveManager(fresh, format);

    TQvDatSManager loaded;
    LoadManager(loaded, bytes, format);
    TQvDatSTable& lt = loaded.TableByName("T");
    CompactAll(lt);  // what the loaders do
    ASSERT_EQ(CompareTables(t, lt), "");
    // Packed rows are stored as they were read.
    EXPECT_EQ(SaveManager(loaded, format), bytes);

    // After loading, the packed table must also take the edit script as the original does.
    ExpectSameEdits(t, lt);
  }
}

// Ways to bring a table's rows into another table of the same layout. A merge leaves rows of
// its own, so it is only compared with the same merge over unpacked rows.
struct CopyRoute {
  const char* name;
  // When set, the result must also equal the source table itself.
  bool copies_source;
  bool then_edit;  // the edit script runs on the copies (a few routes stand for all)
  std::function<std::unique_ptr<TQvDatSTable>(const TQvDatSTable& source, bool pack)> copy;
};

// A destination whose rows (other values, same IDs) may be packed before `source` merges in.
std::unique_ptr<TQvDatSTable> MergedInto(const TQvDatSTable& source, bool pack,
                                         TQvMergeDataMode mode) {
  auto d = std::make_unique<TQvDatSTable>("D");
  AddColumns(*d);
  d->SetPrimaryKey("ID");
  FillStates(*d, 99);
  if (pack)
    CompactAll(*d);
  d->Merge(&source, mode, TQvMergeMetaMode::mmNone);
  d->SetPrimaryKey("");  // the edits below blank rows, key included
  return d;
}

// Same layout as the sources, with no rows.
std::unique_ptr<TQvDatSTable> EmptyLike() {
  auto t = std::make_unique<TQvDatSTable>("D");
  AddColumns(*t);
  return t;
}

TEST_F(PackedRows, ImportedAndCopiedPackedRowsEqualTheSource) {
  const CopyRoute routes[] = {
      {"table import", true, true,
       [](const TQvDatSTable& s, bool) {
         auto d = EmptyLike();
         d->Import(s);
         return d;
       }},
      {"row by row", true, false,
       [](const TQvDatSTable& s, bool) {
         auto d = EmptyLike();
         for (TQvDatSRow* r : s.Rows().Items())
           d->ImportRow(*r);
         return d;
       }},
      {"copy", true, false, [](const TQvDatSTable& s, bool) { return s.Copy(); }},
      {"onto existing rows", true, true,
       [](const TQvDatSTable& s, bool pack) {
         auto d = EmptyLike();
         FillStates(*d, 99);
         if (pack)
           CompactAll(*d);
         for (std::int32_t i = 0; i < s.Rows().Count(); ++i)
           d->Import(s.Rows().GetItemsI(i), &d->Rows().GetItemsI(i));
         return d;
       }},
      {"delta merge by key", false, true,
       [](const TQvDatSTable& s, bool pack) {
         return MergedInto(s, pack, TQvMergeDataMode::dmDeltaMerge);
       }},
      {"data merge by key", false, false,
       [](const TQvDatSTable& s, bool pack) {
         return MergedInto(s, pack, TQvMergeDataMode::dmDataMerge);
       }},
  };
  for (const CopyRoute& route : routes) {
    SCOPED_TRACE(route.name);
    TQvDatSTable plain("T");
    TQvDatSTable packed("T");
    AddColumns(plain);
    AddColumns(packed);
    FillStates(plain, 5);
    FillStates(packed, 5);
    // Both sources share seed 5, so only packing separates them.
    CompactAll(packed);

    std::unique_ptr<TQvDatSTable> from_plain = route.copy(plain, false);
    std::unique_ptr<TQvDatSTable> from_packed = route.copy(packed, true);
    if (route.copies_source) {
      ASSERT_EQ(CompareTables(plain, *from_packed), "");
    }
    ASSERT_EQ(CompareTables(*from_plain, *from_packed), "");
    // The copies own their values: the sources may go.
    packed.Clear();
    ASSERT_EQ(CompareTables(*from_plain, *from_packed), "");
    // Packs the copies too, so the edit script meets packed copied rows.
    CompactAll(*from_packed);
    if (route.then_edit)
      ExpectSameEdits(*from_plain, *from_packed);
  }
}

// ---- Sorted views -------------------------------------------------------------------------------

// Rows whose string keys share prefixes, differ in case, repeat, are empty or null, or fill
// the column; some are modified after acceptance (the sort reads the current values).
void FillKeys(TQvDatSTable& t) {
  // Twelve keys for ids 0 to 11; the entry at index 4 is null, and the last one fills W40's 40
  // characters.
  const char16_t* words[] = {
      u"Larkmoor", u"lark",     u"Larch",     u"",
      nullptr,     u"Lark",     u"Maple",     u"ash",
      u"Ash",      u"Larkmoor", u"\u00dcber", u"Zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"};
  int id = 0;
  for (const char16_t* w : words) {
    auto row = t.NewRow();
    row->SetData(0, Variant(id));
    Variant v = w ? Variant(w) : Variant::Null();
    row->SetData(kW40, v);
    // W10 cycles "ka", "kb", "kc", so the two-column sort has many equal first keys.
    row->SetData(kW10, Variant(std::u16string(u"k") + char16_t(u'a' + id % 3)));
    std::u16string u = w ? std::u16string(w) : std::u16string();
    // Narrows each UTF-16 unit to one char, which is why only ASCII and Latin-1 are used.
    std::string ansi(u.begin(), u.end());  // ASCII and Latin-1 only
    row->SetData(kA40, w ? Variant::FromAnsi(ansi) : Variant::Null());
    t.Rows().Add(std::move(row));
    ++id;
  }
  t.AcceptChanges();
  for (int i : {2, 7}) {
    TQvDatSRow& r = t.Rows().GetItemsI(i);
    r.BeginEdit();
    r.SetData(kW40, Variant(u"Larkspur"));
    r.SetData(kA40, Variant::FromAnsi("Larkspur"));
    r.EndEdit();
  }
}

// The IDs in view order, which is what the sort comparisons check.
std::vector<int> Order(const TQvDatSView& v) {
  std::vector<int> ids;
  for (TQvDatSRow* r : v.Rows().Items())
    ids.push_back(r->GetData(0).ToInt32());
  return ids;
}

// The view is activated before it joins the table's view list.
TQvDatSView& AddSortedView(TQvDatSTable& t, std::string_view columns, TQvSortOptions options) {
  auto v = std::make_unique<TQvDatSView>();
  v->Mechanisms().AddSort(columns, "", "", options);
  v->SetActive(true);
  return static_cast<TQvDatSViewList&>(t.Views()).Add(std::move(v));
}

// What searching `view` of `t` for `value` in `column` answers, as "found@index".
std::string SearchAnswer(TQvDatSTable& t, TQvDatSView& view, std::int32_t column,
                         const Variant& value, TQvLocateOptions options) {
  // A key row carries only the searched column; the same sublist serves both column lists. The
  // answer looks like "1@3": found as 0 or 1, then the index, which starts at -1.
  auto key = t.NewRow();
  key->MarkKeyRow();
  key->SetData(column, value);
  TQvDatSColumnSublist cols;
  cols.Fill(t.Columns(), t.Columns().ItemsI(column).Name());
  std::int32_t index = -1;
  bool found = false;
  view.Search(*key, &cols, &cols, -1, options, index, found);
  return std::to_string(found) + "@" + std::to_string(index);
}

TEST_F(PackedRows, SortedViewsOverPackedRowsOrderAndSearchAsUnpacked) {
  using SO = TQvSortOption;
  struct Case {
    const char* columns;
    TQvSortOptions options;
    bool view_before_packing;
  };
  const Case cases[] = {
      {"W40", {}, false},
      {"W40", {}, true},
      {"A40", {}, false},
      {"A40", {}, true},
      {"W40", {SO::soNoCase}, true},
      {"A40", {SO::soDescending}, false},
      {"W10;W40", {}, true},
  };
  const Variant keys[] = {Variant(u"Lark"),     Variant(u"Larkmoor"), Variant(u"lark"),
                          Variant(u"Larkspur"), Variant(u""),         Variant(u"Zz"),
                          Variant(u"ash"),      Variant(u"\u00dcber")};
  const TQvLocateOptions searches[] = {
      {}, {LO::loPartial}, {LO::loNoCase}, {LO::loPartial, LO::loLast}, {LO::loNearest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " options " << c.options.Bits()
                                    << (c.view_before_packing ? " view first" : " packed first"));
    TQvDatSTable plain("T");
    TQvDatSTable packed("T");
    for (TQvDatSTable* t : {&plain, &packed}) {
      AddColumns(*t);
      FillKeys(*t);
    }
    if (!c.view_before_packing)
      CompactAll(packed);
    TQvDatSView& pv = AddSortedView(plain, c.columns, c.options);
    TQvDatSView& kv = AddSortedView(packed, c.columns, c.options);
    if (c.view_before_packing)
      CompactAll(packed);

    auto expect_same = [&](const char* when) {
      SCOPED_TRACE(when);
      ASSERT_EQ(Order(pv), Order(kv));
      // Searches go to the first sort column, or W40 for "W10;W40".
      const std::int32_t col =
          plain.Columns().ColumnByName(c.columns[0] == 'A' ? "A40" : "W40").Index();
      for (const Variant& k : keys) {
        // A40 searches take the key as an ANSI string.
        Variant key = col == kA40 ? Variant::FromAnsi(k.ToString()) : k;
        for (TQvLocateOptions o : searches) {
          SCOPED_TRACE(testing::Message() << k.ToString() << " " << o.Bits());
          EXPECT_EQ(SearchAnswer(packed, kv, col, key, o), SearchAnswer(plain, pv, col, key, o));
        }
      }
    };
    expect_same("after packing");
    // Edits that move rows in the order, then packing again.
    for (TQvDatSTable* t : {&plain, &packed}) {
      TQvDatSRow& r = t->Rows().GetItemsI(0);
      r.BeginEdit();
      r.SetData(kW40, Variant(u"Aardvark"));
      r.SetData(kA40, Variant::FromAnsi("Aardvark"));
      r.EndEdit();
      t->Rows().GetItemsI(5).Delete();
      t->Rows().GetItemsI(6).RejectChanges();
    }
    expect_same("after edits");
    CompactAll(packed);
    expect_same("after packing again");
  }
}

// CompactVersions really packs (every packed-against-plain comparison here stands on it): the
// packed row reads the same, and a write that does not fit the packed layout brings the written
// version back to the full one.
TEST_F(PackedRows, PackingTakesEffect) {
  TQvDatSTable t("T");
  t.Columns().Add("ID", DT::dtInt32);
  t.Columns().Add("Name", DT::dtWideString).SetSize(40);
  // A 40-wide column holding three characters leaves room for the packed version to be narrower.
  TQvDatSRow& r = t.Rows().Add(Variant::Array({Variant(1), Variant(u"Ann")}));
  r.AcceptChanges();
  r.CompactVersions();
  ASSERT_TRUE(r.IsCompactVersion(RV::rvOriginal))
      << "CompactVersions packed nothing: packed and plain tables would compare plain rows";

  EXPECT_EQ(r.GetData(1).ToUnicodeString(), u"Ann");
  EXPECT_EQ(r.GetData(0).ToInt32(), 1);
  // Fills the column's full width, so it cannot fit the packed layout.
  const std::u16string longer(40, u'L');
  // Outside an edit, an unchanged row's write goes to the original version.
  r.BeginForceWrite();
  r.SetData(1, Variant(longer));
  r.EndForceWrite();
  EXPECT_FALSE(r.IsCompactVersion(RV::rvOriginal));
  EXPECT_EQ(r.GetData(1, RV::rvOriginal).ToUnicodeString(), longer);
  EXPECT_EQ(r.GetData(0).ToInt32(), 1);

  // A modified row packs both versions; a write reaches the current one only.
  r.BeginEdit();
  r.SetData(1, Variant(u"Bo"));
  r.EndEdit();
  r.CompactVersions();
  ASSERT_TRUE(r.IsCompactVersion(RV::rvCurrent));
  r.BeginForceWrite();
  r.SetData(1, Variant(longer));
  r.EndForceWrite();
  EXPECT_FALSE(r.IsCompactVersion(RV::rvCurrent));
  EXPECT_EQ(r.GetData(1, RV::rvCurrent).ToUnicodeString(), longer);
  // The original still holds the earlier forced value; only the current version was rewritten.
  EXPECT_EQ(r.GetData(1, RV::rvOriginal).ToUnicodeString(), longer);
}

}  // namespace
}  // namespace qv
