#include "tools/csv_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qv {
namespace {

// Every record of `data` read through a buffer of `buffer_size` bytes, one line each:
// "LINE: field|field", a quoted field in [ ], a field with non-ASCII bytes marked '*'; a
// failure ends the text with "error: MESSAGE".
std::string Transcript(const std::string& data, std::size_t buffer_size) {
  std::istringstream in(data);
  CsvReader reader(in, buffer_size);
  CsvRecord rec;
  std::string out;
  try {
    while (reader.Next(rec)) {
      out += std::to_string(rec.line) + ":";
      for (std::size_t k = 0; k < rec.count; ++k) {
        const CsvField& f = rec.fields[k];
        out += k == 0 ? " " : "|";
        out += f.quoted ? "[" + std::string(f.text) + "]" : std::string(f.text);
        if (!f.ascii)
          out += '*';
      }
      out += '\n';
    }
  } catch (const QueryError& e) {
    out += std::string("error: ") + e.what();
  }
  return out;
}

// The buffer only holds part of the file, and its end falls anywhere: inside a field, between a
// quote and its double, between CR and LF, inside a UTF-8 sequence, or inside a record longer
// than the whole buffer. The records, their lines and the errors are those of one big read.
TEST(CsvReader, ReadsTheSameAtEveryBufferBoundary) {
  struct Case {
    std::string csv;
    std::string records;
  };
  const Case cases[] = {
      {"a,b\r\n\"x,\"\"y\"\"\nz\",\n\"\",last", "1: a|b\n2: [x,\"y\"\nz]|\n4: []|last\n"},
      {"\xEF\xBB\xBFN\n1\n\n", "1: N\n2: 1\n3: \n"},
      {"K\xC3\xB6ln,\"\xE2\x82\xAC \"\"5\"\"\"\r\nplain,\"\"\"\"\r",
       "1: K\xC3\xB6ln*|[\xE2\x82\xAC \"5\"]*\n2: plain|[\"]\n"},
      {"h\nx,\"open\n\n", "1: h\nerror: line 2: a quoted field is not closed"},
      {"h\n1,\"a\"b\n", "1: h\nerror: line 2: unexpected text after a closing quote"},
      {"h\n\"a\nb\",c\"d\n", "1: h\nerror: line 3: a quote inside an unquoted field"},
      {"h\n1,a\rb\n", "1: h\nerror: line 2: a CR without LF"},
      {"h\n1,\"a\n\xC3\"\n", "1: h\nerror: line 3: the text is not valid UTF-8"},
      {"\xEF\xBB"
       "a\n",
       "error: line 1: the text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    EXPECT_EQ(Transcript(c.csv, 1 << 20), c.records);
    for (std::size_t size = 1; size <= c.csv.size() + 1; ++size) {
      SCOPED_TRACE(size);
      ASSERT_EQ(Transcript(c.csv, size), c.records);
    }
  }
}

}  // namespace
}  // namespace qv
