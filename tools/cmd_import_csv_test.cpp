/*
 * Tests the import-csv command through RunTool. A fixture writes a CSV with nulls, an empty
 * string, quoted fields and a negative number into a temporary directory of its own for each test.
 * Each test imports that file into one or more targets and reads the result back, either with the
 * dump command or straight from SQLite through SqliteRows. The binary, JSON and packet outputs
 * must dump back to exactly the input text, while the SQLite outputs are compared by storage class
 * as well as by value.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/qvtool_test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using tools_test::Result;
using tools_test::RunTool;

// Every row of `sql` as "type:value|type:value" lines, to show what SQLite holds.
std::string SqliteRows(const std::string& path, const char* sql) {
  // Even when sqlite3_open_v2 fails it usually hands back a handle, which is why the failure path
  // still closes it.
  sqlite3* db = nullptr;
  std::string rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  sqlite3_stmt* st = nullptr;
  // A prepare error becomes the returned text, so a failing expectation shows SQLite's own message
  // instead of an empty string.
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    rows = sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        rows += i > 0 ? "|" : "";
        // For a NULL cell sqlite3_column_text gives nullptr, so nothing is appended after the
        // "null" tag and the cell reads just "null", as in "int:2|null|null".
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            rows += "int:";
            break;
          case SQLITE_FLOAT:
            rows += "real:";
            break;
          case SQLITE_TEXT:
            rows += "text:";
            break;
          // Every class other than the three named ones writes "null" with no colon.
          default:
            rows += "null";
            break;
        }
        if (text != nullptr)
          rows += text;
      }
      rows += "\n";
    }
  }
  // sqlite3_finalize accepts the nullptr left by a failed prepare, so both paths can share this
  // cleanup.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class ImportCsv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory distinct for each test and each run, and
    // the trailing "/" lets the tests append file names directly.
    dir_ = (fs::temp_directory_path() /
            ("qv_import_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string() +
           "/";
    // Clears anything left from an earlier run with the same name before the directory is created
    // again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Nulls, an empty string, quotes, commas, accents and a negative number.
    std::ofstream(dir_ + "people.csv", std::ios::binary) << kCsv;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static constexpr const char* kColumns =
      "Id:Int32;Name:WideString(20);Score:Double;Price:Currency;Day:Date;Seen:DateTime;"
      "Flag:Boolean;Big:Int64";
  static constexpr const char* kCsv =
      "Id,Name,Score,Price,Day,Seen,Flag,Big\n"
      "1,Ann,1.5,12.25,2024-02-29,2024-02-29 13:45:30,True,9000000000\n"
      "2,,,,,,,\n"
      "3,\"Zoë \"\"Z\"\", Jr\",-2,0,1999-12-31,1999-12-31 00:00:00,False,-1\n"
      "4,\"\",0.25,-7.5,2000-01-01,2000-01-01 00:00:01,True,0\n";

  std::string dir_;
};

TEST_F(ImportCsv, EveryFormatHoldsTheSameRows) {
  // "P.DB" checks that the extension is matched without regard to case; it must still produce a
  // SQLite database.
  for (const char* out : {"p.fds", "p.json", "p.cds", "P.DB", "p.db"}) {
    SCOPED_TRACE(out);
    const Result r =
        RunTool({"import-csv", dir_ + "people.csv", dir_ + out, "--columns", kColumns});
    ASSERT_EQ(r.code, kToolOk) << r.err;
    EXPECT_EQ(r.out, "imported 4 rows into " + dir_ + out + "\n");
    // No work file is left beside the target.
    EXPECT_FALSE(fs::exists(dir_ + out + ".tmp"));
  }
  for (const char* stored : {"p.fds", "p.json", "p.cds"}) {
    SCOPED_TRACE(stored);
    const Result dump = RunTool({"dump", dir_ + stored, "--csv"});
    ASSERT_EQ(dump.code, kToolOk) << dump.err;
    // The dump must equal the input byte for byte, so nulls stay empty fields and the empty string
    // stays "".
    EXPECT_EQ(dump.out, kCsv);
  }
  // The JSON file is the JSON format, not the binary one under another name.
  std::ifstream json(dir_ + "p.json", std::ios::binary);
  std::string head(8, '\0');
  json.read(head.data(), 8);
  // A JSON document opens with '{' within its first few bytes.
  EXPECT_LT(head.find('{'), 4u) << head;

  // Booleans come back as 0 and 1, Currency and Double as reals (so -2 reads "-2.0"), dates and
  // date-times as text, and the null line as SQL NULLs.
  EXPECT_EQ(SqliteRows(dir_ + "p.db", "SELECT * FROM people ORDER BY rowid"),
            "int:1|text:Ann|real:1.5|real:12.25|text:2024-02-29|text:2024-02-29 13:45:30|int:1|"
            "int:9000000000\n"
            "int:2|null|null|null|null|null|null|null\n"
            "int:3|text:Zoë \"Z\", Jr|real:-2.0|real:0.0|text:1999-12-31|text:1999-12-31 "
            "00:00:00|int:0|int:-1\n"
            "int:4|text:|real:0.25|real:-7.5|text:2000-01-01|text:2000-01-01 00:00:01|int:1|"
            "int:0\n");
  EXPECT_EQ(SqliteRows(dir_ + "P.DB", "SELECT COUNT(*) FROM people"), "int:4\n");
}

TEST_F(ImportCsv, SqliteTableTakesTheTableName) {
  // The empty V on the last line must become NULL, not 0.
  std::ofstream(dir_ + "raw.csv", std::ios::binary) << "K,V\nx,3\ny,\n";
  const Result r = RunTool({"import-csv", dir_ + "raw.csv", dir_ + "raw.db", "--columns",
                            "K:WideString(4);V:UInt64", "--table", "Raw \"Data\""});
  ASSERT_EQ(r.code, kToolOk) << r.err;
  EXPECT_EQ(SqliteRows(dir_ + "raw.db", "SELECT * FROM \"Raw \"\"Data\"\"\""),
            "text:x|int:3\ntext:y|null\n");
}

TEST_F(ImportCsv, ABadLineLeavesNoDatabase) {
  std::ofstream(dir_ + "bad.csv", std::ios::binary) << "Id\n1\nnot a number\n";
  const Result r =
      RunTool({"import-csv", dir_ + "bad.csv", dir_ + "bad.db", "--columns", "Id:Int32"});
  EXPECT_EQ(r.code, kToolFailed);
  EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
  // A failed import leaves neither the database nor its work file.
  EXPECT_FALSE(fs::exists(dir_ + "bad.db"));
  EXPECT_FALSE(fs::exists(dir_ + "bad.db.tmp"));
}

}  // namespace
}  // namespace qv
