#include "tools/sqlite_bench.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/rtl/format.h"
#include "platform/rtl/large_alloc.h"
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

// Runs the look-up query; on a match logs the found line with the shown field's value.
void Find(sqlite3_stmt* find, const std::string& value, Connection& c, TBenchSink& sink) {
  sqlite3_reset(find);
  sqlite3_bind_text64(find, 1, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  const int rc = sqlite3_step(find);
  if (rc == SQLITE_ROW) {
    const auto* shown = reinterpret_cast<const char*>(sqlite3_column_text(find, 0));
    sink.Log(Format("Search & found data (\"%s\")", {std::string(shown != nullptr ? shown : "")}));
  } else if (rc != SQLITE_DONE) {
    Fail(c.db_, "find");
  }
  sqlite3_reset(find);
}

// The datasets' error for a field the table does not have.
void CheckField(Connection& c, const std::string& field) {
  // Asked of the table's column list: a double-quoted name that is no column would be taken
  // as a string in a query.
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(
          c.db_, "SELECT 1 FROM pragma_table_info('Customer') WHERE name = ?1 COLLATE NOCASE", -1,
          &probe, nullptr) != SQLITE_OK) {
    Fail(c.db_, "table_info");
  }
  sqlite3_bind_text64(probe, 1, field.data(), field.size(), SQLITE_STATIC, SQLITE_UTF8);
  const int rc = sqlite3_step(probe);
  sqlite3_finalize(probe);
  if (rc != SQLITE_ROW)
    throw std::runtime_error("SQLite: Field '" + field + "' not found");
}

// SQLite's memory from the allocator our engines use: a block of 2 MiB or more (the database
// image, its growth, a large page-cache bulk) on huge pages, smaller ones from the heap. Each
// block keeps its size in a header before it, as SQLite asks for a block's size.
constexpr std::size_t kHeader = 16;

void* MemMalloc(int size) {
  const auto n = static_cast<std::size_t>(size) + kHeader;
  std::byte* block = nullptr;
  try {
    block = AllocateLarge(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::memcpy(block, &n, sizeof n);
  return block + kHeader;
}

void MemFree(void* p) {
  if (p != nullptr)
    FreeLarge(static_cast<std::byte*>(p) - kHeader);
}

int MemSize(void* p) {
  if (p == nullptr)
    return 0;
  std::size_t n = 0;
  std::memcpy(&n, static_cast<std::byte*>(p) - kHeader, sizeof n);
  return static_cast<int>(n - kHeader);
}

void* MemRealloc(void* p, int size) {
  void* grown = MemMalloc(size);
  if (grown != nullptr && p != nullptr) {
    std::memcpy(grown, p, static_cast<std::size_t>(std::min(MemSize(p), size)));
    MemFree(p);
  }
  return grown;
}

int MemRoundup(int size) {
  return (size + 7) & ~7;
}

int MemInit(void*) {
  return SQLITE_OK;
}

void MemShutdown(void*) {}

// Installs the allocator before SQLite's first use in the process (later it cannot change).
void UseLargeBlocksForSqlite() {
  static const bool installed = [] {
    static const sqlite3_mem_methods kMethods = {MemMalloc,  MemFree, MemRealloc,  MemSize,
                                                 MemRoundup, MemInit, MemShutdown, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK;
  }();
  (void)installed;
}

// The largest block SQLite allocates.
constexpr sqlite3_int64 kMaxSqliteBlock = 0x7fff0000;

// The room a database image of `size` bytes gets: the image plus an index on one of its columns
// (never larger than the table) and a few pages more. Pages the database does not write are
// never touched, so the room costs no memory until used.
sqlite3_int64 SqliteRoom(sqlite3_int64 size) {
  return size * 2 + (sqlite3_int64{1} << 20);
}

// customer.db read straight into the block the database will live in (no second copy), with
// room to grow. A room SQLite can allocate is SQLite's: the database owns and resizes it. A
// larger one (a table of some ten million rows) is ours, from the same allocator, and outlives
// the connection: the database grows inside it without resizing.
struct SqliteImage {
  unsigned char* bytes = nullptr;
  sqlite3_int64 size = 0;
  sqlite3_int64 room = 0;
  bool sqlite_owned = true;
  SqliteImage() = default;
  SqliteImage(const SqliteImage&) = delete;
  SqliteImage& operator=(const SqliteImage&) = delete;
  ~SqliteImage() {
    if (sqlite_owned)
      sqlite3_free(bytes);
    else
      FreeLarge(bytes);
  }
  // The block for sqlite3_deserialize; SQLite's block becomes the connection's.
  unsigned char* Hand() { return sqlite_owned ? std::exchange(bytes, nullptr) : bytes; }
  unsigned DeserializeFlags() const {
    return sqlite_owned ? SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE : 0;
  }
};

void ReadImage(const std::string& path, SqliteImage& image) {
  TFileStream file(path, TFileMode::fmOpenRead);
  image.size = file.Size();
  image.room = SqliteRoom(image.size);
  image.sqlite_owned = image.room <= kMaxSqliteBlock;
  if (image.sqlite_owned) {
    image.bytes =
        static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(image.room)));
    if (image.bytes == nullptr)
      throw std::runtime_error("SQLite: out of memory");
  } else {
    image.bytes =
        reinterpret_cast<unsigned char*>(AllocateLarge(static_cast<std::size_t>(image.room)));
  }
  file.ReadBuffer(image.bytes, image.size);
}

}  // namespace

SqliteTableWriter::SqliteTableWriter(std::string path, std::string_view table,
                                     std::vector<SqliteColumn> columns)
    : path_(std::move(path)), work_path_(path_ + ".tmp") {
  UseLargeBlocksForSqlite();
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

void RunSqliteBench(const std::string& data_path, TBenchSink& sink, const BenchSearch& search) {
  UseLargeBlocksForSqlite();
  sink.Log("[SQLite] --------------------------------");
  TBenchTimer timer;
  timer.Start();
  // Declared before the connection, which must close before a block of ours is freed.
  SqliteImage image;
  Connection c;
  {
    ReadImage(data_path + "customer.db", image);
    TBenchLap lap = timer.Read();
    sink.Log(Format("File load: %dms", {lap.elapsed_ms}));
    sink.Step("File load", lap.step_us);
    timer.TakeMark();

    if (sqlite3_open(":memory:", &c.db_) != SQLITE_OK)
      Fail(c.db_, "open");
    // The database takes the block as it is and grows into its room (the index is written into
    // it). Its size limit (1 GiB unless raised) becomes SQLite's largest block, so that a large
    // table can still take its index.
    const sqlite3_int64 size = image.size;
    const sqlite3_int64 room = image.room;
    const unsigned flags = image.DeserializeFlags();
    if (sqlite3_deserialize(c.db_, "main", image.Hand(), size, room, flags) != SQLITE_OK) {
      Fail(c.db_, "deserialize");
    }
    sqlite3_int64 limit = kMaxSqliteBlock;
    if (sqlite3_file_control(c.db_, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit) != SQLITE_OK)
      Fail(c.db_, "size limit");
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
  // Checked outside the timed steps (the datasets' own check is a look-up in their field list).
  CheckField(c, search.field);
  CheckField(c, search.show);
  timer.TakeMark();
  const std::string find_sql = "SELECT " + Quoted(search.show) + " FROM Customer WHERE " +
                               Quoted(search.field) + " = ?1 LIMIT 1";

  sqlite3_stmt* find = c.Prepare(find_sql.c_str());
  Find(find, search.value, c, sink);
  TBenchLap lap = timer.Read();
  sink.Log(Format("Locate WITHOUT index: %dms", {lap.step_ms}));
  sink.Step("Locate WITHOUT index", lap.step_us);
  timer.TakeMark();

  const std::string create = "CREATE INDEX " + Quoted("Idx_" + search.field) + " ON Customer(" +
                             Quoted(search.field) + ")";
  c.Exec(create.c_str());
  lap = timer.Read();
  sink.Log(Format("Setting index: %dms", {lap.step_ms}));
  sink.Step("Setting index", lap.step_us);
  timer.TakeMark();

  // Prepared again: the first plan was made before the index existed.
  sqlite3_stmt* find_indexed = c.Prepare(find_sql.c_str());
  Find(find_indexed, search.value, c, sink);
  lap = timer.Read();
  sink.Log(Format("Locate WITH index: %dms", {lap.step_ms}));
  sink.Step("Locate WITH index", lap.step_us);
  sink.Log("");
}

}  // namespace qv
