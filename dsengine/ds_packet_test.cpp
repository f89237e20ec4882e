/*
 * Tests the packet reader and writer together: packets built with PacketWriter are parsed, checked
 * value by value, and serialized again to the identical bytes. The writer's refusals are tested
 * too. Each bad value raises std::invalid_argument, DiscardRow makes the writer usable again, and
 * schema faults surface in AddField or Finish. One packet is laid out by hand, with a header, a
 * three-entry section table and a fields section, to probe the parser's nesting bound at
 * kMaxFieldDepth and beyond it.
 */
#include "dsengine/ds_packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dsengine/ds_packet_writer.h"

namespace qv::dsengine {
namespace {

// A packet of every shape: fixed, 8-bit text, wide text, var bytes, blob, an object field.
std::vector<std::uint8_t> MixedPacket() {
  // Fields 1 to 8 in pre-order: Address (field 4) takes the next two, City and Zip, as children,
  // so Raw is top level again. Only Address lacks values, and view.columns[k] belongs to field k +
  // 1.
  PacketWriter w(1252);
  w.AddField("Id", DS_TYPE_INT32);
  w.AddField("Name", DS_TYPE_STRING, 0, 10);
  w.AddField("Wide", DS_TYPE_WIDESTRING, 0, 4);
  w.AddField("Address", DS_TYPE_ADT, 0, 0, 0, 0, 2);
  w.AddField("City", DS_TYPE_STRING, 0, 8);
  w.AddField("Zip", DS_TYPE_INT16);
  w.AddField("Raw", DS_TYPE_VARBYTES, 0, 3);
  w.AddField("Notes", DS_TYPE_BLOB, DS_SUB_MEMO);
  w.AddParam(0, "DISABLE_EDITS", DS_PARAM_BOOL, std::vector<std::uint8_t>{1, 0});
  // The index covers field 2, Name, with the case-insensitive flag set; the first test checks that
  // flag.
  w.AddIndex("ByName", {{2, false, true}});
  for (int i = 0; i < 70; ++i) {
    w.AppendInt(i);
    // Every third row leaves Name blank (rows 0, 3, ..., 69: 24 blanks), spread over two null
    // words.
    if (i % 3 == 0) {
      w.AppendNull();
    } else {
      w.AppendText("n" + std::to_string(i));
    }
    // Three UTF-16 units, so six arena bytes per row.
    w.AppendWide(u"\u00e9t\u00e9");
    w.AppendText("Oslo");
    // Odd rows give 1001..1069 and even rows 0..-68, all inside int16.
    w.AppendInt(i % 2 ? 1000 + i : -i);
    // From 0 to 3 bytes, within Raw's declared size of 3.
    w.AppendBytes(std::vector<std::uint8_t>(static_cast<std::size_t>(i % 4), 0xAB));
    // Row i holds i bytes, so row 5 reads "xxxxx".
    w.AppendText(std::string(static_cast<std::size_t>(i), 'x'));
    w.EndRow();
  }
  return w.Finish();
}

// A value is the span between two consecutive offsets; a blank row written by the writer comes out
// empty.
std::string Text(const PacketColumn& c, std::uint64_t row) {
  return std::string(reinterpret_cast<const char*>(c.arena + c.offsets[row]),
                     c.offsets[row + 1] - c.offsets[row]);
}

TEST(PacketFormat, ReadsWhatTheWriterWroteAndWritesTheSameBytesAgain) {
  const std::vector<std::uint8_t> bytes = MixedPacket();
  const PacketView view = ParsePacket(bytes);
  ASSERT_EQ(view.rows, 70u);
  ASSERT_EQ(view.fields.size(), 8u);
  EXPECT_EQ(view.code_page, 1252u);
  EXPECT_EQ(view.fields[4].name, "City");
  // City's parent is field 4, Address; Raw (index 6) has parent 0 because Address's two children
  // end at Zip.
  EXPECT_EQ(view.fields[4].parent, 4u);
  EXPECT_EQ(view.fields[6].parent, 0u);
  const PacketColumn& id = view.columns[0];
  std::int32_t v;
  // Int32 values lie 4 bytes apart, so row 69 starts at byte 276.
  std::memcpy(&v, id.fixed + 4 * 69, 4);
  EXPECT_EQ(v, 69);
  // 66 is a multiple of 3 and so blank; 67 is not.
  EXPECT_TRUE(IsNullRow(view.columns[1].null_bits, 66));
  EXPECT_FALSE(IsNullRow(view.columns[1].null_bits, 67));
  EXPECT_EQ(Text(view.columns[1], 67), "n67");
  EXPECT_EQ(Text(view.columns[7], 5), "xxxxx");
  EXPECT_EQ(view.columns[2].offsets[1] - view.columns[2].offsets[0], 6u);
  EXPECT_EQ(view.columns[3].fixed, nullptr);  // the object field holds no values
  ASSERT_EQ(view.params.size(), 1u);
  EXPECT_EQ(view.params[0].name, "DISABLE_EDITS");
  ASSERT_EQ(view.indexes.size(), 1u);
  EXPECT_TRUE(view.indexes[0].fields[0].case_insensitive);

  // The writer and SerializePacket must agree on every byte, including section order and offsets.
  EXPECT_EQ(SerializePacket(view), bytes);
}

TEST(PacketFormat, ZeroRowsIsAValidPacket) {
  PacketWriter w;
  w.AddField("Name", DS_TYPE_STRING, 0, 5);
  w.AddField("N", DS_TYPE_FLOAT);
  const std::vector<std::uint8_t> bytes = w.Finish();
  const PacketView view = ParsePacket(bytes);
  EXPECT_EQ(view.rows, 0u);
  // With no rows, the text column's arena and its section are empty.
  EXPECT_EQ(view.columns[0].arena_size, 0u);
  EXPECT_EQ(SerializePacket(view), bytes);
}

TEST(PacketWriter, RejectsValuesThatDoNotFitTheirField) {
  struct Case {
    const char* what;
    void (*append)(PacketWriter&);
  };
  // Each case fails at a different column of one row of S (string of 5), I (int16) and W (wide
  // string of 2). Some cases succeed on earlier columns first, so DiscardRow must undo a partly
  // filled row.
  const Case cases[] = {
      {"text too long", [](PacketWriter& w) { w.AppendText("abcdef"); }},
      {"float into text", [](PacketWriter& w) { w.AppendFloat(1.5); }},
      {"int16 out of range",
       [](PacketWriter& w) {
         w.AppendText("a");
         w.AppendInt(40000);
       }},
      {"wide too long",
       [](PacketWriter& w) {
         w.AppendText("a");
         w.AppendInt(1);
         // Three UTF-16 units exceed W's declared size of 2.
         w.AppendWide(u"abc");
       }},
      {"raw of the wrong width",
       [](PacketWriter& w) {
         w.AppendText("a");
         // After S comes I, whose fixed width is 2, so three bytes are refused.
         w.AppendRaw(std::vector<std::uint8_t>{1, 2, 3});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketWriter w;
    w.AddField("S", DS_TYPE_STRING, 0, 5);
    w.AddField("I", DS_TYPE_INT16);
    w.AddField("W", DS_TYPE_WIDESTRING, 0, 2);
    EXPECT_THROW(c.append(w), std::invalid_argument);
    // Without this, next_ would still point past S, and the AppendText below would meet the int16
    // column.
    w.DiscardRow();
    // The writer is usable again after a rejected row.
    w.AppendText("ok");
    w.AppendInt(7);
    w.AppendWide(u"ok");
    w.EndRow();
    EXPECT_EQ(ParsePacket(w.Finish()).rows, 1u);
  }
}

TEST(PacketWriter, RejectsAnIncompleteRowAndABadSchema) {
  PacketWriter w;
  w.AddField("A", DS_TYPE_INT32);
  w.AddField("B", DS_TYPE_INT32);
  w.AppendInt(1);
  // Only A has a value. next_ stays at 1, which is also why the AddField below counts as coming
  // after rows.
  EXPECT_THROW(w.EndRow(), std::invalid_argument);
  EXPECT_THROW(w.AddField("S", DS_TYPE_INT32), std::logic_error);  // fields come first

  PacketWriter schema;
  // Type code 99 and a string of declared size 0 fail the field checks inside AddField itself.
  EXPECT_THROW(schema.AddField("S", 99), std::invalid_argument);
  EXPECT_THROW(schema.AddField("S", DS_TYPE_STRING, 0, 0), std::invalid_argument);

  PacketWriter bad_index;
  bad_index.AddField("A", DS_TYPE_INT32);
  // The index names field 2 while only one field exists. Nothing checks it until Finish, which
  // passes the parser's PacketError on as std::invalid_argument.
  bad_index.AddIndex("X", {{2}});
  EXPECT_THROW(bad_index.Finish(), std::invalid_argument);

  PacketWriter short_object;
  // The object promises two children but only A follows.
  short_object.AddField("O", DS_TYPE_ADT, 0, 0, 0, 0, 2);
  short_object.AddField("A", DS_TYPE_INT32);
  EXPECT_THROW(short_object.Finish(), std::invalid_argument);
}

// The thirteen fields of the benchmark's customer table, nine of them wide text.
void AddCustomerFields(PacketWriter& w) {
  // CustNo is field 1 and the nine wide fields are 2 to 10, so Region (k == 4 below) is field 6,
  // columns[5].
  w.AddField("CustNo", DS_TYPE_INT32);
  for (const char* name : {"Company", "Contact", "Street", "City", "Region", "PostalCode",
                           "Country", "Phone", "Email"}) {
    w.AddField(name, DS_TYPE_WIDESTRING, 0, 40);
  }
  w.AddField("CreditLimit", DS_TYPE_FLOAT, DS_SUB_MONEY);
  w.AddField("TaxRate", DS_TYPE_FLOAT);
  w.AddField("Since", DS_TYPE_DATETIME);
}

// Sections of no bytes (a null bitmap of zero rows, an arena of blank or empty values) share
// their offset with the next section; that is no overlap.
TEST(PacketFormat, EmptySectionsShareOffsetsWithoutOverlapping) {
  struct Case {
    const char* what;
    int rows;
    const char16_t* region;  // nullptr = blank
  };
  const Case cases[] = {
      {"zero rows", 0, nullptr},
      {"a column of blanks", 3, nullptr},
      {"a column of empty texts", 3, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketWriter w;
    AddCustomerFields(w);
    for (int r = 0; r < c.rows; ++r) {
      w.AppendInt(r);
      for (int k = 0; k < 9; ++k) {
        if (k == 4 && c.region == nullptr) {
          w.AppendNull();
        } else {
          w.AppendWide(k == 4 ? c.region : u"x");
        }
      }
      w.AppendFloat(1);
      w.AppendFloat(0.2);
      w.AppendFloat(40000);
      w.EndRow();
    }
    // In every case Region's arena stays empty: blanks and empty texts add offsets but no bytes.
    const std::vector<std::uint8_t> bytes = w.Finish();
    PacketView view;
    ASSERT_NO_THROW(view = ParsePacket(bytes));
    EXPECT_EQ(view.rows, static_cast<std::uint64_t>(c.rows));
    EXPECT_EQ(view.columns[5].arena_size, 0u);
    EXPECT_EQ(SerializePacket(view), bytes);
  }
}

// A packet of `depth` object fields, each the only child of the one before, around one int
// field; zero rows. Written by hand: the writer refuses such nesting.
std::vector<std::uint8_t> NestedPacket(std::uint32_t depth) {
  std::vector<std::uint8_t> fields;
  auto put = [&fields](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    fields.insert(fields.end(), b, b + n);
  };
  auto put32 = [&](std::uint32_t v) { put(&v, 4); };
  // Field count: depth object fields plus the int field at the bottom.
  put32(depth + 1);
  for (std::uint32_t i = 0; i <= depth; ++i) {
    const std::uint16_t name_length = 1;
    put(&name_length, 2);
    // Each object field "o" declares one direct child, the field after it; the last field "v" is
    // the int.
    put(i < depth ? "o" : "v", 1);
    const std::uint32_t decl[6] = {
        i < depth ? DS_TYPE_ADT : DS_TYPE_INT32, 0, 0, 0, 0, i < depth ? 1u : 0u};
    for (std::uint32_t v : decl) {
      put32(v);
    }
  }
  const std::uint64_t table = kPacketHeaderSize;
  // The three 24-byte entries end at 136, already a multiple of 8, so the fields section starts
  // there.
  const std::uint64_t body = table + 3 * kSectionEntrySize;
  // Pads the fields section to a multiple of 8. For depth 32: 4 + 33 * 27 = 895 bytes, rounded to
  // 896, so total = 136 + 896 = 1032.
  const std::uint64_t total = body + ((fields.size() + 7) & ~std::size_t{7});
  // Zero-filled, so the row count at 32 and bytes 48..63 stay 0.
  std::vector<std::uint8_t> p(total, 0);
  auto at32 = [&p](std::size_t at, std::uint32_t v) { std::memcpy(p.data() + at, &v, 4); };
  auto at64 = [&p](std::size_t at, std::uint64_t v) { std::memcpy(p.data() + at, &v, 8); };
  std::memcpy(p.data(), kPacketMagic, 8);
  at32(8, kPacketVersion);
  at32(12, kPacketHeaderSize);
  at64(16, total);
  at32(24, kCodePageUtf8);
  at32(28, 3);
  at64(40, table);
  // Zero rows need only an empty null bitmap and an empty fixed section for the int field (number
  // depth + 1). Both sit at the packet's end with size 0.
  const struct {
    SectionKind kind;
    std::uint32_t field_no;
    std::uint64_t offset, size;
  } sections[] = {{SectionKind::kFields, 0, body, fields.size()},
                  {SectionKind::kNulls, depth + 1, total, 0},
                  {SectionKind::kFixed, depth + 1, total, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t e = table + i * kSectionEntrySize;
    at32(e, static_cast<std::uint32_t>(sections[i].kind));
    at32(e + 4, sections[i].field_no);
    at64(e + 8, sections[i].offset);
    at64(e + 16, sections[i].size);
  }
  std::memcpy(p.data() + body, fields.data(), fields.size());
  return p;
}

TEST(PacketFormat, RefusesObjectFieldsNestedDeeperThanTheBound) {
  const std::vector<std::uint8_t> deepest = NestedPacket(kMaxFieldDepth);
  // Exactly kMaxFieldDepth objects are accepted: 32 objects plus the int make 33 fields.
  EXPECT_EQ(ParsePacket(deepest).fields.size(), kMaxFieldDepth + 1);
  // One level past the bound and a far deeper chain must both get the same message.
  for (std::uint32_t depth : {static_cast<std::uint32_t>(kMaxFieldDepth + 1), 30000u}) {
    SCOPED_TRACE(depth);
    const std::vector<std::uint8_t> deep = NestedPacket(depth);
    try {
      ParsePacket(deep);
      FAIL() << "accepted";
    } catch (const PacketError& e) {
      EXPECT_STREQ(e.what(), "Invalid data packet: object fields nested too deeply");
    }
  }
}

}  // namespace
}  // namespace qv::dsengine
