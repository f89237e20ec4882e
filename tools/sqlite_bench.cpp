#include "tools/sqlite_bench.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/rtl/format.h"
#include "platform/rtl/stream.h"

namespace qv {
namespace {

[[noreturn]] void Fail(sqlite3* db, const char* what) {
  throw std::runtime_error(std::string("SQLite: ") + what + ": " +
                           (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + '"';
}

// Closes a connection and finalizes its statements on every path.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    for (sqlite3_stmt* s : statements_) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db_ = nullptr;

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      Fail(db_, sql);
    }
    statements_.push_back(s);
    return s;
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      Fail(db_, sql);
    }
  }

 private:
  std::vector<sqlite3_stmt*> statements_;
};

// Runs the look-up query; on a match logs the found line with the Contact value.
void FindLarkmoor(sqlite3_stmt* find, Connection& c, TBenchSink& sink) {
  sqlite3_reset(find);
  sqlite3_bind_text(find, 1, "Larkmoor", -1, SQLITE_STATIC);
  const int rc = sqlite3_step(find);
  if (rc == SQLITE_ROW) {
    const auto* contact = reinterpret_cast<const char*>(sqlite3_column_text(find, 0));
    sink.Log(Format("Search & found data (\"%s\")", {std::string(contact != nullptr ? contact : "")}));
  } else if (rc != SQLITE_DONE) {
    Fail(c.db_, "find");
  }
  sqlite3_reset(find);
}

}  // namespace

SqliteTableWriter::SqliteTableWriter(std::string path, std::string_view table,
                                     std::vector<SqliteColumn> columns)
    : path_(std::move(path)), work_path_(path_ + ".tmp") {
  ::unlink(work_path_.c_str());
  if (sqlite3_open(work_path_.c_str(), &db_) != SQLITE_OK) {
    Fail(db_, "open");
  }
  std::string create = "CREATE TABLE " + Quoted(table) + " (";
  std::string insert = "INSERT INTO " + Quoted(table) + " VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const char* type = columns[i].type == SqliteType::kInteger ? " INTEGER"
                       : columns[i].type == SqliteType::kReal  ? " REAL"
                                                               : " TEXT";
    create += (i > 0 ? ", " : "") + Quoted(columns[i].name) + type;
    insert += (i > 0 ? ", ?" : "?");
  }
  create += ")";
  insert += ")";
  Check(sqlite3_exec(db_, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr,
                     nullptr, nullptr),
        "begin");
  Check(sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr), "create table");
  Check(sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr), "prepare insert");
}

SqliteTableWriter::~SqliteTableWriter() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
  if (!committed_) {
    ::unlink(work_path_.c_str());
  }
}

void SqliteTableWriter::Check(int rc, const char* what) const {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Fail(db_, what);
  }
}

void SqliteTableWriter::Null(int column) {
  Check(sqlite3_bind_null(insert_, column + 1), "bind");
}

void SqliteTableWriter::Int(int column, std::int64_t value) {
  Check(sqlite3_bind_int64(insert_, column + 1, value), "bind");
}

void SqliteTableWriter::Real(int column, double value) {
  Check(sqlite3_bind_double(insert_, column + 1, value), "bind");
}

void SqliteTableWriter::Text(int column, std::string_view utf8) {
  Check(sqlite3_bind_text64(insert_, column + 1, utf8.data(), utf8.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8),
        "bind");
}

void SqliteTableWriter::EndRow() {
  Check(sqlite3_step(insert_), "insert");
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
}

void SqliteTableWriter::Commit() {
  Check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  Check(sqlite3_close(db_), "close");
  db_ = nullptr;
  if (::rename(work_path_.c_str(), path_.c_str()) != 0) {
    throw std::runtime_error("Cannot replace \"" + path_ + "\": " + std::strerror(errno));
  }
  committed_ = true;
}

void RunSqliteBench(const std::string& data_path, TBenchSink& sink) {
  sink.Log("[SQLite] --------------------------------");
  TBenchTimer timer;
  timer.Start();
  Connection c;
  {
    TMemoryStream stream;
    stream.LoadFromFile(data_path + "customer.db");
    TBenchLap lap = timer.Read();
    sink.Log(Format("File load: %dms", {lap.elapsed_ms}));
    sink.Step("File load", lap.step_us);
    timer.TakeMark();

    // SQLite takes its own copy: it writes the index into the same memory later.
    const auto size = static_cast<sqlite3_int64>(stream.Size());
    auto* image = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    if (image == nullptr && size > 0) {
      throw std::runtime_error("SQLite: out of memory");
    }
    if (size > 0) {
      std::memcpy(image, stream.Memory(), static_cast<std::size_t>(size));
    }
    if (sqlite3_open(":memory:", &c.db_) != SQLITE_OK) {
      sqlite3_free(image);
      Fail(c.db_, "open");
    }
    if (sqlite3_deserialize(c.db_, "main", image, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
        SQLITE_OK) {
      Fail(c.db_, "deserialize");
    }
    sqlite3_stmt* count = c.Prepare("SELECT COUNT(*) FROM Customer");
    if (sqlite3_step(count) != SQLITE_ROW) {
      Fail(c.db_, "count");
    }
    const std::int64_t records = sqlite3_column_int64(count, 0);
    lap = timer.Read();
    sink.Log(Format("Dataset load (%d record): %dms", {records, lap.step_ms}));
    sink.Step("Dataset load", lap.step_us);
    sink.Records(records);
    timer.TakeMark();
  }

  sqlite3_stmt* find = c.Prepare("SELECT Contact FROM Customer WHERE Company = ?1 LIMIT 1");
  FindLarkmoor(find, c, sink);
  TBenchLap lap = timer.Read();
  sink.Log(Format("Locate WITHOUT index: %dms", {lap.step_ms}));
  sink.Step("Locate WITHOUT index", lap.step_us);
  timer.TakeMark();

  c.Exec("CREATE INDEX Idx_Company ON Customer(Company)");
  lap = timer.Read();
  sink.Log(Format("Setting index: %dms", {lap.step_ms}));
  sink.Step("Setting index", lap.step_us);
  timer.TakeMark();

  // Prepared again: the first plan was made before the index existed.
  sqlite3_stmt* find_indexed = c.Prepare("SELECT Contact FROM Customer WHERE Company = ?1 LIMIT 1");
  FindLarkmoor(find_indexed, c, sink);
  lap = timer.Read();
  sink.Log(Format("Locate WITH index: %dms", {lap.step_ms}));
  sink.Step("Locate WITH index", lap.step_us);
  sink.Log("");
}

}  // namespace qv
