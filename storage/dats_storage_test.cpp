// The engine's persisted layout through the binary format: round trips, the header and body
// bytes of a stored manager, and damaged rows.

#include "engine/dats_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "storage/storage_registry.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"
#include "support/options.h"

namespace qv {
namespace {

using RS = TQvDatSRowState;
using T = TQvDataType;

// Each test gets factories, the binary storage, the expression parser, views and the engine
// storage. Tables, rows and views are all read and written through the binary format.
class DatSStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFactories();
    RegisterBinStorage();
    RegisterExpressionParser();
    saved_hooks_ = GetEngineHooks();
    RegisterViews();
    RegisterEngineStorage();
  }
  void TearDown() override {
    ReplaceEngineHooks(saved_hooks_);
    TerminateFactories();
  }

  // Writes the manager with SaveManagerToStorage through the "BIN" provider and returns the
  // stream's bytes. options, when given, carries the store version or the backup setting.
  static std::vector<std::uint8_t> Save(const TQvDatSManager& m,
                                        const TQvBottomResourceOptions* options = nullptr) {
    TMemoryStream mem;
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, "BIN");
    st->Open(options, "", &mem, TQvStorageMode::smWrite);
    SaveManagerToStorage(m, *st);
    st->Close();
    auto b = mem.Bytes();
    return {reinterpret_cast<const std::uint8_t*>(b.data()),
            reinterpret_cast<const std::uint8_t*>(b.data()) + b.size()};
  }

  // Reads with the provider found under ".fds" while Save writes with "BIN". The byte-identical
  // round trips show that both handle the same format.
  static void Load(TQvDatSManager& m, const std::vector<std::uint8_t>& bytes) {
    TMemoryStream mem;
    mem.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    mem.SetPosition(0);
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, ".fds");
    st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
    LoadManagerFromStorage(m, *st);
    st->Close();
  }

  // Loads into a throwaway manager and returns the std::exception message, or "" when the load
  // succeeds.
  static std::string LoadError(const std::vector<std::uint8_t>& bytes) {
    TQvDatSManager m;
    try {
      Load(m, bytes);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // A table of most value types with rows in every stored state.
  static void Fill(TQvDatSManager& m) {
    TQvDatSTable& t = m.Tables().Add("Orders");
    auto& cols = t.Columns();
    cols.Add("ID", T::dtInt32);
    cols.Add("Flag", T::dtBoolean);
    cols.Add("Small", T::dtInt16);
    cols.Add("Big", T::dtInt64);
    cols.Add("Ratio", T::dtDouble);
    cols.Add("Money", T::dtCurrency);
    auto& amount = cols.Add("Amount", T::dtFmtBCD);
    amount.SetPrecision(10);
    amount.SetScale(2);
    cols.Add("When", T::dtDateTime);
    cols.Add("Day", T::dtDate);
    auto& name = cols.Add("Name", T::dtWideString);
    name.SetSize(20);
    name.SetCaption("Customer name");
    auto& code = cols.Add("Code", T::dtAnsiString);
    code.SetSize(8);
    cols.Add("Key", T::dtGUID);
    cols.Add("Note", T::dtWideMemo);
    cols.Add("Raw", T::dtBlob);
    // Builds a 14-value row from id. For example, id 2 gives Flag true, Small 6, Big 2 << 40,
    // Ratio 0.5, Money raw 24690, When 45002.5 and Day 45002. Amount, Key, Note and Raw are the
    // same in every row.
    auto row = [&](int id, const char* nm) {
      return Variant::Array({Variant(id), Variant(id % 2 == 0), Variant(short(id * 3)),
                             Variant(static_cast<long long>(id) << 40), Variant(id / 4.0),
                             Variant(Currency::FromRaw(id * 12345)), Variant(StrToBcd("123.45")),
                             Variant::FromDateTime(TDateTime(45000.5 + id)),
                             Variant::FromDateTime(TDateTime(45000 + id)), Variant(nm),
                             Variant::FromAnsi("c" + std::to_string(id)),
                             Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
                             Variant(u"a longer note ünïcode"), Variant::FromAnsi("\x01\x02")});
    };
    t.Rows().Add(row(1, "Larkmoor"));
    t.Rows().Add(row(2, "Ørsted"));
    t.Rows().Add(row(3, "Zürich AG"));
    t.Rows().Add(row(4, ""));
    // Rows 1 to 4 become unchanged, so the steps that follow give every stored state. Row 5 is
    // inserted, row index 1 is modified (Name changed, Big set to null), row index 2 is deleted,
    // and row index 0 carries a row error with code 77.
    t.AcceptChanges();
    t.Rows().Add(row(5, "new one"));  // inserted
    TQvDatSRow& mod = t.Rows().GetItemsI(1);
    mod.BeginEdit();
    mod.SetData(9, Variant("changed"));
    mod.SetData(3, Variant::Null());
    mod.EndEdit();                   // modified
    t.Rows().GetItemsI(2).Delete();  // deleted
    EQvException err(77, "row failed");
    t.Rows().GetItemsI(0).SetRowError(&err);
    TQvDatSView& v = static_cast<TQvDatSViewList&>(t.Views()).Add("ByName");
    v.Mechanisms().AddSort("Name:D;ID", "", "", {});
    // A second table with a column and no rows, so an empty row list is stored too.
    m.Tables().Add("Empty").Columns().Add("X", T::dtInt32);
  }

  EngineHooks saved_hooks_;
};

TEST_F(DatSStorage, RoundTripIsByteIdenticalAndKeepsEverything) {
  TQvDatSManager m;
  Fill(m);
  const auto first = Save(m);
  TQvDatSManager back;
  Load(back, first);
  EXPECT_EQ(Save(back), first);

  ASSERT_EQ(back.Tables().Count(), 2);
  TQvDatSTable& t = back.TableByName("Orders");
  // Column index 9 is Name (size 20, caption) and index 6 is Amount (precision 10).
  ASSERT_EQ(t.Columns().Count(), 14);
  EXPECT_EQ(t.Columns().ItemsI(9).Size(), 20u);
  EXPECT_EQ(t.Columns().ItemsI(9).Caption(), "Customer name");
  EXPECT_EQ(t.Columns().ItemsI(6).Precision(), 10);
  ASSERT_EQ(t.Rows().Count(), 5);
  const TQvDatSTable& src = m.TableByName("Orders");
  for (std::int32_t r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    const TQvDatSRow& a = src.Rows().GetItemsI(r);
    const TQvDatSRow& b = t.Rows().GetItemsI(r);
    EXPECT_EQ(b.RowState(), a.RowState());
    EXPECT_EQ(b.RowID(), a.RowID());
    // DumpRow compares every stored value of the row at once, which covers all 14 types.
    EXPECT_EQ(b.DumpRow(), a.DumpRow());
  }
  EXPECT_EQ(t.Rows().GetItemsI(1).RowState(), RS::rsModified);
  // The modified row still carries its original Name beside the changed current one.
  EXPECT_EQ(t.Rows().GetItemsI(1).GetData(9, TQvDatSRowVersion::rvOriginal).ToString(), "Ørsted");
  EXPECT_EQ(t.Rows().GetItemsI(2).RowState(), RS::rsDeleted);
  ASSERT_NE(t.Rows().GetItemsI(0).RowError(), nullptr);
  EXPECT_EQ(t.Rows().GetItemsI(0).RowError()->FDCode(), 77);
  // The next new row gets an id one above the largest read.
  EXPECT_EQ(t.Rows().Add(Variant::Array({Variant(9)})).RowID(), 5u);
  auto& views = static_cast<TQvDatSViewList&>(t.Views());
  EXPECT_EQ(views.ViewByName("ByName").Mechanisms().Count(), 1);
}

TEST_F(DatSStorage, StreamStartsWithHeaderAndManagerAndEndsItsBodyWithEnd) {
  TQvDatSManager m;
  Fill(m);
  const auto bytes = Save(m);
  const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 8);
  // A fixed eight-byte head. Byte 4 is the store version, 15 when no version is set, as the
  // version test's first[4] check and the refusal of 16 bear out.
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x41, 0x44, 0x42, 0x53, 0x0F, 0, 0, 0}));
  EXPECT_EQ(bytes[12], 0xFF);
  EXPECT_EQ(bytes[13], 0x00);
  std::uint32_t dict;
  // The four bytes at offset 8 hold the dictionary's offset, read in host byte order. The bytes
  // before and at that offset are then checked.
  std::memcpy(&dict, bytes.data() + 8, 4);
  EXPECT_EQ(bytes[dict - 1], 0xFE);
  // The first dictionary entry is "Manager".
  EXPECT_EQ(bytes[dict], 14);
  EXPECT_EQ(bytes[dict + 2], 'M');
}

TEST_F(DatSStorage, OlderVersionsRoundTripInTheirOwnForm) {
  // Each version must write its own number in byte 4 and save back to the same bytes once loaded.
  for (int version : {15, 11, 8, 5, 4, 2}) {
    SCOPED_TRACE(version);
    auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                            OptionsClassOf<TQvBottomUpdateOptions>(),
                                            OptionsClassOf<TQvFetchOptions>());
    auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
    res.SetStoreVersion(version);
    TQvDatSManager m;
    Fill(m);
    const auto first = Save(m, &res);
    EXPECT_EQ(first[4], version);
    TQvDatSManager back;
    Load(back, first);
    EXPECT_EQ(Save(back, &res), first);
    EXPECT_EQ(back.TableByName("Orders").Rows().Count(), 5);
  }
}

TEST_F(DatSStorage, StoreVersionOutsideTheRangeIsRefusedBeforeWriting) {
  auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                          OptionsClassOf<TQvBottomUpdateOptions>(),
                                          OptionsClassOf<TQvFetchOptions>());
  auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
  // 0, 16 and -2 are refused by Open itself, and the empty stream shows that nothing was written
  // first.
  for (int bad : {0, 16, -2}) {
    res.SetStoreVersion(bad);
    TMemoryStream mem;
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, "BIN");
    EXPECT_THROW(st->Open(&res, "", &mem, TQvStorageMode::smWrite), EQvException);
    EXPECT_EQ(mem.Size(), 0);
  }
}

// Builds a stream of one table "T" (column "S" WideString(3)) and one row written by `row`.
std::vector<std::uint8_t> OneRowStream(void (*row)(IQvStanStorage&)) {
  TMemoryStream mem;
  IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, "BIN");
  st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  constexpr auto kObj = TQvStorageObjectStyle::osObject;
  st->WriteObjectBegin("Manager", kObj);
  // Every list here is written as a plain object rather than a typed or flat array, and the loader
  // still reads it.
  st->WriteObjectBegin("TableList", kObj);
  st->WriteObjectBegin("Table", kObj);
  st->WriteString("Name", "T", "");
  st->WriteObjectBegin("ColumnList", kObj);
  st->WriteObjectBegin("Column", kObj);
  st->WriteString("Name", "S", "");
  st->WriteEnum("DataType", kDataTypeEnumInfo, static_cast<int>(T::dtWideString), 0);
  st->WriteInteger("Size", 3, 0);
  st->WriteObjectEnd("Column", kObj);
  st->WriteObjectBegin("Column", kObj);
  st->WriteString("Name", "B", "");
  // Column B is BCD(4,2), so a value with more than two digits before the point is out of range.
  st->WriteEnum("DataType", kDataTypeEnumInfo, static_cast<int>(T::dtBCD), 0);
  st->WriteInteger("Precision", 4, 0);
  st->WriteInteger("Scale", 2, 0);
  st->WriteObjectEnd("Column", kObj);
  st->WriteObjectEnd("ColumnList", kObj);
  st->WriteObjectBegin("ConstraintList", kObj);
  st->WriteObjectEnd("ConstraintList", kObj);
  st->WriteObjectBegin("ViewList", kObj);
  st->WriteObjectEnd("ViewList", kObj);
  st->WriteObjectBegin("RowList", kObj);
  row(*st);
  st->WriteObjectEnd("RowList", kObj);
  st->WriteObjectEnd("Table", kObj);
  st->WriteObjectEnd("TableList", kObj);
  st->WriteObjectBegin("RelationList", kObj);
  st->WriteObjectEnd("RelationList", kObj);
  st->WriteObjectEnd("Manager", kObj);
  st->Close();
  auto b = mem.Bytes();
  return {reinterpret_cast<const std::uint8_t*>(b.data()),
          reinterpret_cast<const std::uint8_t*>(b.data()) + b.size()};
}

void WriteS(IQvStanStorage& st, std::u16string_view s) {
  // The size passed is the count of UTF-16 units, not bytes. For "abcd" it is 4, the value length
  // the overflow error reports.
  st.WriteValue("S", 0, T::dtWideString, reinterpret_cast<const std::byte*>(s.data()),
                static_cast<std::uint32_t>(s.size()));
}

TEST_F(DatSStorage, DamagedRowsRaiseTheirErrorsAndLeaveNoHalfRow) {
  constexpr auto kObj = TQvStorageObjectStyle::osObject;
  struct Case {
    const char* what;
    void (*row)(IQvStanStorage&);
    std::string error;
  };
  const std::string k710 = "[Quorvane][Stan]-710. Invalid binary storage format";
  // Each case writes one damaged row into T, or a wrong object where the row belongs, together
  // with the exact error it must raise.
  const std::vector<Case> cases = {
      {"string longer than its column",
       [](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         st.WriteObjectBegin("Original", kObj);
         WriteS(st, u"abcd");
         st.WriteObjectEnd("Original", kObj);
         st.WriteObjectEnd("Row", kObj);
       },
       "[Quorvane][DatS]-32. Variable length column [S] overflow. Value length - [4], column "
       "maximum length - [3]"},
      {"BCD beyond its precision",
       [](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         st.WriteObjectBegin("Original", kObj);
         TBcd b = StrToBcd("12345.5");
         st.WriteValue("B", 1, T::dtBCD, reinterpret_cast<const std::byte*>(&b), 34);
         st.WriteObjectEnd("Original", kObj);
         st.WriteObjectEnd("Row", kObj);
       },
       "[Quorvane][DatS]-43. Value [12345.5] is out of [BCD(4,2)] data type range"},
      {"state without its version",
       [](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         st.WriteEnum("RowState", kRowStateEnumInfo, static_cast<int>(RS::rsModified), 5);
         st.WriteObjectBegin("Original", kObj);
         st.WriteObjectEnd("Original", kObj);
         st.WriteObjectEnd("Row", kObj);
       },
       k710},
      {"a state rows are never stored in",
       [](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         // rsEditing is a state that is never stored, so the loader refuses it.
         st.WriteEnum("RowState", kRowStateEnumInfo, static_cast<int>(RS::rsEditing), 5);
         st.WriteObjectEnd("Row", kObj);
       },
       k710},
      {"an enumeration member nobody has",
       [](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         // Member 4 is written with a data type's name under RowState, so no row state has that
         // name.
         st.WriteEnum("RowState", kDataTypeEnumInfo, 4, 5);
         st.WriteObjectEnd("Row", kObj);
       },
       k710},
      {"an exception class of another kind",
       [](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         st.WriteObjectBegin("Exception", kObj);
         st.WriteObjectBegin("Table", kObj);
         st.WriteObjectEnd("Table", kObj);
         st.WriteObjectEnd("Exception", kObj);
         st.WriteObjectEnd("Row", kObj);
       },
       "[Quorvane][Stan]-715. Class [Table] is not registered"},
      {"an object where a row belongs",
       [](IQvStanStorage& st) {
         st.WriteObjectBegin("Column", kObj);
         st.WriteObjectEnd("Column", kObj);
       },
       "[Quorvane][Stan]-712. Cannot read [Row] object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = OneRowStream(c.row);
    TQvDatSManager m;
    std::string error;
    try {
      Load(m, bytes);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // If the table was made before the error, it must hold no row, so the failing row was not left
    // half added.
    if (m.Tables().Count() == 1) {
      EXPECT_EQ(m.Tables().ItemsI(0).Rows().Count(), 0);
    }
  }
}

TEST_F(DatSStorage, RowsWithoutIdsGetFreshOnesAfterTheLargest) {
  const auto bytes = OneRowStream([](IQvStanStorage& st) {
    constexpr auto kObj = TQvStorageObjectStyle::osObject;
    // Rows without an id (all ones) get fresh ids after the largest stored one, 7. Reading order
    // then gives 8, 7, 9 and 3, and the next id is 10.
    for (std::uint32_t id : {0xFFFFFFFFu, 7u, 0xFFFFFFFFu, 3u}) {
      st.WriteObjectBegin("Row", kObj);
      st.WriteLongWord("RowID", id, 0xFFFFFFFFu);
      st.WriteObjectBegin("Original", kObj);
      WriteS(st, u"x");
      st.WriteObjectEnd("Original", kObj);
      st.WriteObjectEnd("Row", kObj);
    }
  });
  TQvDatSManager m;
  Load(m, bytes);
  auto& rows = m.Tables().ItemsI(0).Rows();
  ASSERT_EQ(rows.Count(), 4);
  EXPECT_EQ(rows.GetItemsI(0).RowID(), 8u);
  EXPECT_EQ(rows.GetItemsI(1).RowID(), 7u);
  EXPECT_EQ(rows.GetItemsI(2).RowID(), 9u);
  EXPECT_EQ(rows.GetItemsI(3).RowID(), 3u);
  EXPECT_FALSE(rows.RowIDOrdered());
  // IndexOf looks the row up by RowID, and finds 9 at index 2 even though the ids are out of
  // order.
  EXPECT_EQ(rows.IndexOf(std::uint32_t{9}), 2);
  EXPECT_EQ(rows.LastRowID(), 10u);

  const auto full = OneRowStream([](IQvStanStorage& st) {
    constexpr auto kObj = TQvStorageObjectStyle::osObject;
    // After a stored 0xFFFFFFFE, a row without an id would need all ones, the "no id" value, so
    // the stream is refused.
    for (std::uint32_t id : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
      st.WriteObjectBegin("Row", kObj);
      st.WriteLongWord("RowID", id, 0xFFFFFFFFu);
      st.WriteObjectBegin("Original", kObj);
      st.WriteObjectEnd("Original", kObj);
      st.WriteObjectEnd("Row", kObj);
    }
  });
  EXPECT_EQ(LoadError(full), "[Quorvane][Stan]-710. Invalid binary storage format");
}

TEST_F(DatSStorage, ALargestStoredRowIDWithoutRoomForNewIdsIsRefused) {
  constexpr auto kObj = TQvStorageObjectStyle::osObject;
  struct Case {
    void (*row)(IQvStanStorage&);
    bool loads;
  };
  const Case cases[] = {
      {[](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         // The largest id that loads is 0xFFFFFFFD, which leaves exactly one id, 0xFFFFFFFE, for
         // new rows.
         st.WriteLongWord("RowID", 0xFFFFFFFDu, 0xFFFFFFFFu);
         st.WriteObjectBegin("Original", kObj);
         st.WriteObjectEnd("Original", kObj);
         st.WriteObjectEnd("Row", kObj);
       },
       true},
      {[](IQvStanStorage& st) {
         st.WriteObjectBegin("Row", kObj);
         st.WriteLongWord("RowID", 0xFFFFFFFEu, 0xFFFFFFFFu);
         st.WriteObjectBegin("Original", kObj);
         st.WriteObjectEnd("Original", kObj);
         st.WriteObjectEnd("Row", kObj);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loads);
    const auto bytes = OneRowStream(c.row);
    if (!c.loads) {
      EXPECT_EQ(LoadError(bytes), "[Quorvane][Stan]-710. Invalid binary storage format");
      continue;
    }
    TQvDatSManager m;
    Load(m, bytes);
    // The next row takes the last id there is, never "no id" or a used one.
    TQvDatSRow& added = m.Tables().ItemsI(0).Rows().Add(Variant::Array({Variant("y"), Variant(1)}));
    EXPECT_EQ(added.RowID(), 0xFFFFFFFEu);
  }
}

TEST_F(DatSStorage, RowStateNamesMatchWithoutRegardToCase) {
  // Enumerations whose member 2 (rsInserted) another writer spelt in another case.
  static constexpr std::string_view kLower[] = {"a", "b", "rsinserted"};
  static constexpr std::string_view kUpper[] = {"a", "b", "RSINSERTED"};
  static const TQvEnumTypeInfo kLowerInfo{"TQvDatSRowState", kLower};
  static const TQvEnumTypeInfo kUpperInfo{"TQvDatSRowState", kUpper};
  // The row writer must be a captureless lambda to convert to a plain function pointer, so it
  // reads the current enumeration through this static instead of a capture.
  static const TQvEnumTypeInfo* states = nullptr;
  for (const TQvEnumTypeInfo* info : {&kLowerInfo, &kUpperInfo}) {
    SCOPED_TRACE(info->names[2]);
    states = info;
    const auto bytes = OneRowStream([](IQvStanStorage& st) {
      constexpr auto kObj = TQvStorageObjectStyle::osObject;
      st.WriteObjectBegin("Row", kObj);
      // Member 2 is written under a name in the other case, and it must load as rsInserted with
      // its Current value.
      st.WriteEnum("RowState", *states, 2, 5);
      st.WriteObjectBegin("Current", kObj);
      WriteS(st, u"x");
      st.WriteObjectEnd("Current", kObj);
      st.WriteObjectEnd("Row", kObj);
    });
    TQvDatSManager m;
    Load(m, bytes);
    auto& rows = m.Tables().ItemsI(0).Rows();
    ASSERT_EQ(rows.Count(), 1);
    EXPECT_EQ(rows.GetItemsI(0).RowState(), RS::rsInserted);
    EXPECT_EQ(rows.GetItemsI(0).GetData(0).ToString(), "x");
  }
}

TEST_F(DatSStorage, EveryTruncationOrFlippedByteFailsCleanly) {
  TQvDatSManager m;
  Fill(m);
  const auto bytes = Save(m);
  // Every prefix raises (or, where the cut leaves a readable stream, loads); none crashes.
  for (std::size_t n = 0; n < bytes.size(); n += 29) {
    // Prefixes are taken every 29 bytes from an empty stream up, and each is loaded; a raised
    // error is caught by LoadError.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    LoadError(cut);
  }
  // Starts after the twelve bytes of head and dictionary offset, and flips one byte in every 13
  // with XOR 0x5A.
  for (std::size_t i = 12; i < bytes.size(); i += 13) {
    auto b = bytes;
    b[i] ^= 0x5A;
    LoadError(b);
  }
}

class DatSStorageFile : public DatSStorage {
 protected:
  void SetUp() override {
    DatSStorage::SetUp();
    char tmpl[] = "/tmp/qv_storage_XXXXXX";
    // Each test gets its own directory from mkdtemp, removed with everything in it in TearDown.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
    DatSStorage::TearDown();
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string dir_;
};

TEST_F(DatSStorageFile, SaveReplacesAtomicallyKeepsBackupAndAbandonsUnclosedWrites) {
  auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                          OptionsClassOf<TQvBottomUpdateOptions>(),
                                          OptionsClassOf<TQvFetchOptions>());
  auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
  const std::string target = dir_ + "/a.fds";
  { std::ofstream(target) << "old content"; }
  ::chmod(target.c_str(), 0640);
  TQvDatSManager m;
  Fill(m);
  // A write released without Close (an exception unwinding) leaves the old file alone.
  {
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, ".fds");
    st->Open(&res, target, nullptr, TQvStorageMode::smWrite);
    SaveManagerToStorage(m, *st);
  }
  EXPECT_EQ(ReadFile(target), "old content");
  // The directory still holds only a.fds, so the abandoned write left no other file behind.
  EXPECT_EQ(std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);

  // With backup on, the closed save keeps the previous file as a.BAK beside the new one.
  res.SetBackup(true);
  {
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, ".fds");
    st->Open(&res, target, nullptr, TQvStorageMode::smWrite);
    SaveManagerToStorage(m, *st);
    st->Close();
  }
  EXPECT_EQ(ReadFile(dir_ + "/a.BAK"), "old content");
  const std::string saved = ReadFile(target);
  EXPECT_EQ(saved.substr(0, 4), "ADBS");
  struct stat st_buf {};
  ::stat(target.c_str(), &st_buf);
  // The replaced file keeps the 0640 mode the old one had.
  EXPECT_EQ(st_buf.st_mode & 0777, 0640u);

  // Reading the file back gives the same manager.
  TQvDatSManager back;
  IntfPtr<IQvStanStorage> rd = CreateStanInterface<IQvStanStorage>(true, ".fds");
  rd->Open(&res, target, nullptr, TQvStorageMode::smRead);
  LoadManagerFromStorage(back, *rd);
  rd->Close();
  EXPECT_EQ(back.TableByName("Orders").Rows().Count(), 5);
}

// A stream that fails after a number of bytes: a save that breaks mid-body.
class FailingStream : public TMemoryStream {
 public:
  explicit FailingStream(std::int64_t limit) : limit_(limit) {}
  // Once a write would pass limit_, it returns 0 without writing anything; earlier writes go
  // through.
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    if (Position() + count > limit_)
      return 0;
    return TMemoryStream::Write(buffer, count);
  }

 private:
  std::int64_t limit_;
};

TEST_F(DatSStorage, FailedWriteRaisesAndReportsNoSuccess) {
  TQvDatSManager m;
  Fill(m);
  // At 100 bytes the head fits but the body does not, so the save breaks partway through.
  FailingStream out(100);
  IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, "BIN");
  st->Open(nullptr, "", &out, TQvStorageMode::smWrite);
  // Either SaveManagerToStorage or Close must raise a std::exception; finishing silently fails the
  // test.
  EXPECT_THROW(
      {
        SaveManagerToStorage(m, *st);
        st->Close();
      },
      std::exception);
}

}  // namespace
}  // namespace qv
