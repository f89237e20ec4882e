// Reads arbitrary bytes as CSV twice, through a buffer of 1 to 64 bytes (chosen by the first
// byte) and through one that holds the whole input: both reads must give the same records, lines
// and error, whatever the buffer boundaries cut. The records then load into a small table. Any
// input either loads or raises QueryError; nothing may crash, overrun or loop.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dats_table.h"
#include "tools/csv_reader.h"

namespace {

struct Read {
  std::vector<std::string> records;  // line, then each field with its flags
  std::string error;
};

Read ReadAll(const std::string& data, std::size_t buffer_size) {
  std::istringstream in(data);
  qv::CsvReader reader(in, buffer_size);
  qv::CsvRecord rec;
  Read r;
  try {
    while (reader.Next(rec)) {
      std::string s = std::to_string(rec.line);
      for (std::size_t k = 0; k < rec.count; ++k) {
        const qv::CsvField& f = rec.fields[k];
        s += '\0';
        s += f.quoted ? 'q' : 'u';
        s += f.ascii ? 'a' : 'n';
        s.append(f.text);
      }
      r.records.push_back(std::move(s));
    }
  } catch (const qv::QueryError& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t small = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Read a = ReadAll(text, small);
  const Read b = ReadAll(text, text.size() + 1);
  if (a.records != b.records || a.error != b.error)
    std::abort();

  qv::TQvDatSTable table("Fuzz");
  table.Columns().Add("N", qv::TQvDataType::dtInt32);
  table.Columns().Add("S", qv::TQvDataType::dtWideString).SetSize(8);
  table.Columns().Add("D", qv::TQvDataType::dtDouble);
  std::istringstream in(text);
  qv::CsvReader reader(in, small);
  try {
    qv::LoadCsvRows(table, reader);
  } catch (const qv::QueryError&) {
  }
  return 0;
}
