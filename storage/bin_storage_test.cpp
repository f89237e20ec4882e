/*
 * Tests for TQvBinStorage, plus the storage manager's registry lookups and its exception round
 * trip. The Write and Read helpers always run Open, the test body and Close in that order on a
 * fresh storage over a memory stream. Write tests compare the exact bytes produced; read tests
 * load bytes that were written or built by hand, including version 1 and version 4 streams.
 * ErrorOf turns any EQvException into its message, so each damaged stream is checked against the
 * exact error text it must raise.
 */
#include "storage/bin_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/rtl/stream.h"
#include "storage/storage_registry.h"
#include "support/db_engine_exception.h"
#include "support/exception.h"

namespace qv {
namespace {

constexpr auto kObj = TQvStorageObjectStyle::osObject;

// Copies the whole content of the stream into plain bytes, so tests can compare buffers with
// EXPECT_EQ and patch single offsets.
std::vector<std::uint8_t> Bytes(TMemoryStream& mem) {
  auto b = mem.Bytes();
  return {reinterpret_cast<const std::uint8_t*>(b.data()),
          reinterpret_cast<const std::uint8_t*>(b.data()) + b.size()};
}

// Rewinds after filling the stream so that the storage opened on it next finds the header at
// offset 0, not the position left after the written bytes.
void FromBytes(TMemoryStream& mem, const std::vector<std::uint8_t>& bytes) {
  mem.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  mem.SetPosition(0);
}

// Writes through a fresh storage; `body` gets the open storage.
template <class Body>
std::vector<std::uint8_t> Write(Body&& body) {
  // The bytes are taken only after Close, because the dictionary and its offset at byte 8 are in
  // the stream only once the storage has closed.
  TMemoryStream mem;
  IntfPtr<TQvBinStorage> st(new TQvBinStorage);
  st->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  body(*st);
  st->Close();
  return Bytes(mem);
}

template <class Body>
void Read(const std::vector<std::uint8_t>& bytes, Body&& body) {
  TMemoryStream mem;
  FromBytes(mem, bytes);
  IntfPtr<TQvBinStorage> st(new TQvBinStorage);
  st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
  body(*st);
  st->Close();
}

// Returns the message of the first EQvException raised while opening, running `body` or closing,
// or an empty string if none is raised. The default body reads nothing, so only the checks made by
// Open and Close run.
std::string ErrorOf(
    const std::vector<std::uint8_t>& bytes,
    void (*body)(IQvStanStorage&) = [](IQvStanStorage&) {}) {
  try {
    Read(bytes, body);
  } catch (const EQvException& e) {
    return e.what();
  }
  return "";
}

// Offset trace: a 12-byte header, object begin FF 00 (2 bytes), "Precision" as index 01 00 plus a
// 4-byte int (6 bytes), and end FE (1 byte) give 12+2+6+1 = 21, the dictionary offset. "Scale"
// equals its default, so it writes no bytes and gets no dictionary entry. The entry lengths are 14
// = 7*2 for "Manager" and 18 = 9*2 for "Precision".
TEST(TQvBinStorage, HeaderBodyAndDictionaryBytes) {
  auto bytes = Write([](IQvStanStorage& st) {
    st.WriteObjectBegin("Manager", kObj);
    st.WriteInteger("Precision", 10, 0);
    st.WriteInteger("Scale", 0, 0);  // its default: absent
    st.WriteObjectEnd("Manager", kObj);
  });
  const std::vector<std::uint8_t> expected = {
      'A',  'D',  'B',  'S',  0x0F, 0,    0,   0, 21,  0, 0,   0,  // header, dictionary at 21
      0xFF, 0x00,                                                  // "Manager" begin, index 0
      0x01, 0x00, 0x0A, 0x00, 0x00, 0x00,                          // "Precision" (index 1) = 10
      0xFE,                                                        // end
      14,   0,    'M',  0,    'a',  0,    'n', 0, 'a', 0, 'g', 0, 'e', 0, 'r', 0, 18,  0,
      'P',  0,    'r',  0,    'e',  0,    'c', 0, 'i', 0, 's', 0, 'i', 0, 'o', 0, 'n', 0};
  EXPECT_EQ(bytes, expected);
}

TEST(TQvBinStorage, WideStringValueAndBcdLength) {
  const std::u16string text = u"Larkmoor";
  std::byte bcd[34] = {};
  bcd[0] = std::byte{5};  // precision 5
  bcd[1] = std::byte{2};  // two places, positive
  bcd[2] = std::byte{0x12};
  bcd[3] = std::byte{0x34};
  bcd[4] = std::byte{0x50};
  // Both values are written as column values, with indexes 16 and 17. Version 15 is at least 4, so
  // the item begins with the column index and not with a dictionary name.
  auto bytes = Write([&](IQvStanStorage& st) {
    st.WriteObjectBegin("Current", kObj);
    st.WriteValue("Company", 16, TQvDataType::dtWideString,
                  reinterpret_cast<const std::byte*>(text.data()), 8);
    st.WriteValue("Amount", 17, TQvDataType::dtFmtBCD, bcd, 34);
    st.WriteObjectEnd("Current", kObj);
  });
  // The body slice is object begin 2, column index 2, length 4, 16 text bytes, column index 2, BCD
  // length 1, BCD 5 bytes and end 1. The wide-string length argument of 8 counts characters, but
  // the stream stores 0x10 = 16 bytes.
  const std::vector<std::uint8_t> body(bytes.begin() + 12,
                                       bytes.begin() + 12 + 2 + 2 + 4 + 16 + 2 + 1 + 5 + 1);
  std::vector<std::uint8_t> expected = {0xFF, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00};
  for (char16_t ch : text) {
    expected.push_back(static_cast<std::uint8_t>(ch));
    expected.push_back(0);
  }
  // The 34-byte BCD record is stored as a 1-byte length of 5, then precision 5, places 2 and
  // ceil(5/2) = 3 digit bytes; the trailing zeros are not stored.
  expected.insert(expected.end(), {0x11, 0x00, 0x05, 0x05, 0x02, 0x12, 0x34, 0x50, 0xFE});
  EXPECT_EQ(body, expected);

  Read(bytes, [&](IQvStanStorage& st) {
    st.ReadObjectBegin("Current", kObj);
    const std::byte* data;
    std::uint32_t len;
    // Column 15 was never written, so the read reports false and the default stays in place.
    EXPECT_FALSE(st.ReadValue("Other", 15, TQvDataType::dtInt32, data, len));  // null: absent
    ASSERT_TRUE(st.ReadValue("Company", 16, TQvDataType::dtWideString, data, len));
    // Here len counts UTF-16 characters, as it did on write, not bytes.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data), len), text);
    ASSERT_TRUE(st.ReadValue("Amount", 17, TQvDataType::dtFmtBCD, data, len));
    // The stored 5 bytes come back as the full 34-byte record, zero-filled past the digits.
    EXPECT_EQ(len, 34u);
    EXPECT_EQ(std::memcmp(data, bcd, 34), 0);
    st.ReadObjectEnd("Current", kObj);
  });
}

TEST(TQvBinStorage, PropertiesRoundTripAndDefaultsWhenAbsent) {
  auto bytes = Write([](IQvStanStorage& st) {
    st.WriteObjectBegin("Obj", kObj);
    st.WriteBoolean("B", true, false);
    st.WriteFloat("F", 2.5, 0);
    st.WriteLongWord("L", 0xFFFFFFF0u, 0);
    st.WriteInt64("I64", -5, 0);
    st.WriteString("S", "Zürich", "");
    st.WriteAnsiString("A", "raw", "");
    st.WriteEnum("E", {"TQvDataType", kDataTypeNames}, 24, 0);
    st.WriteObjectEnd("Obj", kObj);
  });
  Read(bytes, [](IQvStanStorage& st) {
    // The name is matched case-insensitively, and ReadObjectBegin returns the spelling stored in
    // the stream.
    EXPECT_EQ(st.ReadObjectBegin("obj", kObj), "Obj");  // names compare case-insensitively
    // A property that is not present yields the given default. Reading it consumes nothing, so the
    // next read still sees "B".
    EXPECT_EQ(st.ReadInteger("Missing", 7), 7);
    EXPECT_TRUE(st.ReadBoolean("b", false));
    EXPECT_EQ(st.ReadFloat("F", 0), 2.5);
    EXPECT_EQ(st.ReadLongWord("L", 0), 0xFFFFFFF0u);
    EXPECT_EQ(st.ReadInt64("I64", 0), -5);
    EXPECT_EQ(st.ReadString("S", ""), "Zürich");
    EXPECT_EQ(st.ReadAnsiString("A", ""), "raw");
    EXPECT_EQ(st.ReadEnum("E", {"TQvDataType", kDataTypeNames}, 0), 24);
    // Every property was read, so the next item is the end marker.
    EXPECT_TRUE(st.IsObjectEnd("Obj"));
    st.ReadObjectEnd("Obj", kObj);
  });
}

// Version 4 stream by hand: object "Column" (index 0), then property "DataType" (index 1) with a
// uint32 byte length of 20 and the 10 UTF-16 characters of "WideString".
TEST(TQvBinStorage, OldVersionsReadEnumerationsInTheirForm) {
  // Version 4: the member name without its prefix, as a string property.
  std::vector<std::uint8_t> v4 = {'A', 'D', 'B',  'S', 4, 0, 0,  0, 0, 0,
                                  0,   0,   0xFF, 0,   1, 0, 20, 0, 0, 0};
  for (char ch : std::string("WideString")) {
    v4.push_back(static_cast<std::uint8_t>(ch));
    v4.push_back(0);
  }
  v4.push_back(0xFE);
  const std::size_t dict = v4.size();
  // Only the low byte of the dictionary offset is patched; this is enough because the body is
  // shorter than 256 bytes.
  v4[8] = static_cast<std::uint8_t>(dict);
  for (std::string name : {"Column", "DataType"}) {
    v4.push_back(static_cast<std::uint8_t>(name.size() * 2));
    v4.push_back(0);
    for (char ch : name) {
      v4.push_back(static_cast<std::uint8_t>(ch));
      v4.push_back(0);
    }
  }
  Read(v4, [](IQvStanStorage& st) {
    st.ReadObjectBegin("Column", kObj);
    EXPECT_EQ(st.ReadEnum("DataType", {"TQvDataType", kDataTypeNames}, 0),
              static_cast<int>(TQvDataType::dtWideString));
    st.ReadObjectEnd("Column", kObj);
  });
  // Version 1: the ordinal in the older numbering; 21 is dtBlob.
  std::vector<std::uint8_t> v1 = {'A', 'D',  'B', 'S', 1, 0,  0, 0, 21, 0,   0,
                                  0,   0xFF, 0,   1,   0, 21, 0, 0, 0,  0xFE};
  for (std::string name : {"Column", "DataType"}) {
    v1.push_back(static_cast<std::uint8_t>(name.size() * 2));
    v1.push_back(0);
    for (char ch : name) {
      v1.push_back(static_cast<std::uint8_t>(ch));
      v1.push_back(0);
    }
  }
  Read(v1, [](IQvStanStorage& st) {
    st.ReadObjectBegin("Column", kObj);
    EXPECT_EQ(st.ReadEnum("DataType", {"TQvDataType", kDataTypeNames}, 0),
              static_cast<int>(TQvDataType::dtBlob));
    st.ReadObjectEnd("Column", kObj);
  });
}

// P0..P252 take indexes 1..253 after "Top" at 0. The writer skips 254 and 255 (low bytes FE and
// FF), so P253 gets 256, and the same happens at 510 and 511.
TEST(TQvBinStorage, ReservedIndexesAreSkippedAndObjectIndexesFitOneByte) {
  auto bytes = Write([](IQvStanStorage& st) {
    st.WriteObjectBegin("Top", kObj);
    for (int i = 0; i < 600; ++i)
      st.WriteInteger("P" + std::to_string(i), i, -1);
    st.WriteObjectEnd("Top", kObj);
  });
  Read(bytes, [](IQvStanStorage& st) {
    st.ReadObjectBegin("Top", kObj);
    for (int i = 0; i < 600; ++i)
      ASSERT_EQ(st.ReadInteger("P" + std::to_string(i), -1), i) << i;
    EXPECT_TRUE(st.IsObjectEnd("Top"));
  });
  // The dictionary holds "<end>" and "<begin>" at 254/255 and 510/511.
  std::uint32_t dict;
  std::memcpy(&dict, bytes.data() + 8, 4);
  std::size_t p = dict;
  std::vector<std::string> entries;
  while (p < bytes.size()) {
    // Each entry is a uint16 byte length followed by UTF-16LE. The names here are ASCII, so
    // keeping every low byte rebuilds them.
    std::size_t len = bytes[p] | (bytes[p + 1] << 8);
    std::string s;
    for (std::size_t i = 0; i < len; i += 2)
      s.push_back(static_cast<char>(bytes[p + 2 + i]));
    entries.push_back(s);
    p += 2 + len;
  }
  // 601 names plus 4 placeholders make 605 entries, which reaches past index 511.
  ASSERT_GT(entries.size(), 512u);
  EXPECT_EQ(entries[254], "<end>");
  EXPECT_EQ(entries[255], "<begin>");
  EXPECT_EQ(entries[510], "<end>");
  EXPECT_EQ(entries[511], "<begin>");

  // The 300 properties fill indexes 0..301 once 254 and 255 are skipped. "Late" would need index
  // 302, but an object begin holds only a 1-byte index, so 714 is raised.
  try {
    Write([](IQvStanStorage& st) {
      for (int i = 0; i < 300; ++i)
        st.WriteInteger("P" + std::to_string(i), i, -1);
      st.WriteObjectBegin("Late", kObj);
    });
    FAIL();
  } catch (const EQvException& e) {
    EXPECT_STREQ(e.what(), "[Quorvane][Stan]-714. Dictionary overflow");
  }
}

TEST(TQvBinStorage, WriterRefusesBadStartAndTruncatesALongerStream) {
  TMemoryStream mem;
  mem.WriteBuffer("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 50);
  mem.SetPosition(3);
  IntfPtr<TQvBinStorage> st(new TQvBinStorage);
  // A write must start at position 0 of the stream; here it starts at position 3, so Open raises.
  EXPECT_THROW(st->Open(nullptr, "", &mem, TQvStorageMode::smWrite), EQvException);
  mem.SetPosition(0);
  IntfPtr<TQvBinStorage> st2(new TQvBinStorage);
  st2->Open(nullptr, "", &mem, TQvStorageMode::smWrite);
  st2->WriteObjectBegin("M", kObj);
  st2->WriteObjectEnd("M", kObj);
  st2->Close();
  // The 50-byte stream shrinks to header 12 + body FF 00 FE + entry 02 00 'M' 00 = 19 bytes, so no
  // stale 'x' bytes remain after the dictionary.
  EXPECT_EQ(mem.Size(), 12 + 3 + 2 + 2);  // header, body, one entry "M"
}

// Damaged streams: every case raises its error and reads nothing outside the bytes.
TEST(TQvBinStorage, DamagedInputRaisesTheFormatsErrors) {
  const std::string k710 = "[Quorvane][Stan]-710. Invalid binary storage format";
  // A valid little stream: Manager { Precision = 10 } and its dictionary.
  const std::vector<std::uint8_t> good = Write([](IQvStanStorage& st) {
    st.WriteObjectBegin("Manager", kObj);
    st.WriteInteger("Precision", 10, 0);
    st.WriteObjectBegin("Manager", kObj);
    st.WriteObjectEnd("Manager", kObj);
    st.WriteObjectEnd("Manager", kObj);
  });
  auto read_all = [](IQvStanStorage& st) {
    st.ReadObjectBegin("Manager", kObj);
    st.ReadInteger("Precision", 0);
    st.ReadObjectBegin("Manager", kObj);
    st.ReadObjectEnd("Manager", kObj);
    st.ReadObjectEnd("Manager", kObj);
  };
  ASSERT_EQ(ErrorOf(good, read_all), "");

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Returns a copy of the good stream with `patch` laid over it from offset `at`.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> patch) {
    auto b = good;
    for (std::size_t i = 0; i < patch.size(); ++i)
      b[at + i] = patch[i];
    return b;
  };
  auto cut = [&](std::size_t n) {
    return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(n));
  };
  // good[8] is the low byte of the dictionary offset (24), so with(good[8], ...) rewrites the
  // first entry's length. An odd length breaks the UTF-16 rule, and 0xF0 is more than the bytes
  // left.
  const std::vector<Case> cases = {
      {"11 bytes", cut(11), k710},
      {"other magic", with(0, {'F', 'D', 'B', 'S'}), k710},
      {"dictionary offset past the end", with(8, {0xFF, 0xFF, 0, 0}), k710},
      {"dictionary offset inside the header", with(8, {4, 0, 0, 0}), k710},
      {"odd entry length", with(good[8], {13, 0}), k710},
      {"entry longer than the bytes left", with(good[8], {0xF0, 0}), k710},
      {"truncated dictionary", cut(good.size() - 1), k710},
      {"object index beyond the dictionary", with(13, {0x40}), k710},
      {"not an object", with(12, {0x00}), "[Quorvane][Stan]-712. Cannot read [<unknown>] object"},
      {"end byte replaced", with(22, {0x00}), k710},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(c.bytes, read_all), c.error);
  }
}

TEST(TQvBinStorage, DamagedValuesRaise710) {
  // One object "V" holding one column value of each checked kind.
  auto make = [](TQvDataType type, std::vector<std::uint8_t> value) {
    // Minimal version 15 stream: object "V" at dictionary index 0, then column index 3, the value
    // bytes, FE and a one-entry dictionary "V".
    std::vector<std::uint8_t> b = {'A', 'D', 'B', 'S', 15, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 3, 0};
    b.insert(b.end(), value.begin(), value.end());
    b.push_back(0xFE);
    const std::size_t dict = b.size();
    b[8] = static_cast<std::uint8_t>(dict);
    b.insert(b.end(), {2, 0, 'V', 0});
    (void)type;
    return b;
  };
  struct Case {
    const char* what;
    TQvDataType type;
    std::vector<std::uint8_t> value;
  };
  // 35 exceeds the 34-byte BCD record, and the nibble A is no decimal digit. A wide string of 3
  // bytes is not whole UTF-16. A length of 0x7FFFFFFF is larger than the stream. The int64 has
  // only 3 bytes plus FE, and the interval case puts 99 in its second byte.
  const std::vector<Case> cases = {
      {"BCD length above 34", TQvDataType::dtBCD, {35}},
      {"BCD digits out of range", TQvDataType::dtBCD, {3, 4, 0, 0xAA, 0xAA}},
      {"wide string of odd byte length", TQvDataType::dtWideString, {3, 0, 0, 0, 'a', 0, 'b'}},
      {"string longer than the stream", TQvDataType::dtAnsiString, {0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
      {"fixed value cut short", TQvDataType::dtInt64, {1, 2, 3}},
      {"interval kind out of range",
       TQvDataType::dtTimeIntervalDS,
       {0, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = make(c.type, c.value);
    try {
      Read(bytes, [&](IQvStanStorage& st) {
        st.ReadObjectBegin("V", kObj);
        const std::byte* data;
        std::uint32_t len;
        st.ReadValue("x", 3, c.type, data, len);
      });
      ADD_FAILURE() << "no error";
    } catch (const EQvException& e) {
      EXPECT_STREQ(e.what(), "[Quorvane][Stan]-710. Invalid binary storage format");
    }
  }
}

TEST(TQvBinStorage, NestingIsCappedAndAListLoopEndsAtTheStreamsEnd) {
  auto deep = Write([](IQvStanStorage& st) {
    // The writer accepts kMaxObjectDepth+1 nested begins; only the reader enforces the cap,
    // raising 712 with the object's name at the first begin beyond it.
    for (int i = 0; i < kMaxObjectDepth + 1; ++i)
      st.WriteObjectBegin("D", kObj);
  });
  EXPECT_EQ(ErrorOf(deep,
                    [](IQvStanStorage& st) {
                      for (int i = 0; i < kMaxObjectDepth + 1; ++i)
                        st.ReadObjectBegin("D", kObj);
                    }),
            "[Quorvane][Stan]-712. Cannot read [D] object");
  // "L" is never closed, so the loop reaches the end of the body. There the bounds check raises
  // 710, so the loop neither spins forever nor reads past the stream.
  auto open_list = Write([](IQvStanStorage& st) { st.WriteObjectBegin("L", kObj); });
  EXPECT_EQ(ErrorOf(open_list,
                    [](IQvStanStorage& st) {
                      st.ReadObjectBegin("L", kObj);
                      while (!st.IsObjectEnd("L"))
                        st.ReadObjectBegin("Item", kObj);
                    }),
            "[Quorvane][Stan]-710. Invalid binary storage format");
}

TEST(TQvStorageManager, LookupChecksNameAndKind) {
  TQvStorageManager reg;
  // Class names are unique regardless of case, so "TABLE" is refused after "Table".
  EXPECT_TRUE(
      reg.RegisterClass({"Table", TQvStorageClassKind::ckTable, nullptr, nullptr, nullptr}));
  EXPECT_FALSE(
      reg.RegisterClass({"TABLE", TQvStorageClassKind::ckTable, nullptr, nullptr, nullptr}));
  EXPECT_EQ(reg.FindRegistration("table", TQvStorageClassKind::ckTable).name, "Table");
  auto error = [&](std::string_view name, TQvStorageClassKind kind) {
    try {
      reg.FindRegistration(name, kind);
    } catch (const EQvException& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // A lookup must match the kind as well as the name; a table class asked for as a column raises
  // 715.
  EXPECT_EQ(error("Table", TQvStorageClassKind::ckColumn),
            "[Quorvane][Stan]-715. Class [Table] is not registered");
  EXPECT_EQ(error("", TQvStorageClassKind::ckTable),
            "[Quorvane][Stan]-715. Class [] is not registered");
  EXPECT_EQ(error("Nope", TQvStorageClassKind::ckTable),
            "[Quorvane][Stan]-715. Class [Nope] is not registered");
  // The cache never answers for a name registered later.
  EXPECT_TRUE(reg.RegisterClassAlias("DatSTable", "Table"));
  EXPECT_EQ(reg.FindRegistration("DatSTable", TQvStorageClassKind::ckTable).name, "Table");
}

TEST(TQvStorageManager, ExceptionsRoundTripThroughTheRegistry) {
  // Exception classes must be registered before SaveObject can find a class for
  // EQvDBEngineException.
  RegisterExceptionStorage();
  EQvDBEngineException e(5, "boom");
  e.SetFDObjName("Orders");
  e.AppendError(1, 2627, "dup", "PK", TQvCommandExceptionKind::ekUKViolated, 3, 4);
  auto bytes = Write([&](IQvStanStorage& st) {
    GetStorageManager().SaveObject(&e, typeid(e), TQvStorageClassKind::ckException, st);
  });
  Read(bytes, [&](IQvStanStorage& st) {
    std::unique_ptr<EQvException> got;
    // LoadObject creates the exception into `got` and returns the registered class name that was
    // stored in the stream.
    EXPECT_EQ(GetStorageManager().LoadObject(st, TQvStorageClassKind::ckException, &got),
              "DBEngineException");
    auto* db = dynamic_cast<EQvDBEngineException*>(got.get());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->FDCode(), 5);
    EXPECT_EQ(db->Message(), "boom");
    EXPECT_EQ(db->FDObjName(), "Orders");
    ASSERT_EQ(db->ErrorCount(), 1);
    EXPECT_EQ(db->GetErrors(0).ErrorCode(), 2627);
    EXPECT_EQ(db->GetErrors(0).Kind(), TQvCommandExceptionKind::ekUKViolated);
    // RowIndex comes back as 4, the last argument passed to AppendError.
    EXPECT_EQ(db->GetErrors(0).RowIndex(), 4);
  });
}

}  // namespace
}  // namespace qv
