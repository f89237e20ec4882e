/*
 * Checks how qvtool dump prints values that have no ordinary text form. Before each test, the
 * fixture saves one table, Odd, to a temporary binary storage file, and it deletes the file after
 * the test. The table has seven columns and three rows: one row of valid values, one row with raw
 * out-of-range date and time numbers, and one row with only Id set. Both tests run the tool on
 * that file. One compares the whole CSV output exactly, and the other looks for pieces of the row
 * dump.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_manager.h"
#include "engine/dats_row.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "platform/rtl/date_time.h"
#include "storage/bin_storage.h"
#include "tools/qvtool_test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using DT = TQvDataType;

using tools_test::Result;
using tools_test::RunTool;

// Hands the value's own bytes to SetData with no Variant in between, so a date or time column can
// hold a number that no calendar value encodes.
template <class T>
void SetRaw(TQvDatSRow& row, std::int32_t column, T value) {
  row.SetData(column, &value, sizeof value);
}

// A stored table whose values have no plain text: bytes, a blob, and dates and times outside
// the calendar that the loader still takes (one row in range, one out of it, one all null).
class OddValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name carries the process id and the test name, so concurrent runs and the two tests
    // never share a file.
    file_ = (fs::temp_directory_path() /
             ("qv_dump_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".fds"))
                .string();
    TQvDatSManager m;
    TQvDatSTable& t = m.Tables().Add("Odd");
    t.Columns().Add("Id", DT::dtInt32);
    t.Columns().Add("Raw", DT::dtByteString).SetSize(8);
    t.Columns().Add("Pic", DT::dtBlob);
    t.Columns().Add("Day", DT::dtDate);
    t.Columns().Add("Clock", DT::dtTime);
    t.Columns().Add("At", DT::dtDateTime);
    t.Columns().Add("Stamp", DT::dtDateTimeStamp);

    std::unique_ptr<TQvDatSRow> good = t.NewRow(false);
    good->SetData(0, Variant(1));
    const unsigned char raw[] = {0x00, 0xAB, 0x7F};
    good->SetData(1, raw, sizeof raw);
    const unsigned char pic[] = {0xFF, 0x10};
    good->SetData(2, pic, sizeof pic);
    good->SetData(3, Variant::FromDateTime(EncodeDate(2024, 2, 29)));
    good->SetData(4, Variant::FromDateTime(EncodeTime(13, 45, 30, 0)));
    good->SetData(5, Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(1, 2, 3, 0)));
    // ts{} zeroes the minutes, seconds and fraction, which is why the expected text for this stamp
    // ends in 03:00:00.
    TSQLTimeStamp ts{};
    ts.Year = 2020;
    ts.Month = 1;
    ts.Day = 2;
    ts.Hour = 3;
    good->SetData(6, Variant(ts));
    t.Rows().Add(std::move(good));

    // Pic is never set in this row, so it is null, while Raw holds an empty byte string; both
    // outputs must tell the two apart.
    std::unique_ptr<TQvDatSRow> bad = t.NewRow(false);
    SetRaw<std::int32_t>(*bad, 0, 2);
    bad->SetData(1, raw, 0);  // an empty byte string, not null
    SetRaw<std::int32_t>(*bad, 3, -2000000000);
    SetRaw<std::int32_t>(*bad, 4, 2000000000);
    SetRaw<double>(*bad, 5, 1e300);
    TSQLTimeStamp wrong{};
    wrong.Year = 2020;
    wrong.Month = 13;
    wrong.Day = 40;
    SetRaw(*bad, 6, wrong);
    t.Rows().Add(std::move(bad));

    std::unique_ptr<TQvDatSRow> blank = t.NewRow(false);
    SetRaw<std::int32_t>(*blank, 0, 3);
    t.Rows().Add(std::move(blank));

    IntfPtr<IQvStanStorage> st(new TQvBinStorage);
    st->Open(nullptr, file_, nullptr, TQvStorageMode::smWrite);
    SaveManagerToStorage(m, *st);
    st->Close();
  }
  void TearDown() override { fs::remove(file_); }

  std::string file_;
};

TEST_F(OddValues, CsvPrintsBytesAsHexAndBadDatesAsTheirNumber) {
  const Result r = RunTool({"dump", file_, "--csv"});
  ASSERT_EQ(r.code, kToolOk) << r.err;
  EXPECT_EQ(r.err, "");
  // A null is an empty CSV field and an empty byte string is 0x. A value the calendar can't hold
  // is a ? followed by its stored number, or by its raw fields for the timestamp.
  EXPECT_EQ(r.out,
            "Id,Raw,Pic,Day,Clock,At,Stamp\n"
            "1,0x00ab7f,0xff10,2024-02-29,13:45:30,2024-02-29 01:02:03,2020-01-02 03:00:00\n"
            "2,0x,,?-2000000000,?2000000000,?1e+300,?2020-13-40 0:0:0.0\n"
            "3,,,,,,\n");
}

TEST_F(OddValues, StructureDumpPrintsEveryRow) {
  const Result r = RunTool({"dump", file_});
  ASSERT_EQ(r.code, kToolOk) << r.err;
  // find checks pieces rather than the whole output. In this form a null prints as <null>, where
  // the CSV form leaves the field empty.
  EXPECT_NE(r.out.find("\nRows of Odd\n"
                       "RowID=0 State=rsInserted | Id=1 | Raw=0x00ab7f | Pic=0xff10 | "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("RowID=1 State=rsInserted | Id=2 | Raw=0x | Pic=<null> | "
                       "Day=?-2000000000 | Clock=?2000000000 | At=?1e+300 | "
                       "Stamp=?2020-13-40 0:0:0.0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("RowID=2 State=rsInserted | Id=3 | Raw=<null> | Pic=<null> | "
                       "Day=<null> | Clock=<null> | At=<null> | Stamp=<null>\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qv
