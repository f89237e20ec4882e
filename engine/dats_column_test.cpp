/*
 * Unit tests for the column list, its columns, name-list parsing and column sublists. Tests build
 * lists on their own or inside FakeTable or TQvDatSTable, and call UpdateLayout where a layout is
 * needed. They check names, sizes, slot offsets, options, auto-increment counters, expressions and
 * error texts. FakeTable acts as the column host, so a test can switch on rows or refuse unique
 * constraints and then see which host calls the list made. Tests that evaluate expressions call
 * InitFactories and RegisterExpressionParser first and TerminateFactories last.
 */
#include "engine/dats_column.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/dats_column_expr.h"
#include "engine/dats_table.h"
#include "platform/rtl/variant.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

using A = TQvDataAttribute;
using O = TQvDataOption;
using T = TQvDataType;
using C = TQvDatSColumnThing;

// Runs f and returns the message of an EQvException, or "(no error)" if nothing was thrown. Any
// other exception passes through, so a missing or different error makes the text comparison fail.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQvException& e) {
    return e.what();
  }
  return "(no error)";
}

// A table stand-in: may claim to have rows, may refuse unique constraints, and keeps the
// values of one row for the expression data source.
class FakeTable : public ColumnListHost {
 public:
  // The list is built with this object as its host, so structural checks, unique changes and row
  // reads and writes come back to the fake.
  FakeTable() : columns(nullptr, this) {}

  // With rows, a data type change throws error 35 naming the column, and any other structural
  // change throws 38 naming table "T". Without rows it returns and the change goes ahead.
  void CheckNoRows(const TQvDatSColumn& column, bool data_type_change) override {
    if (!has_rows)
      return;
    if (data_type_change)
      ThrowQvError(kLayersDatS, {column.Name()}, 35);
    ThrowQvError(kLayersDatS, {"T"}, 38);
  }
  // The refusal is thrown before anything is recorded, so a test can check that a refused change
  // is taken back. Each accepted call is recorded as the name plus "+" or "-".
  void UniqueChanged(TQvDatSColumn& column, bool unique) override {
    if (refuse_unique)
      throw Exception("no unique constraint");
    unique_calls.push_back(column.Name() + (unique ? "+" : "-"));
  }
  ColumnMetadata* Metadata() const override { return metadata; }
  // A column with no stored value reads as null.
  Variant RowValue(TQvDatSRow&, std::int32_t column) override {
    auto it = values.find(column);
    return it == values.end() ? Variant::Null() : it->second;
  }
  // Evaluation results land here, keyed by column index, where the test reads them back.
  void SetRowValue(TQvDatSRow&, std::int32_t column, const Variant& value) override {
    values[column] = value;
  }
  TQvDatSColumnList* HostColumns() override { return &columns; }

  TQvDatSColumnList columns;
  bool has_rows = false;
  bool refuse_unique = false;
  ColumnMetadata* metadata = nullptr;
  std::vector<std::string> unique_calls;
  std::map<std::int32_t, Variant> values;
};

// Unnamed columns get "Column" and then a suffix for each clash. Names compare without case, so
// renaming the third column to "column" clashes with the first, and "COLUMN_1" finds the second.
TEST(TQvDatSColumnList, UnnamedColumnsAndLookup) {
  TQvDatSColumnList list(nullptr);
  for (int i = 0; i < 3; ++i)
    list.Add(std::make_unique<TQvDatSColumn>());
  EXPECT_EQ(list.ItemsI(0).Name(), "Column");
  EXPECT_EQ(list.ItemsI(1).Name(), "Column_1");
  EXPECT_EQ(list.ItemsI(2).Name(), "Column_2");
  EXPECT_EQ(ErrorText([&] { list.ItemsI(2).SetName("column"); }),
            "[Quorvane][DatS]-1. Name [column] is duplicated in the list");
  EXPECT_EQ(&list.ColumnByName("COLUMN_1"), &list.ItemsI(1));
  EXPECT_EQ(list.FindColumn("Missing"), nullptr);
  EXPECT_EQ(ErrorText([&] { list.ColumnByName("Missing"); }),
            "[Quorvane][DatS]-2. Object [Missing] is not found");
}

TEST(TQvDatSColumnList, LayoutOfMixedColumns) {
  TQvDatSColumnList list(nullptr);
  list.Add("A", T::dtInt16);
  list.Add("B", T::dtAnsiString).SetSize(10);
  list.Add("C", T::dtByte);
  list.UpdateLayout();
  // A's int16 starts at 2, behind the packed flag, and B's slot runs from 4 to 8. C's byte sits at
  // 8, and 10 is where C's null bit lives, as its null_offset shows.
  EXPECT_EQ(std::vector<std::uint32_t>(list.DataOffsets().begin(), list.DataOffsets().end()),
            (std::vector<std::uint32_t>{2, 4, 8, 10}));
  // The packed flag, the slots and the null bitmap; then B's ten characters.
  EXPECT_EQ(list.FixedSize(), 12u);
  // The 12 fixed bytes plus B's ten characters give 22.
  EXPECT_EQ(list.StorageSize(), 22u);
  EXPECT_EQ(list.ItemsI(1).Slot().region_rel, 8u);
  EXPECT_EQ(list.ItemsI(2).Slot().null_offset, 10u);
  EXPECT_EQ(list.ItemsI(2).Slot().null_mask, 4);
  EXPECT_EQ(list.FetchedSize(), 1u);
  EXPECT_EQ(list.InfoSize(), 1u);
  EXPECT_EQ(list.ItemsI(1).Index(), 1);

  // The layout serves the slot functions: a fresh buffer is all null.
  std::vector<std::byte> row(list.StorageSize());
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    EXPECT_TRUE(ReadVariant(list.ItemsI(i).Slot(), row.data()).IsNull());
  }
  WriteVariant(list.ItemsI(1).Slot(), row.data(), Variant::FromAnsi("abc"), {});
  WriteVariant(list.ItemsI(2).Slot(), row.data(), Variant(7), {});
  // Byte 10 is the null bitmap: C's mask 4 plus the bit set by writing B gives 6, so both columns
  // now hold values.
  EXPECT_EQ(static_cast<int>(row[10]), 6);
  EXPECT_EQ(ReadVariant(list.ItemsI(2).Slot(), row.data()).ToInt32(), 7);

  // A structural change drops the layout.
  list.ItemsI(0).SetDataType(T::dtInt64);
  EXPECT_FALSE(list.HasLayout());
  EXPECT_EQ(list.ItemsI(1).Index(), 1);  // asked of the list now
}

TEST(TQvDatSColumnList, LongStringsBecomeBlobSlots) {
  struct Case {
    T type;
    std::uint32_t size;
    bool blob;
    std::uint32_t slot;
  };
  // At the inline limit of 1000 a string stays inline, taking 2004 bytes as wide and 1003 as ansi.
  // Past that limit the slot becomes a kBlobSlotSize blob reference, and the list gains ctComp.
  const Case cases[] = {
      {T::dtWideString, 1001, true, kBlobSlotSize},
      {T::dtWideString, 1000, false, 2004},
      {T::dtAnsiString, 1000, false, 1003},
      {T::dtByteString, 5000, true, kBlobSlotSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TQvDatSColumnList list(nullptr);
    list.Add("S", c.type).SetSize(c.size);
    list.UpdateLayout();
    EXPECT_EQ(list.ItemsI(0).IsBlob(), c.blob);
    EXPECT_EQ(list.ItemsI(0).StorageSize(), c.slot);
    EXPECT_EQ(list.HasThings().Contains(C::ctComp), c.blob);
  }
}

TEST(TQvDatSColumnList, InvariantColumnsUsePointerSizeReferences) {
  TQvDatSColumnList list(nullptr);
  list.Add("ID", T::dtInt32);
  list.Add("Kids", T::dtRowSetRef);
  list.Add("Up", T::dtParentRowRef);
  list.Add("Obj", T::dtObject);
  list.UpdateLayout();
  // Only Kids and Up are invariant; Obj is not. InvariantMap gives each column's invariant number,
  // or -1 for other columns.
  EXPECT_EQ(list.Invariants(), 2);
  EXPECT_EQ(list.InvariantMap()[1], 0);
  EXPECT_EQ(list.InvariantMap()[2], 1);
  EXPECT_EQ(list.InvariantMap()[0], -1);
  EXPECT_EQ(list.InvariantSize(), 2 * sizeof(void*));
  EXPECT_EQ(list.InfoSize(), 1 + 2 * sizeof(void*));
  // Up's reference starts after the one-byte fetched part and Kids' pointer.
  EXPECT_EQ(list.InvariantOffset(2), 1 + sizeof(void*));
  EXPECT_EQ(list.ParentRowRefCol(), 2);
  EXPECT_TRUE(list.HasThings().ContainsAll({C::ctInvars, C::ctComp}));
  // Invariant columns take no slot bytes: the flag, ID and Obj.
  EXPECT_EQ(list.DataOffsets()[4], TQvDatSColumnList::kPackedFlagSize + 4 + sizeof(void*));
}

// A failing UpdateLayout leaves no layout and no parent column, and Index is still answered from
// the list.
TEST(TQvDatSColumnList, LayoutErrorsLeaveNoLayout) {
  TQvDatSColumnList empty(nullptr);
  EXPECT_EQ(ErrorText([&] { empty.UpdateLayout(); }),
            "[Quorvane][DatS]-4. No columns defined for table");

  TQvDatSColumnList two(nullptr);
  two.Add("P1", T::dtParentRowRef);
  two.Add("P2", T::dtParentRowRef);
  EXPECT_EQ(ErrorText([&] { two.UpdateLayout(); }),
            "[Quorvane][DatS]-21. Row may have only single column of [dtParentRowRef] data type");
  EXPECT_FALSE(two.HasLayout());
  EXPECT_EQ(two.ParentRowRefCol(), -1);
  EXPECT_EQ(two.ItemsI(0).Index(), 0);

  TQvDatSColumnList unknown(nullptr);
  unknown.Add(std::make_unique<TQvDatSColumn>());
  EXPECT_EQ(ErrorText([&] { unknown.UpdateLayout(); }),
            "[Quorvane][DatS]-3. Column [Column] type is unknown or undefined");
  EXPECT_FALSE(unknown.HasLayout());
}

TEST(TQvDatSColumnList, AutoIncrementCounters) {
  struct Case {
    std::int32_t seed;
    std::int32_t step;
    T type;
    std::vector<std::int64_t> expected;
  };
  // In the byte case, 255 + 5 = 260 wraps to 4 in one byte.
  const Case cases[] = {
      {10, 5, T::dtInt32, {10, 15, 20}},  {-1, -1, T::dtInt64, {-1, -2}},
      {250, 5, T::dtByte, {250, 255, 4}},  // truncated to the column's width
      {3, 2, T::dtDouble, {3, 5}},        {7, 1, T::dtBCD, {7, 8}},
  };
  // New rows of a table take the defaults; a row made without defaults does not move them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    TQvDatSTable table("T");
    TQvDatSColumn& col = table.Columns().Add("N", c.type);
    col.SetAutoIncrement(true);
    col.SetAutoIncrementSeed(c.seed);
    col.SetAutoIncrementStep(c.step);
    table.Columns().UpdateLayout();
    EXPECT_TRUE(table.Columns().HasThings().ContainsAll({C::ctAutoIncs, C::ctDefs}));
    for (std::int64_t want : c.expected) {
      EXPECT_TRUE(table.NewRow(false)->GetData(0).IsNull());
      // Rows().Add with an empty array takes defaults, so each add draws the next value, while
      // NewRow(false) above leaves the counter alone.
      EXPECT_EQ(table.Rows().Add(Variant::Array({})).GetData(0).ToInt64(), want);
    }
  }
  // Loaded rows move the counter; GetCurrValues reads it in the column's type.
  TQvDatSColumnList list(nullptr);
  list.Add("Name", T::dtWideString);
  list.Add("N", T::dtInt32).SetAutoIncrement(true);
  list.UpdateLayout();
  // The counter keeps the larger loaded value: with step 1, 41 stays after 7 is reported.
  list.AdjustAutoIncValue(1, 41);
  list.AdjustAutoIncValue(1, 7);
  EXPECT_EQ(list.GetCurrValues(1).Kind(), VariantKind::kInt32);
  EXPECT_EQ(list.GetCurrValues(1).ToInt32(), 41);
  EXPECT_TRUE(list.GetCurrValues(0).IsNull());
}

TEST(TQvDatSColumn, DataTypeSetsSizePrecisionAndAttributes) {
  TQvDatSColumn free_column;
  free_column.SetDataType(T::dtWideString);
  EXPECT_EQ(free_column.Size(), 50u);  // outside any list

  TQvDatSColumnList list(nullptr);
  TQvDatSColumn& c = list.Add("C", T::dtAnsiString);
  EXPECT_EQ(c.Size(), 50u);  // typed before it was added
  c.SetDataType(T::dtInt32);
  c.SetDataType(T::dtWideString);
  EXPECT_EQ(c.Size(), 1000u);  // the list's InlineDataSize
  EXPECT_EQ(c.SourceSize(), 1000u);
  c.SetDataType(T::dtBCD);
  // BCD drops the size to 0 and sets precision 64.
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.Precision(), 64);
  c.SetAttributes(c.Attributes() + A::caSearchable);
  // A memo type adds caBlobData and drops caSearchable; switching to double removes caBlobData
  // again.
  c.SetDataType(T::dtMemo);
  EXPECT_TRUE(c.Attributes().Contains(A::caBlobData));
  EXPECT_FALSE(c.Attributes().Contains(A::caSearchable));
  c.SetDataType(T::dtDouble);
  EXPECT_FALSE(c.Attributes().Contains(A::caBlobData));
  EXPECT_EQ(c.Precision(), 16);
  EXPECT_EQ(c.SourceDataType(), T::dtDouble);

  // With an inline size of 0, strings get the largest size and always become blob slots.
  list.SetInlineDataSize(0);
  c.SetDataType(T::dtAnsiString);
  EXPECT_EQ(c.Size(), 2147483647u);
  list.UpdateLayout();
  EXPECT_TRUE(c.IsBlob());
}

TEST(TQvDatSColumn, DerivedSetters) {
  TQvDatSColumnList list(nullptr);
  TQvDatSColumn& c = list.Add("Name", T::dtAnsiString);

  c.SetAutoIncrement(true);  // not an auto-increment type
  // The setter switches the type to dtUInt32 instead of refusing; a later string type clears the
  // flag.
  EXPECT_EQ(c.DataType(), T::dtUInt32);
  c.SetDataType(T::dtWideString);
  EXPECT_FALSE(c.AutoIncrement());

  c.SetAttributes(c.Attributes() - A::caAllowNull + A::caReadOnly);
  EXPECT_FALSE(c.AllowDBNull());
  EXPECT_TRUE(c.ReadOnly());

  // Setting an expression adds caCalculated and caReadOnly, and removing caCalculated clears the
  // expression again.
  c.SetExpression("Name + 'x'");
  EXPECT_TRUE(c.Attributes().ContainsAll({A::caCalculated, A::caReadOnly}));
  c.SetAttributes(c.Attributes() - A::caCalculated);
  EXPECT_EQ(c.Expression(), "");

  c.SetCaption("Name");  // stored as empty: the caption follows the name
  EXPECT_EQ(c.Caption(), "Name");
  EXPECT_EQ(c.ActualCaption(), "Name");
  c.SetName("Title");
  EXPECT_EQ(c.Caption(), "Title");
  c.SetCaption("Full name");
  EXPECT_EQ(c.Caption(), "Full name");
  EXPECT_EQ(c.ActualCaption(), "Full name");
  c.SetName("Name");

  TQvDatSColumn& n = list.Add("N", T::dtInt32);
  // Server auto-increment sets the seed to -1 and drops coInUpdate. Turning it off restores
  // coInUpdate, clears auto-increment and leaves step 1.
  n.SetServerAutoIncrement(true);
  EXPECT_TRUE(n.ServerAutoIncrement());
  EXPECT_EQ(n.AutoIncrementSeed(), -1);
  EXPECT_FALSE(n.Options().Contains(O::coInUpdate));
  n.SetServerAutoIncrement(false);
  EXPECT_FALSE(n.ServerAutoIncrement());
  EXPECT_FALSE(n.AutoIncrement());
  EXPECT_TRUE(n.Options().Contains(O::coInUpdate));
  EXPECT_EQ(n.AutoIncrementStep(), 1);
}

TEST(TQvDatSColumn, StructuralChangesOnATableWithRows) {
  FakeTable table;
  table.columns.Add("ID", T::dtInt32);
  TQvDatSColumn& name = table.columns.Add("Name", T::dtWideString);
  table.columns.UpdateLayout();
  // Rows are switched on only after the layout exists, so every later structural setter reaches
  // CheckNoRows.
  table.has_rows = true;
  EXPECT_EQ(ErrorText([&] { name.SetDataType(T::dtAnsiString); }),
            "[Quorvane][DatS]-35. Cannot change column [Name] data type");
  EXPECT_EQ(ErrorText([&] { table.columns.Add("More", T::dtInt32); }),
            "[Quorvane][DatS]-38. Cannot change table [T] structure, when table has rows");
  EXPECT_EQ(ErrorText([&] { name.SetSize(10); }),
            "[Quorvane][DatS]-38. Cannot change table [T] structure, when table has rows");
  EXPECT_EQ(ErrorText([&] { table.columns.RemoveAt(0); }),
            "[Quorvane][DatS]-38. Cannot change table [T] structure, when table has rows");
  // The inline limit decides which strings are blob slots: rows would keep the old layout.
  EXPECT_EQ(ErrorText([&] { table.columns.SetInlineDataSize(10); }),
            "[Quorvane][DatS]-38. Cannot change table [T] structure, when table has rows");
  // The refused change leaves the inline limit at 1000.
  EXPECT_EQ(table.columns.InlineDataSize(), 1000);
  EXPECT_EQ(table.columns.Count(), 2);
  EXPECT_EQ(name.DataType(), T::dtWideString);
  EXPECT_TRUE(table.columns.HasLayout());  // nothing changed
  name.SetCaption("Display");              // not structural
  name.SetName("Title");
  // A rename is not structural, and IndexOfName ignores case.
  EXPECT_EQ(table.columns.IndexOfName("title"), 1);
}

TEST(TQvDatSColumn, UniqueOptionAsksTheTable) {
  FakeTable table;
  TQvDatSColumn& c = table.columns.Add("Code", T::dtInt32);
  // Adding coUnique calls the host's UniqueChanged with true.
  c.SetOptions(c.Options() + O::coUnique);
  EXPECT_EQ(table.unique_calls, std::vector<std::string>{"Code+"});
  table.refuse_unique = true;
  // The host's refusal propagates, and the option returns to its earlier state.
  EXPECT_THROW(c.SetOptions(c.Options() - O::coUnique), Exception);
  EXPECT_TRUE(c.Unique());  // taken back
  table.refuse_unique = false;
  // Removing a unique column tells the host the constraint is gone.
  table.columns.RemoveAt(0);
  EXPECT_EQ(table.unique_calls, (std::vector<std::string>{"Code+", "Code-"}));
}

TEST(TQvDatSColumn, MetadataOverridesActualValues) {
  struct Upper : ColumnMetadata {
    void Caption(const TQvDatSColumn&, std::string& v) override { v = "[" + v + "]"; }
    // The hooks change only what the Actual getters and ReadOnly report; the stored options stay
    // without coReadOnly.
    void Options(const TQvDatSColumn&, TQvDataOptions& v) override { v += O::coReadOnly; }
  } meta;
  FakeTable table;
  table.metadata = &meta;
  TQvDatSColumn& c = table.columns.Add("Code", T::dtInt32);
  EXPECT_EQ(c.ActualCaption(), "[Code]");
  EXPECT_TRUE(c.ReadOnly());
  EXPECT_FALSE(c.Options().Contains(O::coReadOnly));
  EXPECT_EQ(c.ActualOriginColName(), "Code");  // the source name when no origin is set
}

TEST(TQvDatSColumn, ExpressionColumnEvaluatesIntoItself) {
  InitFactories();
  RegisterExpressionParser();
  FakeTable table;
  table.columns.Add("Price", T::dtDouble);
  table.columns.Add("Qty", T::dtInt32);
  TQvDatSColumn& total = table.columns.Add("Total", T::dtDouble, "Price * Qty");
  table.columns.UpdateLayout();
  EXPECT_TRUE(table.columns.HasThings().ContainsAll({C::ctCalcs, C::ctDefs}));
  // UpdateLayout prepared the evaluator because the column has an expression, which also set
  // ctCalcs and ctDefs.
  ASSERT_TRUE(total.Evaluator());
  table.values[0] = Variant(2.5);
  table.values[1] = Variant(4);
  auto source = total.Evaluator()->EvaluatorDataSource();
  int dummy_row = 0;
  // FakeTable ignores the row argument, so the position only needs to point somewhere. Values 2.5
  // and 4 give 10, written into column 2 through SetRowValue.
  source->SetCurrentPosition(&dummy_row);
  total.Evaluator()->EvaluateValue();
  source->SetCurrentPosition(nullptr);
  EXPECT_DOUBLE_EQ(table.values[2].ToDouble(), 10.0);
  // A new expression on a laid-out list is prepared at once.
  total.SetExpression("Qty + 1");
  ASSERT_TRUE(total.Evaluator());
  EXPECT_TRUE(table.columns.HasLayout());
  // An unknown column name fails at once, with EQvException.
  EXPECT_THROW(total.SetExpression("Nope + 1"), EQvException);
  TerminateFactories();
}

TEST(QvTakeFieldName, SplitsNameLists) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // Quotes are kept, doubled quotes inside them collapse to one, and braces nest and shield
  // separators. Spaces are trimmed, a trailing separator adds nothing, and empty text yields no
  // names.
  const Case cases[] = {
      {"A;B;C", {"A", "B", "C"}},
      {"  A ; B  ", {"A", "B"}},
      {"\"A;B\";C", {"\"A;B\"", "C"}},
      {"\"say \"\"hi\"\"\";D", {"\"say \"hi\"\"", "D"}},
      {"F{a;b}G;H", {"F{a;b}G", "H"}},
      {"{x{y;z}};W", {"{x{y;z}}", "W"}},
      {"A;", {"A"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    std::size_t pos = 1;
    // Each call moves pos past the separator, so the loop ends once pos passes the text.
    while (pos <= c.text.size())
      got.push_back(QvTakeFieldName(c.text, pos));
    EXPECT_EQ(got, c.names);
  }
  // The position is 1-based and ends behind the separator.
  std::size_t pos = 1;
  EXPECT_EQ(QvTakeFieldName("ab;cd", pos), "ab");
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(QvTakeFieldName("ab;cd", pos), "cd");
  EXPECT_EQ(pos, 6u);
  // Starting inside a name yields its remainder.
  pos = 2;
  EXPECT_EQ(QvTakeFieldName("ab;cd", pos), "b");
}

TEST(TQvDatSColumnSublist, FillWithFlags) {
  TQvDatSColumnList list(nullptr);
  TQvDatSColumn& name = list.Add("Name", T::dtWideString);
  TQvDatSColumn& city = list.Add("City", T::dtWideString);
  TQvDatSColumn& zip = list.Add("Zip:X", T::dtWideString);
  TQvDatSColumnSublist key, no_case, desc;
  // D adds the column to desc and N adds it to no_case. "Zip:X" resolves as a whole name because a
  // column carries it.
  key.Fill(list, "Name:D;City:N;Zip:X", &no_case, &desc);
  ASSERT_EQ(key.Count(), 3);
  EXPECT_EQ(&key.ItemsI(0), &name);
  EXPECT_EQ(&key.ItemsI(1), &city);
  EXPECT_EQ(&key.ItemsI(2), &zip);
  EXPECT_EQ(desc.Count(), 1);
  EXPECT_EQ(&desc.ItemsI(0), &name);
  EXPECT_EQ(no_case.Count(), 1);
  EXPECT_EQ(&no_case.ItemsI(0), &city);
  EXPECT_EQ(key.Names(), "Name:D;City:N;Zip:X");

  key.Fill(list, "name:DA;city:dn", &no_case, &desc);  // a later A cancels D
  EXPECT_EQ(desc.Count(), 1);
  EXPECT_EQ(&desc.ItemsI(0), &city);

  // "*" takes every column with no flags.
  key.Fill(list, "*");
  EXPECT_EQ(key.Count(), 3);
  EXPECT_EQ(key.Names(), "Name;City;Zip:X");

  EXPECT_EQ(ErrorText([&] { key.Fill(list, "Name;Street"); }),
            "[Quorvane][DatS]-2. Object [Street] is not found");
  // A failed Fill leaves the sublist empty.
  EXPECT_EQ(key.Count(), 0);

  // Filled for an owning object: the columns of its table.
  TQvDatSTable table("T");
  TQvDatSColumn& id = table.Columns().Add("ID", T::dtInt32);
  key.Fill(table, "id:D", nullptr, &desc);
  ASSERT_EQ(key.Count(), 1);
  EXPECT_EQ(&key.ItemsI(0), &id);
  EXPECT_EQ(&desc.ItemsI(0), &id);
  // A list without columns resolves no names.
  EXPECT_EQ(ErrorText([&] { key.Fill(TQvDatSList(nullptr), "ID"); }),
            "[Quorvane][DatS]-2. Object [ID] is not found");
}

TEST(TQvDatSColumnSublist, MatchesAndNotifications) {
  TQvDatSColumnList list(nullptr);
  list.Add("A", T::dtInt32);
  list.Add("B", T::dtInt32);
  list.Add("C", T::dtInt32);
  TQvDatSColumnSublist ab, abc, ba;
  ab.Fill(list, "A;B");
  abc.Fill(list, "A;B;C");
  ba.Fill(list, "B;A");
  struct Case {
    const TQvDatSColumnSublist* self;
    const TQvDatSColumnSublist* other;
    std::int32_t count;
    bool expected;
  };
  // Count 2 compares leading columns, so abc matches ab. With count 1, ab and ba differ at their
  // first column, A against B.
  const Case cases[] = {
      {&ab, nullptr, 5, true}, {&abc, &ab, -1, true}, {&ab, &abc, -1, false},
      {&abc, &ab, -2, false},  {&ab, &ab, -2, true},  {&ab, &ba, 1, false},
      {&abc, &ab, 2, true},    {&ab, &abc, 3, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.self->Matches(c.other, c.count), c.expected);

  TQvDatSNotifyParam rename;
  rename.FKind = TQvDatSNotificationKind::snObjectNameChanged;
  rename.FReason = TQvDatSNotificationReason::srMetaChange;
  rename.FParam1 = &list.ItemsI(2);
  // A rename of C concerns only the sublist that holds C. A removal of A under srMetaChange is
  // handled, but under srDataChange it is ignored.
  EXPECT_FALSE(ab.HandleNotification(rename));
  EXPECT_TRUE(abc.HandleNotification(rename));
  TQvDatSNotifyParam removed = rename;
  removed.FKind = TQvDatSNotificationKind::snObjectRemoved;
  removed.FParam1 = &list;
  removed.FParam2 = &list.ItemsI(0);
  EXPECT_TRUE(ab.HandleNotification(removed));
  removed.FReason = TQvDatSNotificationReason::srDataChange;
  EXPECT_FALSE(ab.HandleNotification(removed));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(TQvDatSColumn, CalculatedColumnFollowsItsRow) {
  InitFactories();
  RegisterExpressionParser();
  {
    TQvDatSTable table("T");
    table.Columns().Add("Price", T::dtDouble);
    table.Columns().Add("Qty", T::dtInt32);
    table.Columns().Add("Total", T::dtDouble, "Price * Qty");
    TQvDatSRow& row = table.Rows().Add(Variant::Array({Variant(2.5), Variant(4)}));
    // 2.5 × 4 gives 10 when the row is added.
    EXPECT_DOUBLE_EQ(row.GetData(2).ToDouble(), 10.0);
    row.BeginEdit();
    row.SetData(1, Variant(2));
    row.EndEdit();
    // EndEdit recomputes Total: 2.5 × 2 = 5.
    EXPECT_DOUBLE_EQ(row.GetData(2).ToDouble(), 5.0);
    // A calculated column is read-only to writers.
    row.BeginEdit();
    EXPECT_EQ(ErrorText([&] { row.SetData(2, Variant(1.0)); }).substr(0, 20),
              "[Quorvane][DatS]-12.");
    // CancelEdit drops the edit whose write failed.
    row.CancelEdit();
  }
  {
    // A column bound to a source column keeps its expression as a default: new rows take its
    // value once, and it stays writable.
    TQvDatSTable table("D");
    table.Columns().Add("ID", T::dtInt32);
    TQvDatSColumn& code = table.Columns().Add("Code", T::dtInt32);
    // Because the column is bound to a source column, the expression does not set caCalculated.
    code.SetSourceID(1);
    code.SetExpression("7 * 6");
    EXPECT_FALSE(code.Attributes().Contains(A::caCalculated));
    TQvDatSRow& row = table.Rows().Add(table.NewRow());
    EXPECT_EQ(row.GetData(1).ToInt32(), 42);
    row.BeginEdit();
    row.SetData(1, Variant(5));
    row.EndEdit();
    EXPECT_EQ(row.GetData(1).ToInt32(), 5);
    // Without defaults the expression is not applied.
    EXPECT_TRUE(table.NewRow(false)->GetData(1).IsNull());
  }
  TerminateFactories();
}

}  // namespace
}  // namespace qv
