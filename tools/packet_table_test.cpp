/*
 * Tests the packet conversion in three ways: a table built in memory with every supported column
 * type goes to a packet and back, then into the client dataset, and the `qvtool` commands convert
 * and dump files between the stored-table, packet and JSON formats. The in-memory test keeps two
 * managers, the one it fills and the one the packet fills, and compares them column by column and
 * row by row. The file tests work through `RunTool` in a temporary directory that the `gen`
 * command fills before each test.
 */
#include "tools/packet_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "clientdataset/client_dataset.h"
#include "engine/dats_column.h"
#include "engine/dats_row.h"
#include "engine/dats_storage.h"
#include "engine/dats_view.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "support/factory.h"
#include "tools/csv_reader.h"
#include "tools/qvtool_test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using DT = TQvDataType;

using tools_test::Result;
using tools_test::RunTool;

// Reads the whole file as bytes, so two files can be compared exactly. A missing file gives an
// empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every supported type, with a blank row, extremes and non-ASCII text.
TEST(PacketTable, EveryTypeBothHoldRoundTrips) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("AllTypes");
  // One column under test. Its `values` hold one entry per row, and all three rows are written, so
  // every list has exactly three entries.
  struct Col {
    const char* name;
    DT type;
    std::uint32_t size;
    std::vector<Variant> values;  // one per row; Null for blank
    std::int32_t precision = 0;   // decimals: precision and scale
    std::int32_t scale = 0;
  };
  // A date plus a time of day with milliseconds, so the date-time column carries both parts and a
  // non-zero `.zzz`.
  const TDateTime when = EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 30, 250);
  // Row 0 mostly holds an extreme or non-ASCII value, row 1 an ordinary or empty one, and row 2 is
  // Null in every column, which makes it the blank row.
  const std::vector<Col> cols = {
      {"B", DT::dtBoolean, 0, {Variant(true), Variant(false), Variant::Null()}},
      {"I8",
       DT::dtSByte,
       0,
       {Variant(std::int8_t{-128}), Variant(std::int8_t{127}), Variant::Null()}},
      {"I16", DT::dtInt16, 0, {Variant(short{-32768}), Variant(short{7}), Variant::Null()}},
      {"I32",
       DT::dtInt32,
       0,
       {Variant(std::numeric_limits<int>::min()), Variant(1), Variant::Null()}},
      {"I64",
       DT::dtInt64,
       0,
       {Variant(std::numeric_limits<long long>::max()), Variant(-1LL), Variant::Null()}},
      {"U8",
       DT::dtByte,
       0,
       {Variant(static_cast<unsigned char>(255)), Variant(0u), Variant::Null()}},
      {"U16",
       DT::dtUInt16,
       0,
       {Variant(static_cast<unsigned short>(65535)), Variant(1u), Variant::Null()}},
      {"U32", DT::dtUInt32, 0, {Variant(4294967295u), Variant(2u), Variant::Null()}},
      {"U64",
       DT::dtUInt64,
       0,
       {Variant(std::numeric_limits<unsigned long long>::max()), Variant(3ull), Variant::Null()}},
      {"Sg", DT::dtSingle, 0, {Variant(1.5f), Variant(-0.25f), Variant::Null()}},
      {"Db", DT::dtDouble, 0, {Variant(0.1), Variant(-1e300), Variant::Null()}},
      {"Ex", DT::dtExtended, 0, {Variant(2.75), Variant(-3.0), Variant::Null()}},
      {"Cy",
       DT::dtCurrency,
       0,
       {Variant(Currency::FromString("12.3456")), Variant(Currency::FromInt64(-7)),
        Variant::Null()}},
      {"Dt",
       DT::dtDate,
       0,
       {Variant::FromDateTime(EncodeDate(1, 1, 1)), Variant::FromDateTime(EncodeDate(2024, 2, 29)),
        Variant::Null()}},
      {"Tm",
       DT::dtTime,
       0,
       {Variant::FromDateTime(EncodeTime(23, 59, 59, 999)), Variant::FromDateTime(0.0),
        Variant::Null()}},
      {"Dtm",
       DT::dtDateTime,
       0,
       {Variant::FromDateTime(when), Variant::FromDateTime(EncodeDate(1899, 12, 30)),
        Variant::Null()}},
      {"An",
       DT::dtAnsiString,
       8,
       {Variant::FromUtf8("Zürich"), Variant::FromUtf8(""), Variant::Null()}},
      {"Wd",
       DT::dtWideString,
       5,
       {Variant::FromUtf8("Øre €"), Variant::FromUtf8("a'b"), Variant::Null()}},
      {"Bcd",
       DT::dtBCD,
       0,
       {Variant(StrToBcd("12345.67")), Variant(StrToBcd("-0.05")), Variant::Null()},
       10,
       2},
      {"Fmt",
       DT::dtFmtBCD,
       0,
       {Variant(StrToBcd("-99999999999999.9999")), Variant(StrToBcd("0")), Variant::Null()},
       18,
       4},
      {"Ts",
       DT::dtDateTimeStamp,
       0,
       {Variant(TSQLTimeStamp{2024, 2, 29, 13, 45, 30, 250}), Variant(TSQLTimeStamp{1, 1, 1}),
        Variant::Null()}},
      {"By",
       DT::dtByteString,
       4,
       {Variant::FromBytes(std::vector<std::uint8_t>{0, 1, 255}),
        Variant::FromBytes(std::vector<std::uint8_t>{}), Variant::Null()}},
      {"Id",
       DT::dtGUID,
       0,
       {Variant::FromUtf8("{01234567-89AB-CDEF-0123-456789ABCDEF}"), Variant::Null(),
        Variant::Null()}},
      {"Bl",
       DT::dtBlob,
       0,
       {Variant::FromAnsi(std::string("\0\x01\xff", 3)), Variant::FromAnsi(""), Variant::Null()}},
      {"Mm",
       DT::dtMemo,
       0,
       {Variant::FromUtf8("Zürich\r\nOslo"), Variant::Null(), Variant::Null()}},
      {"WM",
       DT::dtWideMemo,
       0,
       {Variant::FromUtf8("Øre € \U0001F600"), Variant::FromUtf8(""), Variant::Null()}},
  };
  // Size is set only where the type takes one, and precision and scale only for the two decimal
  // types, so the zero defaults leave other columns as `Add` made them.
  for (const Col& c : cols) {
    TQvDatSColumn& col = t.Columns().Add(c.name, c.type);
    if (c.size != 0)
      col.SetSize(c.size);
    // Scale is set only together with a non-zero precision, so a decimal column needs both fields
    // in its `Col` entry.
    if (c.precision != 0) {
      col.SetPrecision(c.precision);
      col.SetScale(c.scale);
    }
  }
  // Writes the three rows in order, so row `r` of the table matches `values[r]` of every column.
  for (std::size_t r = 0; r < 3; ++r) {
    std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // A Null value is skipped rather than written, so the field stays unset and the row is the
      // blank case the packet must carry.
      if (!cols[i].values[r].IsNull())
        row->SetData(static_cast<std::int32_t>(i), cols[i].values[r]);
    }
    t.Rows().Add(std::move(row));
  }

  const std::vector<std::uint8_t> packet = TableToPacket(t);
  // The packet reader needs 8-byte alignment, which a `uint8_t` vector does not promise. The byte
  // count is rounded up to whole words, so a 13-byte packet takes (13 + 7) / 8 = 2 words, 16
  // bytes, of which only 13 are copied and passed on.
  std::vector<std::uint64_t> aligned((packet.size() + 7) / 8);
  std::memcpy(aligned.data(), packet.data(), packet.size());
  TQvDatSManager back;
  // The default name "x" goes unused when the packet carries "TABLE_NAME", and the lookup of
  // "AllTypes" below depends on that.
  PacketToManager({reinterpret_cast<const std::uint8_t*>(aligned.data()), packet.size()}, "x",
                  back);
  const TQvDatSTable& u = back.TableByName("AllTypes");
  // Column order must survive as well as the count, because columns are matched by index below.
  ASSERT_EQ(u.Columns().Count(), static_cast<std::int32_t>(cols.size()));
  ASSERT_EQ(u.Rows().Count(), 3);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(cols[i].name);
    const TQvDatSColumn& c = u.Columns().ItemsI(static_cast<std::int32_t>(i));
    EXPECT_EQ(c.Name(), cols[i].name);
    EXPECT_EQ(c.DataType(), cols[i].type);
    // Size is compared only for the columns that set one, so types with a fixed size are not held
    // to a value the test never chose.
    if (cols[i].size != 0) {
      EXPECT_EQ(c.Size(), cols[i].size);
    }
    if (cols[i].precision != 0) {
      EXPECT_EQ(c.Precision(), cols[i].precision);
      EXPECT_EQ(c.Scale(), cols[i].scale);
    }
    // Compares against the source table's stored value rather than the literal in `cols`, so any
    // conversion `SetData` makes on the way in is allowed for.
    for (std::int32_t r = 0; r < 3; ++r) {
      const Variant got =
          u.Rows().Items()[static_cast<std::size_t>(r)]->GetData(static_cast<std::int32_t>(i));
      const Variant want =
          t.Rows().Items()[static_cast<std::size_t>(r)]->GetData(static_cast<std::int32_t>(i));
      EXPECT_EQ(got.IsNull(), want.IsNull()) << "row " << r;
      // Byte arrays are compared byte by byte because their text form need not show every byte.
      // Every other value is compared through its text.
      if (want.IsArray()) {
        ASSERT_TRUE(got.IsArray()) << "row " << r;
        EXPECT_TRUE(std::ranges::equal(got.Bytes(), want.Bytes())) << "row " << r;
      } else {
        EXPECT_EQ(VarToStr(got), VarToStr(want)) << "row " << r;
      }
    }
  }
  // Written again, the packet has the same bytes.
  EXPECT_EQ(TableToPacket(u), packet);

  // The client dataset reads the text and decimals the packet holds as the table held them.
  TClientDataSet cds(nullptr);
  {
    // The packet goes through a memory stream, rewound to position 0, because the client dataset
    // loads from a stream and reads from the current position.
    TMemoryStream stream;
    stream.WriteBuffer(packet.data(), static_cast<std::int64_t>(packet.size()));
    stream.SetPosition(0);
    cds.LoadFromStream(stream);
  }
  // Only the four text columns are checked here, on row 0, where the non-ASCII values are.
  // `First()` runs on each pass so every column is read from the same row.
  for (const char* name : {"An", "Wd", "Mm", "WM"}) {
    SCOPED_TRACE(name);
    cds.First();
    EXPECT_EQ(VarToStr(cds.FieldByName(name).Value()),
              VarToStr(t.Rows().Items()[0]->GetData(name)));
  }
  EXPECT_EQ(BcdToStr(cds.FieldByName("Bcd").Value().ToBcd()), "12345.67");
  // Moves to row 1 to check the negative decimal, whose value has a scale of 2 and an integer part
  // of 0.
  cds.Next();
  EXPECT_EQ(BcdToStr(cds.FieldByName("Bcd").Value().ToBcd()), "-0.05");

  // Added to the first manager only to have a table with a column type that no packet field can
  // hold.
  TQvDatSTable& bad = m.Tables().Add("Bad");
  bad.Columns().Add("Span", DT::dtTimeIntervalFull);
  try {
    TableToPacket(bad);
    // Reached only when no exception is thrown, which would mean the unsupported type was written
    // anyway.
    FAIL();
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(), "column \"Span\" of type dtTimeIntervalFull has no packet field type");
  }
}

class PacketFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id and the test name, so parallel test processes and
    // the fixture's tests each get their own directory. The trailing "/" lets file names be
    // appended directly.
    dir_ = (fs::temp_directory_path() /
            ("qv_packet_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string() +
           "/";
    // Clears anything a crashed earlier run left behind before the directory is made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // `gen` fills the directory with 50-row sample files, among them "customer.fds" and
    // "customer.cds", which every test here reads.
    ASSERT_EQ(RunTool({"gen", "--rows", "50", dir_}).code, kToolOk);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Csv(const std::string& file) {
    const std::string path = dir_ + file;
    // The CSV dump is the common form used to compare files of different formats.
    Result r = RunTool({"dump", path, "--csv"});
    EXPECT_EQ(r.code, kToolOk) << r.err;
    return r.out;
  }
  int Convert(const std::string& in, const std::string& out) {
    const std::string a = dir_ + in;
    const std::string b = dir_ + out;
    Result r = RunTool({"convert", a, b});
    // A successful conversion must write nothing to stderr. A failing one may write anything, and
    // its text is kept in `last_err_`.
    EXPECT_TRUE(r.err.empty() || r.code != kToolOk) << r.err;
    last_err_ = r.err;
    return r.code;
  }

  std::string dir_;
  std::string last_err_;
};

TEST_F(PacketFiles, ConvertAndDumpAgreeAcrossFormats) {
  const std::string rows = Csv("customer.fds");
  // At least one newline means the dump holds at least a header line, so the comparisons below are
  // not between two empty strings.
  ASSERT_NE(rows.find('\n'), std::string::npos);
  // The generated packet holds the same rows as the generated stored table.
  EXPECT_EQ(Csv("customer.cds"), rows);
  // Stored table -> packet -> stored table and JSON; packet -> packet keeps the bytes.
  ASSERT_EQ(Convert("customer.fds", "a.cds"), kToolOk);
  // Each conversion reads a file made by an earlier one, so the order of these steps matters.
  ASSERT_EQ(Convert("a.cds", "b.fds"), kToolOk);
  ASSERT_EQ(Convert("a.cds", "c.json"), kToolOk);
  ASSERT_EQ(Convert("c.json", "d.cds"), kToolOk);
  ASSERT_EQ(Convert("customer.cds", "e.fds"), kToolOk);
  for (const char* f : {"a.cds", "b.fds", "c.json", "d.cds", "e.fds"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Csv(f), rows);
  }
  // "a.cds" and "d.cds" come from the same rows, one directly and one through JSON, so equal bytes
  // show that the JSON step loses nothing the packet holds.
  EXPECT_EQ(ReadAll(dir_ + "a.cds"), ReadAll(dir_ + "d.cds"));
  // The table keeps its name through a packet.
  Result dump = RunTool({"dump", dir_ + "a.cds"});
  // `rfind` at position 0 returns 0 only when the dump starts with this text. That shows the table
  // is still named "Customer" after the trip through the packet.
  EXPECT_EQ(dump.out.rfind(
                "Manager: 1 table(s), 0 relation(s)\nTable Customer\n  Column CustNo Int32\n", 0),
            0u)
      << dump.out;
}

TEST_F(PacketFiles, DamagedPacketsAndUnfitTablesFail) {
  const std::string whole = ReadAll(dir_ + "customer.cds");
  // Keeps only the first half of the generated packet, which makes a damaged packet.
  std::ofstream(dir_ + "cut.cds", std::ios::binary) << whole.substr(0, whole.size() / 2);
  Result r = RunTool({"dump", dir_ + "cut.cds"});
  EXPECT_EQ(r.code, kToolFailed);
  // The error must start with the prefix `PacketToManager` uses for a damaged packet.
  EXPECT_EQ(r.err.rfind("invalid packet: ", 0), 0u) << r.err;
  EXPECT_EQ(Convert("cut.cds", "x.fds"), kToolFailed);
  // A failed conversion leaves no output file behind.
  EXPECT_FALSE(fs::exists(dir_ + "x.fds"));
  EXPECT_EQ(RunTool({"dump", dir_ + "missing.cds"}).code, kToolFailed);
}

TEST_F(PacketFiles, TableOptionPicksTheTableOfAFileWithSeveral) {
  const std::string two = dir_ + "two.fds";
  {
    // The registrations a command makes, for the time the file is written.
    InitFactories();
    // Its destructor runs `TerminateFactories` when the block ends, including when something in it
    // throws.
    struct Done {
      ~Done() { TerminateFactories(); }
    } done;
    RegisterBinStorage();
    RegisterViews();
    RegisterEngineStorage();
    TQvDatSManager m;
    for (const char* name : {"Customer", "Orders"}) {
      TQvDatSTable& t = m.Tables().Add(name);
      t.Columns().Add("No", DT::dtInt32);
      std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
      row->SetData(0, Variant(name[0] == 'C' ? 1 : 2));
      t.Rows().Add(std::move(row));
    }
    // Asks the factory for a storage interface for the ".fds" format, opened for writing, to store
    // both tables in one file.
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(false, ".fds");
    st->Open(nullptr, two, nullptr, TQvStorageMode::smWrite);
    SaveManagerToStorage(m, *st);
    st->Close();
  }

  struct Case {
    std::vector<std::string_view> options;
    int code;
    std::string err;
  };
  // With no option, conversion fails and lists the tables. An unknown name also fails. The
  // lower-case "orders" succeeds, which shows the match ignores case.
  const Case cases[] = {
      {{},
       kToolFailed,
       "qvtool convert: a packet holds one table; \"" + two +
           "\" holds 2: \"Customer\", \"Orders\"; pick one with --table NAME\n"},
      {{"--table", "Nope"},
       kToolFailed,
       "qvtool convert: \"" + two +
           "\" holds no table \"Nope\"; its tables: \"Customer\", "
           "\"Orders\"\n"},
      {{"--table", "orders"}, kToolOk, ""},
  };
  // All three cases write to the same output path. Only the third succeeds, so the dump afterwards
  // shows the "Orders" row.
  const std::string out = dir_ + "one.cds";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string_view> args = {"convert", two, out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = RunTool(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  const Result dump = RunTool({"dump", out, "--csv"});
  EXPECT_EQ(dump.out, "No\n2\n");
  // The option belongs to a packet OUT.
  EXPECT_EQ(RunTool({"convert", two, dir_ + "x.json", "--table", "Orders"}).code, kToolUsage);
}

}  // namespace
}  // namespace qv
