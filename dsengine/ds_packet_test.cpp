#include "dsengine/ds_packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dsengine/ds_packet_writer.h"

namespace qv::dsengine {
namespace {

// A packet of every shape: fixed, 8-bit text, wide text, var bytes, blob, an object field.
std::vector<std::uint8_t> MixedPacket() {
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
  w.AddIndex("ByName", {{2, false, true}});
  for (int i = 0; i < 70; ++i) {
    w.AppendInt(i);
    if (i % 3 == 0) {
      w.AppendNull();
    } else {
      w.AppendText("n" + std::to_string(i));
    }
    w.AppendWide(u"\u00e9t\u00e9");
    w.AppendText("Oslo");
    w.AppendInt(i % 2 ? 1000 + i : -i);
    w.AppendBytes(std::vector<std::uint8_t>(static_cast<std::size_t>(i % 4), 0xAB));
    w.AppendText(std::string(static_cast<std::size_t>(i), 'x'));
    w.EndRow();
  }
  return w.Finish();
}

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
  EXPECT_EQ(view.fields[4].parent, 4u);
  EXPECT_EQ(view.fields[6].parent, 0u);
  const PacketColumn& id = view.columns[0];
  std::int32_t v;
  std::memcpy(&v, id.fixed + 4 * 69, 4);
  EXPECT_EQ(v, 69);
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

  EXPECT_EQ(SerializePacket(view), bytes);
}

TEST(PacketFormat, ZeroRowsIsAValidPacket) {
  PacketWriter w;
  w.AddField("Name", DS_TYPE_STRING, 0, 5);
  w.AddField("N", DS_TYPE_FLOAT);
  const std::vector<std::uint8_t> bytes = w.Finish();
  const PacketView view = ParsePacket(bytes);
  EXPECT_EQ(view.rows, 0u);
  EXPECT_EQ(view.columns[0].arena_size, 0u);
  EXPECT_EQ(SerializePacket(view), bytes);
}

TEST(PacketWriter, RejectsValuesThatDoNotFitTheirField) {
  struct Case {
    const char* what;
    void (*append)(PacketWriter&);
  };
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
         w.AppendWide(u"abc");
       }},
      {"raw of the wrong width",
       [](PacketWriter& w) {
         w.AppendText("a");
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
  EXPECT_THROW(w.EndRow(), std::invalid_argument);
  EXPECT_THROW(w.AddField("S", DS_TYPE_INT32), std::logic_error);  // fields come first

  PacketWriter schema;
  EXPECT_THROW(schema.AddField("S", 99), std::invalid_argument);
  EXPECT_THROW(schema.AddField("S", DS_TYPE_STRING, 0, 0), std::invalid_argument);

  PacketWriter bad_index;
  bad_index.AddField("A", DS_TYPE_INT32);
  bad_index.AddIndex("X", {{2}});
  EXPECT_THROW(bad_index.Finish(), std::invalid_argument);

  PacketWriter short_object;
  short_object.AddField("O", DS_TYPE_ADT, 0, 0, 0, 0, 2);
  short_object.AddField("A", DS_TYPE_INT32);
  EXPECT_THROW(short_object.Finish(), std::invalid_argument);
}

}  // namespace
}  // namespace qv::dsengine
