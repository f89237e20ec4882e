#pragma once
// SQLite as the reference a user compares the engine with: a writer that stores the generated
// rows as a SQLite database, and the benchmark run over that database.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/bench_log.h"
#include "tools/bench_registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

enum class SqliteType : std::uint8_t { kInteger, kReal, kText };

struct SqliteColumn {
  std::string name;
  SqliteType type;
};

// Writes one table into a new database file, row by row in one transaction.
//
//   SqliteTableWriter w(dir + "/customer.db", "Customer", {{"CustNo", SqliteType::kInteger}, ...});
//   w.Int(0, 1); w.Text(1, "Larkmoor"); w.Null(2); ...; w.EndRow();
//   w.Commit();   // the file appears only now
//
// The rows go into a work file beside the target, which Commit renames over it; a writer
// destroyed without Commit removes the work file. Failures throw with SQLite's message.
class SqliteTableWriter {
 public:
  SqliteTableWriter(std::string path, std::string_view table, std::vector<SqliteColumn> columns);
  ~SqliteTableWriter();
  SqliteTableWriter(const SqliteTableWriter&) = delete;
  SqliteTableWriter& operator=(const SqliteTableWriter&) = delete;

  void Null(int column);
  void Int(int column, std::int64_t value);
  void Real(int column, double value);
  void Text(int column, std::string_view utf8);
  // Inserts the values bound since the last row; unbound columns are null.
  void EndRow();
  void Commit();

 private:
  void Check(int rc, const char* what) const;

  std::string path_;
  std::string work_path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool committed_ = false;
};

// The benchmark's steps on SQLite, logged as the window logs its own runs: read
// `data_path` + "customer.db" into memory, open it in memory and count the rows, find the
// searched value (the company "Larkmoor") without an index, create an index on its field, and
// find it again. `data_path` ends with '/'. A field of `search` that the table does not have
// raises "Field 'NAME' not found" after the "Dataset load" line, as the datasets do.
void RunSqliteBench(const std::string& data_path, TBenchSink& sink, const BenchSearch& search = {});

}  // namespace qv
