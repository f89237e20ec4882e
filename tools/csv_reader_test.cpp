#include "tools/csv_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "engine/dats_row.h"
#include "engine/dats_table.h"
#include "platform/rtl/variant.h"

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

// The common forms that a field stores straight into the slot are stored as the variant
// conversion stores the same text (a date-time with "T" as with a blank), and a text the fast
// forms cannot take fails as it does.
TEST(StoreField, StoresAsTheVariantConversionDoes) {
  TQvDatSTable table("T");
  AddColumns(table, ParseColumns("C:Currency;D:DateTime;S:WideString(12);N:Int32;F:Double"));
  struct Case {
    std::int32_t column;
    std::string text;
    std::string as = {};  // the text the variant conversion gets, when not `text`
  };
  const Case cases[] = {
      {0, "22000"},
      {0, "0.05"},
      {0, "-1.23456"},
      {0, "1e3"},
      {0, " 12 "},
      {0, "922337203685477.5807"},
      {0, "922337203685477.5808"},
      {0, "x"},
      {1, "2018-07-08 16:01:39"},
      {1, "2018-07-08T16:01:39", "2018-07-08 16:01:39"},
      {1, "2020-02-29"},
      {1, "2020-02-29 13:45:30.123"},
      {1, "2019-02-29 00:00:00"},
      {1, "13:45"},
      {2, "K\xC3\xB6ln"},
      {2, "Larkmoor"},
      {2, "thirteen char"},
      {3, "-2147483648"},
      {3, "2147483648"},
      {3, " 7"},
      {4, "0.1"},
      {4, "-1.5e3"},
      {4, "1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool ascii = true;
    for (char ch : c.text)
      ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    std::unique_ptr<TQvDatSRow> fast = table.NewRow(false);
    std::unique_ptr<TQvDatSRow> slow = table.NewRow(false);
    std::string fast_error = "<none>";
    std::string slow_error = "<none>";
    try {
      StoreField(*fast, c.column, CsvField{c.text, false, ascii});
    } catch (const std::exception& e) {
      fast_error = e.what();
    }
    try {
      slow->SetData(c.column, Variant::FromUtf8(c.as.empty() ? c.text : c.as));
    } catch (const std::exception& e) {
      slow_error = e.what();
    }
    EXPECT_EQ(fast_error, slow_error);
    const std::byte* a = nullptr;
    const std::byte* b = nullptr;
    std::uint32_t a_len = 0;
    std::uint32_t b_len = 0;
    const bool a_set = fast->GetData(c.column, TQvDatSRowVersion::rvDefault, a, a_len);
    const bool b_set = slow->GetData(c.column, TQvDatSRowVersion::rvDefault, b, b_len);
    ASSERT_EQ(a_set, b_set);
    ASSERT_EQ(a_len, b_len);
    if (a_set) {
      EXPECT_EQ(std::memcmp(a, b, a_len), 0);
    }
  }
}

}  // namespace
}  // namespace qv
