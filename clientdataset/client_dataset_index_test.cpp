/*
 * Exercises searching, ordering, filtering and ranges on a client dataset that is loaded from
 * small in-memory packets. Each test builds a packet with PacketOf from Row values and streams it
 * in through Load. It then drives the fixture's Locate, Lookup, FindKey, index, filter and range
 * calls and reads the current record's CustNo through No(). Order matters throughout: an index
 * definition must be added before SetIndexName selects it, and FindKey and SetRange need an active
 * order. The last test checks Locate and FindKey against a plain scan over randomly generated
 * rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "clientdataset/client_dataset.h"
#include "dsengine/ds_packet_writer.h"
#include "platform/rtl/stream.h"

namespace qv {
namespace {

using dsengine::PacketWriter;

// One packet record; an empty optional is written as a blank (null) value in its column.
struct Row {
  std::int32_t no;
  std::optional<std::string> company;  // 8-bit text
  std::optional<std::string> city;     // wide text (ASCII here)
};

// Declares CustNo as int, Company as 8-bit text of size 12 and City as wide text of size 12, then
// writes each row's values. The Append calls must follow the AddField order, and every row must be
// closed by EndRow before Finish returns the bytes.
std::vector<std::uint8_t> PacketOf(const std::vector<Row>& rows) {
  PacketWriter w;
  w.AddField("CustNo", DS_TYPE_INT32);
  w.AddField("Company", DS_TYPE_STRING, 0, 12);
  w.AddField("City", DS_TYPE_WIDESTRING, 0, 12);
  for (const Row& r : rows) {
    w.AppendInt(r.no);
    if (r.company)
      w.AppendText(*r.company);
    else
      w.AppendNull();
    // The city is widened one byte per UTF-16 unit, which is why the rows keep city names in
    // ASCII.
    if (r.city)
      w.AppendWide(std::u16string(r.city->begin(), r.city->end()));
    else
      w.AppendNull();
    w.EndRow();
  }
  return w.Finish();
}

// The stream is rewound to 0 before LoadFromStream, because a stream left at its end supplies no
// packet.
void Load(TCustomClientDataSet& ds, const std::vector<Row>& rows) {
  const auto bytes = PacketOf(rows);
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  s.SetPosition(0);
  ds.LoadFromStream(s);
}

// Edge cases: rows 1 and 2 differ only by case, row 5 repeats row 1's Company, row 3 has a quote
// and a blank City, and row 4 has a blank Company.
std::vector<Row> SmallRows() {
  return {{1, "Larkmoor", "Oslo"},
          {2, "larkmoor", "Lyon"},
          {3, "O'Neil", std::nullopt},
          {4, std::nullopt, "Oslo"},
          {5, "Larkmoor", "Bergen"}};
}

// Each test gets a fresh dataset named "CDS", and that name prefixes the EDatabaseError texts
// checked below.
class ClientDataSetSearch : public ::testing::Test {
 protected:
  ClientDataSetSearch() : cds_(nullptr) { cds_.SetName("CDS"); }
  std::int32_t No() { return cds_.FieldByName("CustNo").AsInteger(); }
  TClientDataSet cds_;
};

// Checks only the filter text that Locate builds from field names, values and options; no record
// is moved.
TEST_F(ClientDataSetSearch, LocateBuildsTheFilterText) {
  Load(cds_, SmallRows());
  struct Case {
    const char* fields;
    Variant values;
    TLocateOptions options;
    const char* text;
  };
  // A single value and a one-element array give the same text, and a quote is doubled. A partial
  // key appends '*' to the last field only, and only when that field is text: with
  // "Company;CustNo" the number 5 stays bare and 'A' gets no star. A Null value becomes IS NULL.
  const Case cases[] = {
      {"Company", Variant("Larkmoor"), {}, "[Company]='Larkmoor'"},
      {"Company", Variant::Array({Variant("Larkmoor")}), {}, "[Company]='Larkmoor'"},
      {"Company", Variant("O'Neil"), {}, "[Company]='O''Neil'"},
      {"Company", Variant("Lark"), {TLocateOption::loPartialKey}, "[Company]='Lark*'"},
      {"Company", Variant::Null(), {}, "[Company] IS NULL"},
      {"Company;CustNo",
       Variant::Array({Variant("A"), Variant(5)}),
       {TLocateOption::loPartialKey},
       "[Company]='A' and [CustNo]=5"},
      {"City;Company",
       Variant::Array({Variant("Oslo"), Variant("B")}),
       {TLocateOption::loPartialKey},
       "[City]='Oslo' and [Company]='B*'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cds_.LocateFilterText(c.fields, c.values, c.options), c.text);
  }
  // An unknown field name raises an error prefixed with the component name; FAIL() catches the
  // case where nothing is thrown.
  try {
    cds_.LocateFilterText("Nope", Variant(1), {});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: Field 'Nope' not found");
  }
}

// Locate scans from the start of the order, moves to the first match and leaves the cursor where
// it was when nothing matches.
TEST_F(ClientDataSetSearch, LocateFindsTheFirstMatchAndStaysPutOtherwise) {
  Load(cds_, SmallRows());
  EXPECT_TRUE(cds_.Locate("Company", Variant("Larkmoor"), {}));
  EXPECT_EQ(No(), 1);
  EXPECT_TRUE(
      cds_.Locate("Company;City", Variant::Array({Variant("Larkmoor"), Variant("Bergen")}), {}));
  EXPECT_EQ(No(), 5);
  // "LARKMOOR" matches neither row 1 nor row 2 because the default compare is case-sensitive.
  EXPECT_FALSE(cds_.Locate("Company", Variant("LARKMOOR"), {}));
  EXPECT_EQ(No(), 5);  // not found: the current record stays
  cds_.Next();
  EXPECT_TRUE(cds_.Eof());
  // Even from Eof the scan restarts at the top, so the case-insensitive search lands on row 1
  // before row 2.
  EXPECT_TRUE(cds_.Locate("Company", Variant("LARKMOOR"), {TLocateOption::loCaseInsensitive}));
  EXPECT_EQ(No(), 1);
  EXPECT_TRUE(cds_.Locate("Company", Variant("O'N"), {TLocateOption::loPartialKey}));
  EXPECT_EQ(No(), 3);
  // A Null key matches row 4, the only record with a blank Company.
  EXPECT_TRUE(cds_.Locate("Company", Variant::Null(), {}));
  EXPECT_EQ(No(), 4);
  // Lookup returns the result field of the first match and a null Variant on a miss.
  EXPECT_EQ(VarToStr(cds_.Lookup("CustNo", Variant(2), "City")), "Lyon");
  EXPECT_TRUE(cds_.Lookup("CustNo", Variant(9), "City").IsNull());
  EXPECT_EQ(No(), 4);  // Lookup does not move
}

// An index definition takes effect only when it is selected, and the current record survives a
// change of order.
TEST_F(ClientDataSetSearch, IndexDefinitionsAreBuiltOnFirstSelection) {
  Load(cds_, SmallRows());
  // FindKey without a selected order raises instead of searching.
  try {
    cds_.FindKey({Variant("Larkmoor")});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: No index currently active");
  }
  try {
    cds_.SetIndexName("Nope");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: Index 'Nope' not found");
  }
  // Row 2 is made current before the switch, so the check after SetIndexName shows the cursor
  // follows that record.
  cds_.First();
  cds_.Next();  // CustNo 2 stays current across the order switch
  cds_.IndexDefs().Add("Idx_Company", "Company", {});
  cds_.SetIndexName("Idx_Company");
  EXPECT_EQ(cds_.IndexName(), "Idx_Company");
  EXPECT_EQ(cds_.IndexFieldCount(), 1);
  EXPECT_EQ(No(), 2);
  // Blanks first, then ordinal order; equal keys keep their stored order.
  std::vector<std::int32_t> order;
  for (cds_.First(); !cds_.Eof(); cds_.Next())
    order.push_back(No());
  // Worked order: blank Company (4), then "Larkmoor" (1 and 5 in stored order), then "O'Neil" (3),
  // then "larkmoor" (2). Byte order puts uppercase 'L' and 'O' before lowercase 'l'.
  EXPECT_EQ(order, (std::vector<std::int32_t>{4, 1, 5, 3, 2}));
  // Locate scans in the active order.
  EXPECT_TRUE(cds_.Locate("City", Variant("Oslo"), {}));
  EXPECT_EQ(No(), 4);
  EXPECT_TRUE(cds_.FindKey({Variant("Larkmoor")}));
  EXPECT_EQ(No(), 1);
  // FindKey compares case-sensitively under this index; on a miss row 1 stays current.
  EXPECT_FALSE(cds_.FindKey({Variant("LARKMOOR")}));
  EXPECT_EQ(No(), 1);
  // Giving more key values than the order has fields raises an error.
  try {
    cds_.FindKey({Variant("a"), Variant("b")});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: Field index out of range");
  }
  // The engine now lists the index.
  EXPECT_EQ(cds_.GetIndexNames(), (std::vector<std::string>{"Idx_Company"}));
  // Back to the stored order: no key fields, so FindKey refuses instead of using a stale map.
  cds_.SetIndexName("");
  EXPECT_EQ(cds_.IndexFieldCount(), 0);
  // After returning to stored order, IndexFieldCount is 0 and FindKey raises.
  EXPECT_THROW(cds_.FindKey({Variant("Larkmoor")}), EDatabaseError);
  // A field list sorts; descending and case-insensitive definitions reach the engine.
  cds_.SetIndexFieldNames("City;CustNo");
  EXPECT_EQ(cds_.IndexFieldNames(), "City;CustNo");
  EXPECT_EQ(cds_.IndexName(), "");
  // Rows 1 and 4 share City Oslo; the second key value, CustNo 4, picks row 4.
  EXPECT_TRUE(cds_.FindKey({Variant("Oslo"), Variant(4)}));
  EXPECT_EQ(No(), 4);
  cds_.IndexDefs().Add("ByCityDesc", "City", {TIndexOption::ixDescending});
  // Descending on City puts Oslo first, ahead of Lyon, Bergen and the blank.
  cds_.SetIndexName("ByCityDesc");
  cds_.First();
  EXPECT_EQ(cds_.FieldByName("City").AsString(), "Oslo");
  // Add accepts an unknown field name; the error appears only when the definition is selected.
  cds_.IndexDefs().Add("Bad", "Company;Nope", {});
  try {
    cds_.SetIndexName("Bad");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: Field 'Nope' not found");
  }
}

// A name longer than the engine limit still selects the index, and selects it again after a switch
// away.
TEST_F(ClientDataSetSearch, LongIndexNamesAreCutAtACharacterBoundary) {
  Load(cds_, SmallRows());
  // 36 bytes; the 31-byte limit falls inside the two-byte "ä".
  const std::string name = "Index über Firmen und Städteäöü";
  ASSERT_GT(name.size(), 31u);
  // The definition is added and selected under the full name, not the shortened one.
  cds_.IndexDefs().Add(name, "City;Company", {});
  cds_.SetIndexName(name);
  EXPECT_EQ(cds_.IndexFieldCount(), 2);
  cds_.SetIndexName("");
  cds_.SetIndexName(name);  // selected again by the same long name
  EXPECT_EQ(cds_.IndexFieldCount(), 2);
  cds_.First();
  // Under City;Company, row 3 with its blank City sorts first.
  EXPECT_EQ(No(), 3);  // blank City first
}

// With no key values nothing constrains the search: the first record of the order is found.
TEST_F(ClientDataSetSearch, FindKeyWithoutValuesGoesToTheFirstRecordOfTheOrder) {
  // Runs once with the five rows and once with an empty packet. The definitions are cleared before
  // Add, so each pass holds only ByNoDown.
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    Load(cds_, empty ? std::vector<Row>{} : SmallRows());
    cds_.IndexDefs().Clear();
    cds_.IndexDefs().Add("ByNoDown", "CustNo", {TIndexOption::ixDescending});
    cds_.SetIndexName("ByNoDown");
    // Last moves away first, so finding 5, the highest CustNo in descending order, shows that
    // FindKey({}) repositions. On the empty packet it returns false.
    cds_.Last();
    EXPECT_EQ(cds_.FindKey({}), !empty);
    if (!empty)
      EXPECT_EQ(No(), 5);
    // The order goes back to stored order before the next pass loads.
    cds_.SetIndexName("");
  }
}

// A close hands the unchanged packet back; an index defined on it is defined again at the
// next open.
TEST_F(ClientDataSetSearch, CloseKeepsTheLoadedPacketAndItsDefinedIndexes) {
  // Reference bytes for comparing with what the dataset keeps after Close.
  const std::vector<std::uint8_t> packet = PacketOf(SmallRows());
  Load(cds_, SmallRows());
  // The index is added while the dataset is open; the byte check below shows it is not written
  // into the kept packet, yet it is listed again after Open.
  cds_.AddIndex("ByNoDown", "CustNo", {TIndexOption::ixDescending});
  cds_.Close();
  TMemoryStream kept;
  cds_.SaveToStream(kept);
  ASSERT_EQ(kept.Size(), static_cast<std::int64_t>(packet.size()));
  EXPECT_EQ(std::memcmp(kept.Memory(), packet.data(), packet.size()), 0);
  cds_.Open();
  const std::vector<std::string> names = cds_.GetIndexNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "ByNoDown"), names.end());
  cds_.SetIndexName("ByNoDown");
  cds_.First();
  // With CustNo descending, record 5 comes first.
  EXPECT_EQ(No(), 5);
}

// The selected IndexName is kept across Close and Open, so FindKey works without selecting the
// index again.
TEST_F(ClientDataSetSearch, IndexNameSurvivesCloseAndOpen) {
  Load(cds_, SmallRows());
  cds_.IndexDefs().Add("Idx_Company", "Company", {});
  cds_.SetIndexName("Idx_Company");
  cds_.Close();
  cds_.Open();
  EXPECT_EQ(cds_.IndexFieldCount(), 1);
  EXPECT_TRUE(cds_.FindKey({Variant("O'Neil")}));
  EXPECT_EQ(No(), 3);
}

TEST_F(ClientDataSetSearch, FilterCallbackHidesRecordsAndItsExceptionsComeBack) {
  Load(cds_, SmallRows());
  // Only odd CustNo values are accepted, giving rows 1, 3 and 5; the cursor sits on 1, the first
  // visible row.
  cds_.OnFilterRecord = [](TDataSet& ds, bool& accept) {
    accept = ds.FieldByName("CustNo").AsInteger() % 2 == 1;
  };
  cds_.SetFiltered(true);
  EXPECT_EQ(cds_.RecordCount(), 3);
  EXPECT_EQ(No(), 1);
  // Locate skips hidden records, so CustNo 2 is not found while it is filtered out.
  EXPECT_FALSE(cds_.Locate("CustNo", Variant(2), {}));
  EXPECT_TRUE(cds_.Locate("CustNo", Variant(5), {}));
  cds_.SetFiltered(false);
  EXPECT_EQ(cds_.RecordCount(), 5);

  // The handler throws on row 4 and otherwise leaves accept at its incoming value. The exception
  // leaves SetFiltered, Filtered stays false and all five rows stay visible.
  cds_.OnFilterRecord = [](TDataSet& ds, bool&) {
    if (ds.FieldByName("CustNo").AsInteger() == 4)
      throw std::runtime_error("filter failed on 4");
  };
  try {
    cds_.SetFiltered(true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "filter failed on 4");
  }
  EXPECT_FALSE(cds_.Filtered());
  EXPECT_EQ(cds_.RecordCount(), 5);
}

// Locate and FindKey against a plain scan over random rows and keys.
std::vector<std::int32_t> Walk(TClientDataSet& ds) {
  std::vector<std::int32_t> nos;
  for (ds.First(); !ds.Eof(); ds.Next())
    nos.push_back(ds.FieldByName("CustNo").AsInteger());
  return nos;
}

// Each filter text shows exactly the listed rows, in the listed order.
TEST_F(ClientDataSetSearch, ExpressionFilterShowsOnlyTheRecordsItAccepts) {
  Load(cds_, SmallRows());
  struct Case {
    const char* filter;
    TFilterOptions options;
    std::vector<std::int32_t> nos;
  };
  // foCaseInsensitive adds row 2. foNoPartialCompare makes '*' a literal, so nothing matches. A
  // blank Company fails both = and <>.
  const Case cases[] = {
      {"[Company]='Larkmoor'", {}, {1, 5}},
      {"[Company]='Larkmoor'", {TFilterOption::foCaseInsensitive}, {1, 2, 5}},
      {"Company = 'Lark*'", {}, {1, 5}},
      {"Company = 'Lark*'", {TFilterOption::foNoPartialCompare}, {}},
      {"CustNo > 2 and City = 'Oslo'", {}, {4}},
      {"City IS NULL", {}, {3}},
      {"Company <> 'Larkmoor'", {}, {2, 3}},  // a blank Company is neither = nor <>
      {"CustNo = 2 or CustNo = 4", {}, {2, 4}},
  };
  // Filtered is turned on once; each new option set and text is applied at once, as RecordCount
  // shows.
  cds_.SetFiltered(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    cds_.SetFilterOptions(c.options);
    cds_.SetFilterText(c.filter);
    EXPECT_EQ(cds_.RecordCount(), static_cast<std::int32_t>(c.nos.size()));
    EXPECT_EQ(Walk(cds_), c.nos);
  }
  cds_.SetFiltered(false);
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

// An expression filter works together with index order, FindKey, reopening and a filter callback.
TEST_F(ClientDataSetSearch, ExpressionFilterWorksWithOrdersSearchesCallbacksAndReopen) {
  Load(cds_, SmallRows());
  cds_.SetFilterText("CustNo >= 3");
  cds_.SetFiltered(true);
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{3, 4, 5}));
  EXPECT_FALSE(cds_.Locate("CustNo", Variant(1), {}));
  cds_.IndexDefs().Add("Idx_Company", "Company", {});
  cds_.SetIndexName("Idx_Company");
  // Rows 3, 4 and 5 pass the filter and show in Company order: blank 4, "Larkmoor" 5, "O'Neil" 3.
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{4, 5, 3}));  // blank first, ordinal text
  EXPECT_TRUE(cds_.FindKey({Variant("Larkmoor")}));
  EXPECT_EQ(No(), 5);  // record 1 is filtered out

  // A text the parser rejects is not kept; the filter of the old text stays.
  try {
    // This parser error carries no component prefix, and the filter in force does not change.
    cds_.SetFilterText("[Company]='x");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Unterminated string constant");
  }
  EXPECT_EQ(cds_.Filter(), "CustNo >= 3");
  EXPECT_EQ(cds_.RecordCount(), 3);

  // Close and Open keep both the filter text and the Filtered flag.
  cds_.Close();
  cds_.Open();
  EXPECT_EQ(cds_.RecordCount(), 3);

  // The handler and the expression both apply: of 4, 5 and 3, only the odd 5 and 3 stay. Toggling
  // Filtered off and on picks up the new handler.
  cds_.OnFilterRecord = [](TDataSet& ds, bool& accept) {
    accept = ds.FieldByName("CustNo").AsInteger() % 2 == 1;
  };
  cds_.SetFiltered(false);
  cds_.SetFiltered(true);
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{5, 3}));
  cds_.OnFilterRecord = nullptr;
  // With no handler and an empty text, all five rows show even though Filtered is still true.
  cds_.SetFilterText("");
  EXPECT_EQ(cds_.RecordCount(), 5);
}

TEST_F(ClientDataSetSearch, RangesShowASpanOfTheActiveOrder) {
  Load(cds_, SmallRows());
  try {
    // A range needs an active order, just like FindKey.
    cds_.SetRange({Variant(2)}, {Variant(4)});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: No index currently active");
  }
  cds_.SetIndexFieldNames("CustNo");
  struct Case {
    std::vector<Variant> start;
    std::vector<Variant> end;
    std::vector<std::int32_t> nos;
  };
  // Both ends are inclusive and an empty key leaves that side open. A start above every key, or a
  // start greater than the end, gives an empty range.
  const Case cases[] = {
      {{Variant(2)}, {Variant(4)}, {2, 3, 4}},
      {{Variant(4)}, {}, {4, 5}},
      {{}, {Variant(2)}, {1, 2}},
      {{Variant(6)}, {Variant(9)}, {}},
      {{Variant(4)}, {Variant(2)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.nos));
    cds_.SetRange(c.start, c.end);
    EXPECT_EQ(cds_.RecordCount(), static_cast<std::int32_t>(c.nos.size()));
    EXPECT_EQ(Walk(cds_), c.nos);
  }

  // Exclusive ends, set field by field; EditRangeEnd keeps the start.
  cds_.SetRangeStart();
  cds_.FieldByName("CustNo").SetAsInteger(2);
  cds_.SetKeyExclusive(true);
  cds_.SetRangeEnd();
  cds_.FieldByName("CustNo").SetAsInteger(4);
  cds_.SetKeyExclusive(true);
  cds_.ApplyRange();
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{3}));
  // EditRangeEnd changes only the end, so the exclusive start of 2 stays and the range becomes 3
  // to 5 inclusive.
  cds_.EditRangeEnd();
  cds_.FieldByName("CustNo").SetAsInteger(5);
  cds_.SetKeyExclusive(false);
  cds_.ApplyRange();
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{3, 4, 5}));

  // A filter applies inside the range; cancelling keeps the current record.
  cds_.SetFilterText("CustNo <> 4");
  cds_.SetFiltered(true);
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{3, 5}));
  // The cursor is on 5 before CancelRange and stays there. The filter still hides row 4
  // afterwards.
  cds_.Last();
  cds_.CancelRange();
  EXPECT_EQ(No(), 5);
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{1, 2, 3, 5}));
  cds_.SetFiltered(false);

  // A key that sets only the leading fields of the order compares on those fields.
  cds_.SetIndexFieldNames("Company;CustNo");
  cds_.SetRangeStart();
  cds_.FieldByName("Company").SetAsString("Larkmoor");
  cds_.SetRangeEnd();
  cds_.FieldByName("Company").SetAsString("Larkmoor");
  cds_.ApplyRange();
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{1, 5}));
  // Adding CustNo bounds of 2 and 9 drops row 1.
  cds_.SetRange({Variant("Larkmoor"), Variant(2)}, {Variant("Larkmoor"), Variant(9)});
  EXPECT_EQ(Walk(cds_), (std::vector<std::int32_t>{5}));
  // A new order drops the range.
  cds_.SetIndexFieldNames("CustNo");
  EXPECT_EQ(cds_.RecordCount(), 5);
}

TEST_F(ClientDataSetSearch, RandomSearchesAgreeWithAScan) {
  std::mt19937 rng(20261216);
  // Mixed case and a quote exercise case folding and quote doubling in the generated filter text.
  const char* alphabet = "aAbB'";
  auto word = [&](int max_len) {
    std::string s;
    // The length runs from 0 to max_len, so empty strings occur; they are values, distinct from
    // blanks.
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_len + 1));
    for (int i = 0; i < n; ++i)
      s += alphabet[rng() % 5];
    return s;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 400; ++i) {
    Row r{i + 1, std::nullopt, std::nullopt};
    // About one row in eight has a blank Company, and likewise for City.
    if (rng() % 8 != 0)
      r.company = word(3);
    if (rng() % 8 != 0)
      r.city = word(2);
    rows.push_back(r);
  }
  Load(cds_, rows);
  // ASCII lowercasing, which the test expects to agree with the dataset's case-insensitive compare
  // for this alphabet.
  auto fold = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Models one Locate field. A null key matches only a blank, a blank never matches a non-null
  // key, and a partial key is a prefix match.
  auto match = [&](const std::optional<std::string>& v, const std::optional<std::string>& key,
                   bool nocase, bool partial) {
    if (!key)
      return !v.has_value();
    if (!v)
      return false;
    std::string a = nocase ? fold(*v) : *v;
    std::string b = nocase ? fold(*key) : *key;
    // An empty partial key is the text "*" alone, which the builder compares as it is.
    if (partial && b.empty())
      return a == "*";
    return partial ? a.compare(0, b.size(), b) == 0 && a.size() >= b.size() : a == b;
  };
  // Over 300 rounds, about one key in six is null.
  for (int round = 0; round < 300; ++round) {
    std::optional<std::string> company;
    std::optional<std::string> city;
    if (rng() % 6 != 0)
      company = word(3);
    if (rng() % 6 != 0)
      city = word(2);
    const bool nocase = rng() % 2 == 0;
    const bool partial = rng() % 2 == 0;
    const bool two = rng() % 2 == 0;
    TLocateOptions options;
    if (nocase)
      options += TLocateOption::loCaseInsensitive;
    if (partial)
      options += TLocateOption::loPartialKey;
    std::optional<std::int32_t> expected;
    // No index is active yet, so the expected hit is the first matching row in stored order.
    for (const Row& r : rows) {
      // Partial applies to the last key field only.
      const bool ok =
          two ? match(r.company, company, nocase, false) && match(r.city, city, nocase, partial)
              : match(r.company, company, nocase, partial);
      if (ok) {
        expected = r.no;
        break;
      }
    }
    auto value = [](const std::optional<std::string>& v) {
      return v ? Variant::FromUtf8(*v) : Variant::Null();
    };
    // The generated filter text is traced so a mismatch shows the exact query.
    SCOPED_TRACE(cds_.LocateFilterText(
        two ? "Company;City" : "Company",
        two ? Variant::Array({value(company), value(city)}) : value(company), options));
    const bool found =
        two ? cds_.Locate("Company;City", Variant::Array({value(company), value(city)}), options)
            : cds_.Locate("Company", value(company), options);
    // ASSERT stops the test at the first disagreement instead of checking a wrong record.
    ASSERT_EQ(found, expected.has_value());
    if (found) {
      EXPECT_EQ(No(), *expected);
    }
  }
  // FindKey on a two-field index finds the first equal key in index order.
  // Index order: blanks first, then ordinal; equal keys in stored order.
  std::vector<const Row*> index_order;
  for (const Row& r : rows)
    index_order.push_back(&r);
  // A null optional sorts before any string and strings compare byte by byte, so blanks come
  // first. stable_sort keeps stored order among equal keys.
  std::stable_sort(index_order.begin(), index_order.end(), [](const Row* a, const Row* b) {
    return std::tie(a->company, a->city) < std::tie(b->company, b->city);
  });
  cds_.IndexDefs().Add("ByCompanyCity", "Company;City", {});
  cds_.SetIndexName("ByCompanyCity");
  // The keys here are never null, though they may be empty. A blank row can never equal them,
  // since the optional comparison below is false for nullopt.
  for (int round = 0; round < 200; ++round) {
    const std::string company = word(3);
    const std::string city = word(2);
    const bool two = rng() % 2 == 0;
    std::optional<std::int32_t> expected;
    for (const Row* r : index_order) {
      if (r->company == company && (!two || r->city == city)) {
        expected = r->no;
        break;
      }
    }
    std::vector<Variant> key = {Variant::FromUtf8(company)};
    if (two)
      key.push_back(Variant::FromUtf8(city));
    SCOPED_TRACE(company + "/" + city);
    // An empty string key is a value, not a blank: rows with "" match, blank rows do not.
    const bool found = cds_.FindKey(key);
    ASSERT_EQ(found, expected.has_value());
    if (found) {
      EXPECT_EQ(No(), *expected);
    }
  }
}

}  // namespace
}  // namespace qv
