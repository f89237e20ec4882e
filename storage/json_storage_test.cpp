// The JSON format: the documents it writes, value forms and escapes, the binary -> JSON -> binary
// round trip of whole managers, and damaged documents.

#include "storage/json_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "engine/dats_journal.h"
#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/sql_time_interval.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "storage/storage_registry.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"
#include "support/options.h"

namespace qv {
namespace {

using T = TQvDataType;
using RS = TQvDatSRowState;
constexpr auto kObj = TQvStorageObjectStyle::osObject;
constexpr auto kFlat = TQvStorageObjectStyle::osFlatArray;
constexpr auto kTyped = TQvStorageObjectStyle::osTypedArray;

std::string Text(const TMemoryStream& mem) {
  auto b = mem.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Builds the storage directly instead of going through the factory registry, so the plain tests
// need no registration. With null options the document comes out compact and carries "Version":15,
// as the expectations below show.
template <class Body>
std::string WriteJSON(Body&& body, const TQvBottomResourceOptions* options = nullptr) {
  TMemoryStream mem;
  IntfPtr<TQvJSONStorage> st(new TQvJSONStorage);
  st->Open(options, "", &mem, TQvStorageMode::smWrite);
  body(*st);
  st->Close();
  return Text(mem);
}

// Fills a memory stream with the text and rewinds it to offset 0 before Open. The body then pulls
// properties in whatever order the test chooses.
template <class Body>
void ReadJSON(std::string_view text, Body&& body) {
  TMemoryStream mem;
  mem.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
  mem.SetPosition(0);
  IntfPtr<TQvJSONStorage> st(new TQvJSONStorage);
  st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
  body(*st);
  st->Close();
}

// Answers the message of whatever the read raised, or "" when reading succeeded. Each damaged case
// therefore compares one string, and a document that wrongly reads without error shows up as a
// mismatch against "".
template <class Body>
std::string ReadError(std::string_view text, Body&& body) {
  try {
    ReadJSON(text, body);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The 719 message exactly as the reader reports it; pos is the byte offset into the input where
// the damage was found.
std::string E719(int pos) {
  return "[Quorvane][Stan]-719. Invalid JSON storage format. Position [" + std::to_string(pos) +
         "]";
}

// One value member "V" of `type` inside the "FDBS" object's object "O".
std::string OneValue(T type, const void* data, std::uint32_t length) {
  // The value sits in object "O" so the reader can open it by name; Wrap builds the matching
  // expected text with the "Version" member in front.
  return WriteJSON([&](IQvStanStorage& st) {
    st.WriteObjectBegin("O", kObj);
    st.WriteValue("V", 0, type, static_cast<const std::byte*>(data), length);
    st.WriteObjectEnd("O", kObj);
  });
}

std::string Wrap(std::string_view member) {
  return "{\"FDBS\":{\"Version\":15,\"O\":{" + std::string(member) + "}}}";
}

// For string and blob types ReadValue answers a length in characters, so the byte count multiplies
// by CharWidth; for fixed-size types it is already in bytes. A false answer, for a null or absent
// member, leaves the result empty, which the null case relies on.
std::vector<std::byte> ReadOne(std::string_view doc, T type, std::uint32_t* length = nullptr) {
  std::vector<std::byte> out;
  ReadJSON(doc, [&](IQvStanStorage& st) {
    st.ReadObjectBegin("O", kObj);
    const std::byte* data = nullptr;
    std::uint32_t len = 0;
    if (st.ReadValue("V", 0, type, data, len)) {
      const std::size_t bytes =
          (IsStringType(type) || IsBlobType(type)) ? len * CharWidth(type) : len;
      out.assign(data, data + bytes);
      if (length != nullptr)
        *length = len;
    }
    st.ReadObjectEnd("O", kObj);
  });
  return out;
}

// Checks that typed-array elements carry "class" and flat "RowList" elements do not, while
// "ViewMechList" elements do. "Skipped" equals its default, so it is never written and reads back
// as that default.
TEST(TQvJSONStorage, WriterShapesObjectsArraysAndTypedElements) {
  const std::string doc = WriteJSON([](IQvStanStorage& st) {
    st.WriteObjectBegin("Manager", kObj);
    st.WriteObjectBegin("TableList", kTyped);
    st.WriteObjectBegin("Table", kObj);
    st.WriteString("Name", "T", "");
    st.WriteObjectBegin("RowList", kFlat);
    st.WriteObjectBegin("Row", kObj);
    st.WriteInteger("A", 1, 0);
    st.WriteObjectEnd("Row", kObj);
    st.WriteObjectBegin("Row", kObj);
    st.WriteObjectEnd("Row", kObj);
    st.WriteObjectEnd("RowList", kFlat);
    st.WriteObjectBegin("ViewMechList", kFlat);
    st.WriteObjectBegin("MechSort", kObj);
    st.WriteObjectEnd("MechSort", kObj);
    st.WriteObjectEnd("ViewMechList", kFlat);
    st.WriteObjectEnd("Table", kObj);
    st.WriteObjectEnd("TableList", kTyped);
    st.WriteBoolean("B", true, false);
    st.WriteInteger("Skipped", 5, 5);
    st.WriteObjectEnd("Manager", kObj);
  });
  // No whitespace at all, and each closing bracket follows the last member directly.
  EXPECT_EQ(doc,
            "{\"FDBS\":{\"Version\":15,\"Manager\":{\"TableList\":[{\"class\":\"Table\",\"Name\":"
            "\"T\",\"RowList\":[{\"A\":1},{}],\"ViewMechList\":[{\"class\":\"MechSort\"}]}],"
            "\"B\":true}}}");

  ReadJSON(doc, [](IQvStanStorage& st) {
    EXPECT_EQ(st.GetStreamVersion(), 15);
    // ReadObjectBegin answers the name it found: the member name here, the "class" value for typed
    // elements, and the name asked for with anonymous row elements.
    EXPECT_EQ(st.ReadObjectBegin("Manager", kObj), "Manager");
    st.ReadObjectBegin("TableList", kTyped);
    // False because an element still follows. After the second row the same call answers true.
    EXPECT_FALSE(st.IsObjectEnd("TableList"));
    EXPECT_EQ(st.ReadObjectBegin("", kObj), "Table");
    EXPECT_EQ(st.ReadString("Name", ""), "T");
    st.ReadObjectBegin("RowList", kFlat);
    EXPECT_EQ(st.ReadObjectBegin("Row", kObj), "Row");  // anonymous: the name asked for
    EXPECT_EQ(st.ReadInteger("A", 0), 1);
    st.ReadObjectEnd("Row", kObj);
    // TestObject only looks ahead; the ReadObjectBegin that follows still opens this same element.
    EXPECT_TRUE(st.TestObject("Row"));
    st.ReadObjectBegin("Row", kObj);
    // The second row was written as {}, so "A" is absent and the default 9 comes back.
    EXPECT_EQ(st.ReadInteger("A", 9), 9);
    st.ReadObjectEnd("Row", kObj);
    EXPECT_TRUE(st.IsObjectEnd("RowList"));
    st.ReadObjectEnd("RowList", kFlat);
    st.ReadObjectBegin("ViewMechList", kFlat);
    // Asking with an empty name recovers the mechanism's class from its "class" member.
    EXPECT_EQ(st.ReadObjectBegin("", kObj), "MechSort");
    st.ReadObjectEnd("", kObj);
    st.ReadObjectEnd("ViewMechList", kFlat);
    st.ReadObjectEnd("Table", kObj);
    st.ReadObjectEnd("TableList", kTyped);
    EXPECT_TRUE(st.ReadBoolean("B", false));
    EXPECT_EQ(st.ReadInteger("Skipped", 5), 5);
    st.ReadObjectEnd("Manager", kObj);
  });
}

TEST(TQvJSONStorage, PrettyPrintBreaksBeforeEveryMemberAndReadsTheSame) {
  // The container supplies the resource options that hold the pretty-print flag; only that
  // resource part is handed to Open.
  auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                          OptionsClassOf<TQvBottomUpdateOptions>(),
                                          OptionsClassOf<TQvFetchOptions>());
  auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
  res.SetStorePrettyPrint(true);
  const std::string doc = WriteJSON(
      [](IQvStanStorage& st) {
        st.WriteObjectBegin("Manager", kObj);
        st.WriteObjectBegin("L", kTyped);
        st.WriteObjectBegin("Table", kObj);
        st.WriteInteger("A", 1, 0);
        st.WriteObjectEnd("Table", kObj);
        st.WriteObjectEnd("L", kTyped);
        st.WriteObjectEnd("Manager", kObj);
      },
      &res);
  // Each member and element starts on "\r\n" plus two blanks per level. "Version" sits at level
  // two (four blanks) and the element's "class" at level five (ten blanks). Closing brackets stay
  // on the line of the last member.
  EXPECT_EQ(doc,
            "{\r\n  \"FDBS\":{\r\n    \"Version\":15,\r\n    \"Manager\":{\r\n      \"L\":[\r\n"
            "        {\r\n          \"class\":\"Table\",\r\n          \"A\":1}]}}}");
  // The reader skips the blanks, so the same calls as for the compact text succeed.
  ReadJSON(doc, [](IQvStanStorage& st) {
    st.ReadObjectBegin("Manager", kObj);
    st.ReadObjectBegin("L", kTyped);
    EXPECT_EQ(st.ReadObjectBegin("", kObj), "Table");
    EXPECT_EQ(st.ReadInteger("A", 0), 1);
    st.ReadObjectEnd("Table", kObj);
    st.ReadObjectEnd("L", kTyped);
    st.ReadObjectEnd("Manager", kObj);
  });
}

TEST(TQvJSONStorage, StringsEscapeControlsZeroAndSurrogatesAndReadBack) {
  // Quote, backslash, tab, e-acute, U+0000 in the middle, a character outside the basic plane
  // and a lone high surrogate.
  const std::u16string s = u"a\"b\\c\td\u00E9" + std::u16string(1, u'\0') + u"z\U0001F600" +
                           std::u16string(1, char16_t(0xD800)) + u"/";
  // The length argument counts UTF-16 code units, not bytes.
  const std::string doc = OneValue(T::dtWideString, s.data(), static_cast<std::uint32_t>(s.size()));
  EXPECT_EQ(doc, Wrap("\"V\":\"a\\\"b\\\\c\\td\xC3\xA9\\u0000z\\uD83D\\uDE00\\uD800/\""));
  std::uint32_t len = 0;
  const auto back = ReadOne(doc, T::dtWideString, &len);
  // The length comes back in code units, so s.size() units and s.size()*2 bytes are compared.
  ASSERT_EQ(len, s.size());
  EXPECT_EQ(std::memcmp(back.data(), s.data(), s.size() * 2), 0);

  // Four-byte UTF-8 reads as a surrogate pair; an escaped slash as a slash; the three-byte
  // forms of surrogates that older writers produced as the code units they encode.
  const auto four =
      ReadOne(Wrap("\"V\":\"\xF0\x9F\x98\x80\\/\xED\xA0\xBD\""), T::dtWideString, &len);
  // Four units: two from the four-byte sequence, one slash from the escape, and one from the
  // three-byte surrogate form.
  ASSERT_EQ(len, 4u);
  const std::u16string expect = u"\U0001F600/" + std::u16string(1, char16_t(0xD83D));
  EXPECT_EQ(std::memcmp(four.data(), expect.data(), 8), 0);

  // 8-bit strings go through the process's code page both ways.
  const std::string ansi = "Z\xFCrich";  // windows-1252 u-umlaut
  // Six bytes in; the single u-umlaut byte becomes two UTF-8 bytes on output.
  const std::string adoc = OneValue(T::dtAnsiString, ansi.data(), 6);
  EXPECT_EQ(adoc, Wrap("\"V\":\"Z\xC3\xBCrich\""));
  const auto aback = ReadOne(adoc, T::dtAnsiString);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(aback.data()), aback.size()), ansi);
  // Every byte of the code page reads back as itself.
  std::string all;
  // All 256 byte values, zero included, go out and must come back unchanged.
  for (int c = 0; c < 256; ++c)
    all.push_back(static_cast<char>(c));
  const auto all_back = ReadOne(OneValue(T::dtAnsiString, all.data(), 256), T::dtAnsiString);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all_back.data()), all_back.size()), all);
  // A string property converts through the code page the same way a dtAnsiString value does.
  EXPECT_EQ(WriteJSON([&](IQvStanStorage& st) { st.WriteAnsiString("A", ansi, ""); }),
            "{\"FDBS\":{\"Version\":15,\"A\":\"Z\xC3\xBCrich\"}}");
}

TEST(TQvJSONStorage, ValueFormsByTypeAndExactReadBack) {
  // raw holds the value as WriteValue takes it from memory; json is the expected member text after
  // "V":.
  struct Case {
    T type;
    std::vector<std::uint8_t> raw;
    std::string json;
  };
  // Copies v's bytes as they lie in memory, so these expectations assume that byte order.
  const auto le = [](auto v) {
    std::vector<std::uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // Copies the whole 34-byte TBcd, so the read-back value can be compared with BcdCompare.
  const auto bcd = [](const char* s) {
    TBcd b = StrToBcd(s);
    std::vector<std::uint8_t> out(34);
    std::memcpy(out.data(), &b, 34);
    return out;
  };
  const auto interval = [](TQvSQLTimeInterval v) {
    std::vector<std::uint8_t> out(kSQLTimeIntervalBytes);
    SQLTimeIntervalToBytes(v, std::span<std::uint8_t, kSQLTimeIntervalBytes>(out.data(), 25));
    return out;
  };
  // Hour-to-minute with 3 and 15 in the second and third fields is written "PT3H15M". The negative
  // day-to-second interval with all five fields set is written "-P2DT3H4M5S6F".
  TQvSQLTimeInterval h2m;
  h2m.Sign = 1;
  h2m.Kind = TQvSQLTimeIntervalKind::itHour2Minute;
  h2m.Fields = {0, 3, 15, 0, 0};
  TQvSQLTimeInterval neg_d2s;
  neg_d2s.Sign = -1;
  neg_d2s.Kind = TQvSQLTimeIntervalKind::itDay2Second;
  neg_d2s.Fields = {2, 3, 4, 5, 6};
  const auto stamp = [](TSQLTimeStamp ts) {
    std::vector<std::uint8_t> out(16);
    std::memcpy(out.data(), &ts, 16);
    return out;
  };
  std::vector<std::uint8_t> ext(10);
  // One third as a 10-byte extended value; it is written with 21 significant digits.
  ExtendedToBytes(1.0L / 3.0L, std::span<std::uint8_t, 10>(ext.data(), 10));
  // 9007199254740993 is 2^53+1, which a double cannot hold, so an exact read-back shows 64-bit
  // integers skip doubles. Currency raw -123450 has four implied decimals, giving -12.345. BCD
  // drops trailing zeros, so "12.000" is written as 12.
  const std::vector<Case> cases = {
      {T::dtBoolean, le(std::uint16_t{1}), "true"},
      {T::dtBoolean, le(std::uint16_t{0}), "false"},
      {T::dtSByte, le(std::int8_t{-128}), "-128"},
      {T::dtInt16, le(std::int16_t{-32768}), "-32768"},
      {T::dtUInt16, le(std::uint16_t{65535}), "65535"},
      {T::dtInt32, le(std::int32_t{7}), "7"},
      {T::dtUInt32, le(std::uint32_t{4294967295u}), "4294967295"},
      {T::dtInt64, le(std::int64_t{9007199254740993}), "9007199254740993"},
      {T::dtInt64, le(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {T::dtUInt64, le(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {T::dtDouble, le(0.1), "0.100000000000000006"},
      {T::dtDouble, le(1e300), "1.00000000000000005e+300"},
      {T::dtDouble, le(std::numeric_limits<double>::quiet_NaN()), "\"NAN\""},
      {T::dtDouble, le(-std::numeric_limits<double>::infinity()), "\"-INF\""},
      {T::dtSingle, le(0.5f), "0.5"},
      {T::dtSingle, le(std::numeric_limits<float>::infinity()), "\"INF\""},
      {T::dtExtended, ext, "0.333333333333333333342"},
      {T::dtCurrency, le(std::int64_t{-123450}), "-12.345"},
      {T::dtCurrency, le(std::numeric_limits<std::int64_t>::max()), "922337203685477.5807"},
      {T::dtFmtBCD, bcd("-0.50"), "-0.5"},
      {T::dtFmtBCD, bcd("12.000"), "12"},
      {T::dtBCD, bcd("123.4500"), "123.45"},
      // Milliseconds that are not zero follow the seconds; whole seconds keep the short form.
      {T::dtDateTime, le(static_cast<double>(std::int64_t{739038} * 86400000 + 36307250)),
       "\"20240601T100507.250\""},
      {T::dtDateTime, le(static_cast<double>(std::int64_t{739038} * 86400000 + 36307000)),
       "\"20240601T100507\""},
      {T::dtTime, le(std::int32_t{36307000}), "\"100507\""},
      {T::dtTime, le(std::int32_t{86399999}), "\"235959.999\""},
      {T::dtDate, le(std::int32_t{1}), "\"00010101\""},
      {T::dtDateTimeStamp, stamp({2024, 2, 29, 23, 59, 58, 0}), "\"20240229T235958\""},
      {T::dtDateTimeStamp, stamp({2024, 2, 29, 23, 59, 58, 7}), "\"20240229T235958.007\""},
      {T::dtDateTimeStamp, stamp({-1, 1, 1, 0, 0, 0, 0}), "\"-00010101T000000\""},
      {T::dtDateTimeStamp, stamp({0, 0, 0, 10, 5, 7, 0}), "\"00000000T100507\""},
      {T::dtTimeIntervalDS, interval(h2m), "\"PT3H15M\""},
      {T::dtTimeIntervalFull, interval(neg_d2s), "\"-P2DT3H4M5S6F\""},
      {T::dtBlob, {0x00, 0xFF, 0x10}, "\"00FF10\""},
      {T::dtGUID,
       {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0, 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64,
        0xFF},
       "\"{6F9619FF-8B86-D011-B42D-00C04FC964FF}\""},
  };
  // Every case must write exactly its expected text and read back the same bytes, apart from the
  // two exceptions handled below.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DataTypeName(c.type)) + " " + c.json);
    const auto len = static_cast<std::uint32_t>(c.raw.size());
    const std::string doc = OneValue(c.type, c.raw.data(), len);
    EXPECT_EQ(doc, Wrap("\"V\":" + c.json));
    auto back = ReadOne(doc, c.type);
    const std::vector<std::uint8_t>& want = c.raw;
    // "NAN" reads back as a NaN whose bits need not equal the source's, so only isnan is checked.
    if (c.type == T::dtDouble && std::isnan(*reinterpret_cast<const double*>(c.raw.data()))) {
      double d;
      std::memcpy(&d, back.data(), 8);
      EXPECT_TRUE(std::isnan(d));
      continue;
    }
    // Trailing zeros are dropped on writing, so the BCD bytes read back can differ from the source
    // while the value is equal. BcdCompare checks the value only.
    if (c.type == T::dtBCD || c.type == T::dtFmtBCD) {
      TBcd a, b;
      std::memcpy(&a, want.data(), 34);
      std::memcpy(&b, back.data(), 34);
      EXPECT_EQ(BcdCompare(a, b), 0);
      continue;
    }
    EXPECT_EQ(
        std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(back.data()),
                                  reinterpret_cast<const std::uint8_t*>(back.data()) + back.size()),
        want);
  }
  // A null member reads as absent; references are not written.
  EXPECT_TRUE(ReadOne(Wrap("\"V\":null"), T::dtInt32).empty());
  const std::int32_t one = 1;
  // A row reference writes nothing, so "O" stays an empty object even though a value is passed.
  EXPECT_EQ(OneValue(T::dtRowRef, &one, 0), Wrap(""));
  // Float properties: within 1e-14 of the default nothing is written; non-finite as strings.
  EXPECT_EQ(WriteJSON([](IQvStanStorage& st) {
              st.WriteFloat("F", 1.0 + 1e-15, 1.0);
              st.WriteFloat("N", std::numeric_limits<double>::quiet_NaN(), 0);
              st.WriteDate("D", 45000.5, 0);
            }),
            "{\"FDBS\":{\"Version\":15,\"N\":\"NAN\",\"D\":\"20230315T120000\"}}");
  // This input has no "Version" member; the reads still find "N" and "D" as the next members.
  ReadJSON("{\"FDBS\":{\"N\":\"-INF\",\"D\":\"20230315T120000\"}}", [](IQvStanStorage& st) {
    EXPECT_EQ(st.ReadFloat("N", 0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(st.ReadDate("D", 0), 45000.5);
  });
}

TEST(TQvJSONStorage, WhatTheWriterAcceptsReadsBackAndWhatItCannotHoldRaises) {
  // Extended values below the smallest normal one (written with their digits) read back.
  for (long double v : {std::numeric_limits<long double>::denorm_min(),
                        -std::numeric_limits<long double>::min() / 3}) {
    SCOPED_TRACE(static_cast<double>(v));
    std::uint8_t raw[10];
    ExtendedToBytes(v, std::span<std::uint8_t, 10>(raw, 10));
    const auto back = ReadOne(OneValue(T::dtExtended, raw, 10), T::dtExtended);
    ASSERT_EQ(back.size(), 10u);
    EXPECT_EQ(std::memcmp(back.data(), raw, 10), 0);
  }
  // The reader takes fractions in every date-time form and the signed time-stamp year.
  EXPECT_EQ(ReadOne(Wrap("\"V\":\"000005.500\""), T::dtTime).size(), 4u);
  EXPECT_THROW(ReadOne(Wrap("\"V\":\"000005.5\""), T::dtTime), EQvException);
  ReadJSON("{\"FDBS\":{\"D\":\"20230315T120000.250\"}}", [](IQvStanStorage& st) {
    // The 0.250 seconds arrive as 0.25/86400 of a day added to the date value.
    EXPECT_DOUBLE_EQ(st.ReadDate("D", 0), 45000.5 + 0.25 / 86400);
  });

  // Values without a JSON form raise at writing instead of coming back changed.
  struct Case {
    T type;
    std::vector<std::uint8_t> raw;
    std::string error;
  };
  const auto le32 = [](std::int32_t v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  const auto stamp = [](TSQLTimeStamp ts) {
    std::vector<std::uint8_t> out(16);
    std::memcpy(out.data(), &ts, 16);
    return out;
  };
  // These errors come from the writer's range checks (DatS -43), and each message quotes the
  // offending value. The time-stamp value appears in the date-time form with its fraction after
  // the dot.
  const std::vector<Case> cases = {
      {T::dtTime, le32(30 * 3600000),
       "[Quorvane][DatS]-43. Value [108000000] is out of [Time] data type range"},
      {T::dtTime, le32(-1), "[Quorvane][DatS]-43. Value [-1] is out of [Time] data type range"},
      {T::dtDate, le32(0), "[Quorvane][DatS]-43. Value [0] is out of [Date] data type range"},
      {T::dtDateTimeStamp, stamp({2024, 13, 1, 0, 0, 0, 0}),
       "[Quorvane][DatS]-43. Value [20241301T000000.0] is out of [DateTimeStamp] data type range"},
  };
  // error stays "" when nothing is raised, so a silent write fails the comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    try {
      OneValue(c.type, c.raw.data(), static_cast<std::uint32_t>(c.raw.size()));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// Writing onto a 200-byte stream and closing at once must leave only the minimal document. The
// stream is cut to what was written, so no 'x' survives, and no byte-order mark precedes the text
// on a stream passed in.
TEST(TQvJSONStorage, WriterTruncatesALongerStream) {
  TMemoryStream mem;
  const std::string old(200, 'x');
  mem.WriteBuffer(old.data(), static_cast<std::int64_t>(old.size()));
  mem.SetPosition(0);
  IntfPtr<TQvJSONStorage> st(new TQvJSONStorage);
  st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  st->Close();
  EXPECT_EQ(Text(mem), "{\"FDBS\":{\"Version\":15}}");
}

TEST(TQvJSONStorage, UnknownAndReorderedMembersAreSkippedToTheMatchingBracket) {
  // Starts with a byte-order mark and has blanks around ':' and ','; the unknown "Extra" stands
  // ahead of "O".
  const std::string doc =
      "\xEF\xBB\xBF{ \"FDBS\" : { \"Version\" : 15 , \"Extra\":[1,{\"x\":[]}],\"O\":{\"A\":1,"
      "\"New\":{\"deep\":[[{}],\"}]\"]},\"Later\":true,\"B\":2},\"P\":{\"C\":3}}}";
  ReadJSON(doc, [](IQvStanStorage& st) {
    // "Extra" stands before "O": the object reader refuses it without consuming it.
    EXPECT_FALSE(st.TestObject("O"));
    EXPECT_THROW(st.ReadObjectBegin("O", kObj), EQvException);
  });
  const std::string doc2 =
      "\xEF\xBB\xBF{ \"FDBS\" : { \"Version\" : 15 , \"O\":{\"A\":1,"
      "\"New\":{\"deep\":[[{}],\"}]\"]},\"B\":2},\"P\":{\"C\":3}}}";
  ReadJSON(doc2, [](IQvStanStorage& st) {
    st.ReadObjectBegin("O", kObj);
    EXPECT_EQ(st.ReadInteger("A", 0), 1);
    // "New" is next, not "B", so the default comes back and "New" is not consumed.
    EXPECT_EQ(st.ReadInteger("B", 0), 0);  // not next: the default
    st.ReadObjectEnd("O", kObj);           // skips "New" and "B"
    // ReadObjectEnd left the position after the closing brace of "O", so "P" is now the next
    // member.
    st.ReadObjectBegin("P", kObj);
    EXPECT_EQ(st.ReadInteger("C", 0), 3);
    st.ReadObjectEnd("P", kObj);
  });
}

TEST(TQvJSONStorage, DamagedDocumentsRaise719WithThePosition) {
  // Opens "O" and reads "V" as Int32, so number checks for that type apply to whatever value the
  // case puts there.
  const auto read_o = [](IQvStanStorage& st) {
    st.ReadObjectBegin("O", kObj);
    const std::byte* d;
    std::uint32_t n;
    st.ReadValue("V", 0, T::dtInt32, d, n);
    st.ReadObjectEnd("O", kObj);
  };
  // Builds the same reading body for a chosen type, so each value parser can meet its own damage.
  const auto read_typed = [](T type) {
    return [type](IQvStanStorage& st) {
      st.ReadObjectBegin("O", kObj);
      const std::byte* d;
      std::uint32_t n;
      st.ReadValue("V", 0, type, d, n);
      st.ReadObjectEnd("O", kObj);
    };
  };
  struct Case {
    const char* what;
    std::string doc;
    std::function<void(IQvStanStorage&)> body;
    std::string error;
  };
  // pre is 31 bytes long, so P is the offset of the value's first byte and E719(P) reports damage
  // right at the value.
  const std::string pre = "{\"FDBS\":{\"Version\":15,\"O\":{\"V\":";
  const int P = static_cast<int>(pre.size());  // where the value starts
  const std::vector<Case> cases = {
      {"empty", "", read_o, E719(0)},
      {"not an object", "[1]", read_o, E719(0)},
      {"old version", "{\"FDBS\":{\"Version\":10}}", read_o, E719(19)},
      {"version not a number", "{\"FDBS\":{\"Version\":\"x\"}}", read_o, E719(19)},
      {"missing colon", "{\"FDBS\":{\"Version\" 15}}", read_o, E719(19)},
      {"int32 overflow", pre + "2147483648}}}", read_o, E719(P)},
      {"fraction for an integer", pre + "1.5}}}", read_o, E719(P)},
      {"plus sign", pre + "+1}}}", read_o, E719(P)},
      {"string for an integer", pre + "\"1\"}}}", read_o, E719(P)},
      {"uint8 overflow", pre + "256}}}", read_typed(T::dtByte), E719(P)},
      {"uint64 negative", pre + "-1}}}", read_typed(T::dtUInt64), E719(P)},
      {"currency fifth place", pre + "1.00001}}}", read_typed(T::dtCurrency), E719(P)},
      {"currency overflow", pre + "922337203685477.5808}}}", read_typed(T::dtCurrency), E719(P)},
      {"BCD exponent", pre + "1e3}}}", read_typed(T::dtFmtBCD), E719(P)},
      {"double garbage", pre + "1..2}}}", read_typed(T::dtDouble), E719(P)},
      {"double string", pre + "\"1.5\"}}}", read_typed(T::dtDouble), E719(P)},
      {"single overflow", pre + "1e39}}}", read_typed(T::dtSingle), E719(P)},
      {"date month 13", pre + "\"20241301\"}}}", read_typed(T::dtDate), E719(P)},
      {"date Feb 30", pre + "\"20230230\"}}}", read_typed(T::dtDate), E719(P)},
      {"date short", pre + "\"2024011\"}}}", read_typed(T::dtDate), E719(P)},
      {"date-time no T", pre + "\"20240101X101010\"}}}", read_typed(T::dtDateTime), E719(P)},
      {"time 24h", pre + "\"240000\"}}}", read_typed(T::dtTime), E719(P)},
      {"hex odd", pre + "\"ABC\"}}}", read_typed(T::dtBlob), E719(P + 4)},
      {"hex digit", pre + "\"0G\"}}}", read_typed(T::dtBlob), E719(P + 1)},
      {"bad GUID", pre + "\"{1}\"}}}", read_typed(T::dtGUID), E719(P)},
      {"bad boolean", pre + "1}}}", read_typed(T::dtBoolean), E719(P)},
      {"bad literal", pre + "tru}}}", read_typed(T::dtBoolean), E719(P)},
      {"unterminated string", pre + "\"abc", read_typed(T::dtWideString), E719(P + 4)},
      {"bad escape", pre + "\"a\\x\"}}}", read_typed(T::dtWideString), E719(P + 2)},
      {"short \\u", pre + "\"\\u12\"}}}", read_typed(T::dtWideString), E719(P + 5)},
      {"overlong UTF-8", pre + "\"\xC0\x80\"}}}", read_typed(T::dtWideString), E719(P + 1)},
      {"overlong 3-byte", pre + "\"\xE0\x80\x80\"}}}", read_typed(T::dtWideString), E719(P + 1)},
      {"bad continuation", pre + "\"\xC3\x28\"}}}", read_typed(T::dtWideString), E719(P + 2)},
      {"above U+10FFFF", pre + "\"\xF4\x90\x80\x80\"}}}", read_typed(T::dtWideString), E719(P + 1)},
      {"truncated after value", pre + "1", read_o, E719(P + 1)},
      {"mismatched bracket", pre + "1]}}", read_o, E719(P + 1)},
      {"unknown member garbage", pre + "1,\"X\":@}}}", read_o, E719(P + 6)},
      {"unknown enum member", "{\"FDBS\":{\"E\":\"Nope\"}}",
       [](IQvStanStorage& st) { st.ReadEnum("E", kDataTypeEnumInfo, 0); }, E719(13)},
      {"no object", "{\"FDBS\":{\"Version\":15,\"O\":1}}", read_o,
       "[Quorvane][Stan]-712. Cannot read [<unknown>] object"},
      {"another object", "{\"FDBS\":{\"Version\":15,\"P\":{}}}", read_o,
       "[Quorvane][Stan]-712. Cannot read [O] object"},
      {"bad interval", pre + "\"P3X\"}}}", read_typed(T::dtTimeIntervalDS),
       "[Quorvane][Stan]-716. Unknown storage format [P3X]. Hint: To register it, you can drop "
       "component [TQvStanStorageXxxLink] into your project"},
      {"interval day after time", pre + "\"PT3HD\"}}}", read_typed(T::dtTimeIntervalDS),
       "[Quorvane][Stan]-716. Unknown storage format [PT3HD]. Hint: To register it, you can drop "
       "component [TQvStanStorageXxxLink] into your project"},
  };
  // Each case expects the exact message, so both the error number and the offset are checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadError(c.doc, c.body), c.error);
  }
}

// Version 10 cannot be written: Open raises 719 at offset 0, and the stream stays empty.
TEST(TQvJSONStorage, WritingVersion10IsRefusedBeforeAnythingIsWritten) {
  auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                          OptionsClassOf<TQvBottomUpdateOptions>(),
                                          OptionsClassOf<TQvFetchOptions>());
  auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
  res.SetStoreVersion(10);
  TMemoryStream mem;
  IntfPtr<TQvJSONStorage> st(new TQvJSONStorage);
  try {
    st->Open(&res, "", &mem, TQvStorageMode::smWrite);
    ADD_FAILURE() << "no error";
  } catch (const EQvException& e) {
    EXPECT_STREQ(e.what(), E719(0).c_str());
  }
  EXPECT_EQ(mem.Size(), 0);
}

// ---- Whole managers ---------------------------------------------------------------------------

class JSONManager : public ::testing::Test {
 protected:
  // Registers the factories, both storage formats, the expression parser and the engine parts that
  // whole managers need.
  void SetUp() override {
    InitFactories();
    RegisterBinStorage();
    RegisterJSONStorage();
    RegisterExpressionParser();
    // The engine hooks are captured before RegisterViews and RegisterEngineStorage and restored in
    // TearDown. Hooks set during a test therefore do not carry into the next one.
    saved_hooks_ = GetEngineHooks();
    RegisterViews();
    RegisterEngineStorage();
  }
  // Restores the hooks before terminating the factories, undoing SetUp in reverse order.
  void TearDown() override {
    ReplaceEngineHooks(saved_hooks_);
    TerminateFactories();
  }

  static std::string Save(const TQvDatSManager& m, std::string_view provider) {
    TMemoryStream mem;
    // The storage class is chosen by the provider name through the registry, so the same helper
    // serves "BIN", "JSON" and ".json".
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, provider);
    st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
    SaveManagerToStorage(m, *st);
    st->Close();
    return Text(mem);
  }
  static void Load(TQvDatSManager& m, std::string_view bytes, std::string_view provider) {
    TMemoryStream mem;
    mem.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    mem.SetPosition(0);
    IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, provider);
    st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
    LoadManagerFromStorage(m, *st);
    st->Close();
  }
  // Binary -> JSON -> binary must give the same bytes; answers the JSON.
  static std::string CheckRoundTrip(std::string_view bin) {
    // Loads the binary, saves it as JSON, and loads that into a second manager. Saving the second
    // one as binary must reproduce the input exactly.
    TQvDatSManager a;
    Load(a, bin, "BIN");
    const std::string json = Save(a, "JSON");
    TQvDatSManager b;
    Load(b, json, "JSON");
    EXPECT_EQ(Save(b, "BIN"), bin);
    // A second JSON save must reproduce the first text, so the JSON form stays stable across
    // passes.
    EXPECT_EQ(Save(b, "JSON"), json);
    return json;
  }

  EngineHooks saved_hooks_;
};

TEST_F(JSONManager, OneInt32RowGivesTheDocumentsExactBytes) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("T");
  t.Columns().Add("ID", T::dtInt32);
  t.Rows().Add(Variant::Array({Variant(7)}));
  const std::string doc = Save(m, "JSON");
  // Column properties appear by name, the data type and row state as enum names without their
  // prefix, and row values under "Current" keyed by column name.
  EXPECT_EQ(doc,
            "{\"FDBS\":{\"Version\":15,\"Manager\":{\"TableList\":[{\"class\":\"Table\",\"Name\":"
            "\"T\",\"SourceName\":\"T\",\"TabID\":0,\"ColumnList\":[{\"class\":\"Column\",\"Name\":"
            "\"ID\",\"SourceName\":\"ID\",\"DataType\":\"Int32\",\"AllowNull\":true,\"OAllowNull\":"
            "true,\"OInUpdate\":true,\"OInWhere\":true,\"OriginColName\":\"ID\"}],"
            "\"ConstraintList\":[],\"ViewList\":[],\"RowList\":[{\"RowID\":0,\"RowState\":"
            "\"Inserted\",\"Current\":{\"ID\":7}}],\"UpdatesJournal\":{\"Changes\":[]}}],"
            "\"RelationList\":[]}}}");
  TQvDatSManager back;
  Load(back, doc, "JSON");
  EXPECT_EQ(back.TableByName("T").Rows().GetItemsI(0).GetData(0).ToString(), "7");
}

TEST_F(JSONManager, EveryTypeAndRowStateRoundTripsThroughJSONByteForByte) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("All");
  auto& cols = t.Columns();
  cols.Add("ID", T::dtInt32);
  cols.Add("Flag", T::dtBoolean);
  cols.Add("S8", T::dtSByte);
  cols.Add("I16", T::dtInt16);
  cols.Add("I64", T::dtInt64);
  cols.Add("U8", T::dtByte);
  cols.Add("U16", T::dtUInt16);
  cols.Add("U32", T::dtUInt32);
  cols.Add("U64", T::dtUInt64);
  cols.Add("Sgl", T::dtSingle);
  cols.Add("Dbl", T::dtDouble);
  cols.Add("Ext", T::dtExtended);
  cols.Add("Money", T::dtCurrency);
  auto& b1 = cols.Add("Bcd", T::dtBCD);
  b1.SetPrecision(12);
  b1.SetScale(4);
  auto& b2 = cols.Add("FBcd", T::dtFmtBCD);
  b2.SetPrecision(10);
  b2.SetScale(2);
  cols.Add("When", T::dtDateTime);
  cols.Add("At", T::dtTime);
  cols.Add("Day", T::dtDate);
  cols.Add("Stamp", T::dtDateTimeStamp);
  cols.Add("Span", T::dtTimeIntervalDS);
  cols.Add("Code", T::dtAnsiString).SetSize(10);
  cols.Add("Name", T::dtWideString).SetSize(20);
  cols.Add("Bytes", T::dtByteString).SetSize(8);
  cols.Add("Raw", T::dtBlob);
  cols.Add("Memo", T::dtMemo);
  cols.Add("WMemo", T::dtWideMemo);
  cols.Add("Xml", T::dtXML);
  cols.Add("Key", T::dtGUID);
  // Builds 28 values in the column order above. Each value varies with id, so every row differs.
  auto row = [&](int id, const char16_t* name) {
    return Variant::Array(
        {Variant(id),
         Variant(id % 2 == 0),
         Variant(static_cast<signed char>(-id)),
         Variant(short(id * 3)),
         Variant(static_cast<long long>(id) << 60 | 1),
         Variant(static_cast<unsigned char>(200 + id)),
         Variant(static_cast<unsigned short>(60000)),
         Variant(4000000000u),
         Variant(18446744073709551615ull),
         Variant(1.1f * static_cast<float>(id)),
         Variant(id / 3.0),
         Variant(id / 7.0),
         Variant(Currency::FromRaw(-id * 123457)),
         Variant(StrToBcd("-98765432.1234")),
         Variant(StrToBcd("123.45")),
         Variant::FromDateTime(TDateTime(45000.25 + id)),
         Variant::FromDateTime(TDateTime(0.5)),
         Variant::FromDateTime(TDateTime(45000 + id)),
         Variant(TSQLTimeStamp{2024, 2, 29, 12, 30, static_cast<std::uint16_t>(id), 0}),
         Variant(TQvSQLTimeIntervalData::Parse("1 02:03:04")),
         Variant::FromAnsi("c\xE9" + std::to_string(id)),
         Variant(name),
         Variant::FromBytes(std::vector<std::uint8_t>{0, 1, 0xFF}),
         Variant::FromBytes(std::vector<std::uint8_t>{0xDE, 0xAD, 0, 0xBE}),
         Variant::FromAnsi("memo\r\nline"),
         Variant(u"w\u00FCnsch \U0001F600 \"q\""),
         Variant(u"<x a=\"1\"/>"),
         Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}")});
  };
  t.Rows().Add(row(1, u"Larkmoor"));
  t.Rows().Add(row(2, u"\u00D8rsted"));
  t.Rows().Add(row(3, u"Z\u00FCrich AG"));
  t.Rows().Add(row(4, u""));
  // AcceptChanges turns the first four rows into unchanged ones. Row 5 is then inserted, index 1
  // modified and index 2 deleted, which covers each row state.
  t.AcceptChanges();
  t.Rows().Add(row(5, u"new one"));
  TQvDatSRow& mod = t.Rows().GetItemsI(1);
  mod.BeginEdit();
  // Index 21 is "Name" and index 4 is "I64", so the modified row carries a changed string and a
  // null.
  mod.SetData(21, Variant("changed"));
  mod.SetData(4, Variant::Null());
  mod.EndEdit();
  t.Rows().GetItemsI(2).Delete();
  // The quotes in the row-error message have to pass through string escaping.
  EQvException err(77, "row \"failed\"");
  t.Rows().GetItemsI(0).SetRowError(&err);
  TQvDatSView& v = static_cast<TQvDatSViewList&>(t.Views()).Add("ByName");
  // The sort mechanism goes into "ViewMechList", whose elements carry their class.
  v.Mechanisms().AddSort("Name:D;ID", "", "", {});
  // A table with a column but no rows gives an empty "RowList".
  m.Tables().Add("Empty").Columns().Add("X", T::dtInt32);

  const std::string bin = Save(m, "BIN");
  const std::string json = CheckRoundTrip(bin);
  EXPECT_NE(json.find("\"RowState\":\"Modified\""), std::string::npos);
  EXPECT_NE(json.find("\\uD83D\\uDE00"), std::string::npos);
  TQvDatSManager back;
  Load(back, json, "JSON");
  // The deleted row stays in the table, and its state comes back from JSON.
  EXPECT_EQ(back.TableByName("All").Rows().GetItemsI(2).RowState(), RS::rsDeleted);
  EXPECT_EQ(static_cast<TQvDatSViewList&>(back.TableByName("All").Views())
                .ViewByName("ByName")
                .Mechanisms()
                .Count(),
            1);
}

TEST_F(JSONManager, OlderVersionsRoundTripInTheirOwnForm) {
  // Older versions must keep their own "Version" number and round-trip unchanged.
  for (int version : {14, 11}) {
    SCOPED_TRACE(version);
    auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                            OptionsClassOf<TQvBottomUpdateOptions>(),
                                            OptionsClassOf<TQvFetchOptions>());
    auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
    res.SetStoreVersion(version);
    TQvDatSManager m;
    TQvDatSTable& t = m.Tables().Add("T");
    t.Columns().Add("ID", T::dtInt32);
    t.Columns().Add("Name", T::dtWideString).SetSize(10);
    t.Rows().Add(Variant::Array({Variant(1), Variant(u"a")}));
    t.AcceptChanges();
    TQvDatSRow& r = t.Rows().GetItemsI(0);
    r.BeginEdit();
    r.SetData(1, Variant(u"b"));
    r.EndEdit();
    const auto save = [&](const TQvDatSManager& src) {
      TMemoryStream mem;
      IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, "JSON");
      st->Open(&res, "", &mem, TQvStorageMode::smWrite);
      SaveManagerToStorage(src, *st);
      st->Close();
      return Text(mem);
    };
    const std::string first = save(m);
    // `{"FDBS":{"Version":` is 19 bytes; two version digits and the comma make 22.
    EXPECT_EQ(first.substr(0, 22), "{\"FDBS\":{\"Version\":" + std::to_string(version) + ",");
    TQvDatSManager back;
    Load(back, first, "JSON");
    EXPECT_EQ(save(back), first);
    // The edit after AcceptChanges must come back as a modified row in these versions too.
    EXPECT_EQ(back.TableByName("T").Rows().GetItemsI(0).RowState(), RS::rsModified);
  }
}

TEST_F(JSONManager, StoredBinaryFilesRoundTripThroughJSON) {
  // objects.fds holds keys, a check, relations, a view with aggregates and a manager journal.
  RegisterConstraints();
  RegisterAggregates();
  RegisterJournal();
  for (const char* name : {"customer3.fds", "customers_small.fds", "objects.fds"}) {
    SCOPED_TRACE(name);
    // The stored binary files are read from the source tree given by QV_SOURCE_DIR, opened in
    // binary mode.
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/fuzz/corpus/storage_bin/" + name,
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    CheckRoundTrip(ss.str());
  }
}

// Both damaged texts are still valid JSON. The manager loader finds the damage and raises 719 with
// a position.
TEST_F(JSONManager, DamageFoundAfterReadingRaisesTheJSONError) {
  TQvDatSManager m;
  TQvDatSTable& t = m.Tables().Add("T");
  t.Columns().Add("S", T::dtWideString).SetSize(5);
  t.Rows().Add(Variant::Array({Variant("x")}));
  const std::string doc = Save(m, "JSON");
  struct Case {
    const char* what;
    std::string from, to;
  };
  const Case cases[] = {
      {"a negative size", "\"Size\":5", "\"Size\":-5"},
      {"a state without its version", "\"RowState\":\"Inserted\"", "\"RowState\":\"Modified\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = doc;
    // Each case edits one fragment of an otherwise valid saved document.
    const std::size_t at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, c.from.size(), c.to);
    TQvDatSManager back;
    std::string error;
    try {
      Load(back, bad, "JSON");
    } catch (const std::exception& e) {
      error = e.what();
    }
    // rfind with position 0 tests that the message starts with the prefix; the offset itself is
    // left unchecked.
    EXPECT_EQ(error.rfind("[Quorvane][Stan]-719. Invalid JSON storage format. Position [", 0), 0u)
        << error;
  }
}

// Answers an empty string when the file cannot be read, which the callers' ASSERT_FALSE turns into
// a clear failure.
std::string CorpusFile(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/fuzz/corpus/storage_json/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(JSONManager, FractionsAndSignedYearsComeBackFromWhatTheWriterWrote) {
  const std::string doc = CorpusFile("fractions_signed_stamp.json");
  ASSERT_FALSE(doc.empty());
  TQvDatSManager first;
  Load(first, doc, "JSON");
  TQvDatSManager back;
  Load(back, Save(first, "JSON"), "JSON");
  const auto& rows = back.TableByName("T").Rows();
  ASSERT_EQ(rows.Count(), 2);
  const TQvDatSRow& r = rows.GetItemsI(0);
  // Column 2 holds the time stamp, whose negative year and fraction must survive two loads and a
  // save.
  const Variant stamp = r.GetData(2);
  ASSERT_EQ(stamp.Kind(), VariantKind::kSQLTimeStamp);
  EXPECT_EQ(stamp.ToSQLTimeStamp().Year, -1);
  EXPECT_EQ(stamp.ToSQLTimeStamp().Fractions, 7u);
  // Nothing changed on the way through JSON.
  EXPECT_EQ(Save(back, "BIN"), Save(first, "BIN"));

  // Each file must fail to load with a 719 message.
  for (const char* damaged : {"damaged_negative_size.json", "damaged_rowid_top.json"}) {
    SCOPED_TRACE(damaged);
    TQvDatSManager m;
    std::string error;
    try {
      Load(m, CorpusFile(damaged), "JSON");
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind("[Quorvane][Stan]-719. Invalid JSON storage format. Position [", 0), 0u)
        << error;
  }
}

TEST_F(JSONManager, ChoosesTheFormatByExtensionAndAcceptsAByteOrderMark) {
  auto opts = TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvBottomResourceOptions>(),
                                          OptionsClassOf<TQvBottomUpdateOptions>(),
                                          OptionsClassOf<TQvFetchOptions>());
  auto& res = static_cast<TQvBottomResourceOptions&>(*opts->ResourceOptions());
  // With sfAuto the ".json" extension selects the JSON storage; with sfJSON the format is chosen
  // without any name.
  IntfPtr<IQvStanStorage> st =
      res.GetStorage<IQvStanStorage>("data.json", TQvStorageFormat::sfAuto);
  EXPECT_NE(dynamic_cast<TQvJSONStorage*>(st.get()), nullptr);
  st = res.GetStorage<IQvStanStorage>("", TQvStorageFormat::sfJSON);
  EXPECT_NE(dynamic_cast<TQvJSONStorage*>(st.get()), nullptr);

  TQvDatSManager m;
  m.Tables().Add("T").Columns().Add("ID", T::dtInt32);
  // The byte-order mark is placed in front of the saved text; the reader skips it on any input.
  const std::string doc = "\xEF\xBB\xBF" + Save(m, "JSON");
  TQvDatSManager back;
  // The extension ".json" works as a provider name as well.
  Load(back, doc, ".json");
  EXPECT_EQ(back.Tables().Count(), 1);
}

}  // namespace
}  // namespace qv
