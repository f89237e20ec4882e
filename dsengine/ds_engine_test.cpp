// Drives libdsengine.so through its C interface, loaded with dlopen from an absolute path
// beside this executable, the way the client loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_packet.h"
#include "dsengine/ds_packet_writer.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/float_text.h"

namespace qv::dsengine {
namespace {

// Finds the library beside the running executable through the /proc/self/exe link; readlink writes
// no terminator, so only the n bytes it reports are used, and an unreadable link yields an empty
// path.
std::string LibraryPath() {
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) {
    return {};
  }
  return (std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path() /
          "libdsengine.so")
      .string();
}

DSGetClassObjectFn Entry() {
  // The static local makes dlopen and dlsym run once per process, and the handle stays open for
  // the rest of the run; a failed load records a test failure and leaves a null entry pointer.
  static DSGetClassObjectFn entry = [] {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, and RTLD_NOW resolves every
    // symbol at load time, so an unresolved one fails here.
    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      ADD_FAILURE() << dlerror();
      return DSGetClassObjectFn{};
    }
    return reinterpret_cast<DSGetClassObjectFn>(dlsym(lib, DS_ENTRY_POINT));
  }();
  return entry;
}

// Reads a value at any byte offset through memcpy, so descriptor offsets need no alignment.
template <typename T>
T Get(const void* p, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(p) + offset, sizeof(T));
  return v;
}

template <typename T>
void Set(void* p, std::size_t offset, T v) {
  std::memcpy(static_cast<std::uint8_t*>(p) + offset, &v, sizeof(T));
}

// Counts the releases of a packet handed to AddPacket.
struct ReleaseProbe {
  int calls = 0;
  // The context is the probe itself; the released data pointer is ignored.
  static void Release(void* context, void*) { ++static_cast<ReleaseProbe*>(context)->calls; }
};

// A field descriptor decoded into plain members, in the order Fields reads them.
struct FieldDesc {
  std::string name;
  std::uint32_t type, sub_type, units1, length, offset, field_no, parent, null_offset;
};

// One base object and one cursor over a packet, released at the end of the test.
class Engine {
 public:
  // The packet lives in this object and so outlives the base that adopts its bytes; the cursor is
  // opened only after AddPacket succeeds, so a test of a refused packet reads status() and has no
  // cursor.
  explicit Engine(std::vector<std::uint8_t> packet) : packet_(std::move(packet)) {
    base_ = NewBase();
    // A null release function and context leave the engine nothing to call back when it lets go of
    // these bytes.
    DSBuffer buffer{packet_.data(), packet_.size(), nullptr, nullptr};
    status_ = base_->vtbl->AddPacket(base_, &buffer, -1);
    if (status_ == DS_OK) {
      cursor_ = NewCursor();
      EXPECT_EQ(cursor_->vtbl->OpenOnBase(cursor_, base_), DS_OK);
    }
  }
  // Copying is deleted because the object holds one reference to each interface.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Releases the cursor, which exists only after a successful AddPacket, before the base.
  ~Engine() {
    if (cursor_ != nullptr) {
      cursor_->vtbl->Release(cursor_);
    }
    base_->vtbl->Release(base_);
  }

  static IDSBase* NewBase() {
    IDSClassFactory* factory = nullptr;
    EXPECT_EQ(Entry()(&DS_CLSID_DSBase, &DS_IID_ClassFactory, reinterpret_cast<void**>(&factory)),
              DS_OK);
    IDSBase* base = nullptr;
    EXPECT_EQ(factory->vtbl->CreateInstance(factory, nullptr, &DS_IID_DSBase,
                                            reinterpret_cast<void**>(&base)),
              DS_OK);
    // The factory is released once it has made the base.
    factory->vtbl->Release(factory);
    return base;
  }
  static IDSCursor* NewCursor() {
    IDSClassFactory* factory = nullptr;
    EXPECT_EQ(Entry()(&DS_CLSID_DSCursor, &DS_IID_ClassFactory, reinterpret_cast<void**>(&factory)),
              DS_OK);
    IDSCursor* cursor = nullptr;
    EXPECT_EQ(factory->vtbl->CreateInstance(factory, nullptr, &DS_IID_DSCursor,
                                            reinterpret_cast<void**>(&cursor)),
              DS_OK);
    // Returns a cursor on no data; the tests open it with OpenOnBase or OpenAsCopyOf before
    // reading through it.
    return cursor;
  }

  DSStatus status() const { return status_; }
  IDSBase* base() { return base_; }
  IDSCursor* cur() { return cursor_; }
  const IDSCursorVtbl& c() { return *cursor_->vtbl; }
  const IDSBaseVtbl& b() { return *base_->vtbl; }

  // Each call asks the base for a fresh descriptor, so a change made through AssignProperty, such
  // as the read-only flag, shows up.
  std::vector<std::uint8_t> DataSetDesc() {
    std::vector<std::uint8_t> d(DS_DATASET_DESC_SIZE);
    EXPECT_EQ(b().DescribeDataSet(base_, d.data()), DS_OK);
    return d;
  }
  std::uint32_t RecordSize() {
    return Get<std::uint32_t>(DataSetDesc().data(), DS_DSD_RECORD_SIZE);
  }
  // Reads the field count from the dataset descriptor and then asks for exactly that many field
  // descriptors; room for one fewer is refused with DS_BUFFER_TOO_SMALL.
  std::vector<FieldDesc> Fields() {
    const auto n = Get<std::uint32_t>(DataSetDesc().data(), DS_DSD_FIELD_COUNT);
    std::vector<std::uint8_t> raw(n * DS_FIELD_DESC_SIZE);
    EXPECT_EQ(b().DescribeFields(base_, n, raw.data()), DS_OK);
    std::vector<FieldDesc> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* d = raw.data() + i * DS_FIELD_DESC_SIZE;
      // The name is read as a zero-terminated string at the start of each descriptor.
      out.push_back({std::string(reinterpret_cast<const char*>(d)),
                     Get<std::uint32_t>(d, DS_FD_TYPE), Get<std::uint32_t>(d, DS_FD_SUB_TYPE),
                     Get<std::uint32_t>(d, DS_FD_UNITS1), Get<std::uint32_t>(d, DS_FD_LENGTH),
                     Get<std::uint32_t>(d, DS_FD_OFFSET), Get<std::uint32_t>(d, DS_FD_FIELD_NO),
                     Get<std::uint32_t>(d, DS_FD_PARENT),
                     Get<std::uint32_t>(d, DS_FD_NULL_OFFSET)});
    }
    return out;
  }
  std::uint32_t Count() {
    std::uint32_t n = 0;
    EXPECT_EQ(c().CountRecords(cursor_, &n), DS_OK);
    return n;
  }
  // Maps a blank value to INT32_MIN so that a vector of results can show blanks; blank starts
  // nonzero, so a flag the engine never wrote also reads as blank.
  std::int32_t Int(std::uint32_t field_no) {
    std::int32_t v = 0;
    std::int32_t blank = -1;
    EXPECT_EQ(c().ReadField(cursor_, nullptr, field_no, &v, &blank), DS_OK);
    return blank ? INT32_MIN : v;
  }
  // The current record's values of an int field, walking the whole order.
  std::vector<std::int32_t> Walk(std::uint32_t field_no) {
    std::vector<std::int32_t> out;
    // Starts before the first record so that the first Step(1) lands on the first visible row; the
    // loop ends at the first status other than DS_OK, which is DS_EOF after the last row.
    EXPECT_EQ(c().GoBeforeFirst(cursor_), DS_OK);
    while (c().Step(cursor_, 1) == DS_OK) {
      out.push_back(Int(field_no));
    }
    return out;
  }
  std::string Describe(DSStatus status, std::uint32_t capacity = 256) {
    // The buffer is filled with 'x' rather than zeros, so only a terminator the engine writes ends
    // the returned string.
    std::vector<char> text(capacity, 'x');
    EXPECT_EQ(b().DescribeStatus(base_, status, text.data(), capacity), DS_OK);
    return text.data();
  }

 private:
  std::vector<std::uint8_t> packet_;
  IDSBase* base_ = nullptr;
  IDSCursor* cursor_ = nullptr;
  DSStatus status_ = DS_OK;
};

// Five customers; Company repeats so that equal keys show which row a search finds.
std::vector<std::uint8_t> Customers() {
  // Code page 1252 is the value StatusTextsFitTheCallersBuffer reads back through
  // DS_PROP_PACKET_CODEPAGE.
  PacketWriter w(1252);
  w.AddField("CustNo", DS_TYPE_INT32);
  // Company holds up to 20 bytes in a 21-byte image slot; Contact holds up to 10 UTF-16 units in a
  // 22-byte slot, a 2-byte count followed by 20 bytes.
  w.AddField("Company", DS_TYPE_STRING, 0, 20);
  w.AddField("Contact", DS_TYPE_WIDESTRING, 0, 10);
  w.AddField("Balance", DS_TYPE_FLOAT);
  // ByCompany keys on field 2 with the default flags: ascending and case-sensitive.
  w.AddIndex("ByCompany", {{2}});
  struct Row {
    int no;
    const char* company;
    const char16_t* contact;
    double balance;
  };
  // "Larkmoor" appears twice in the same case (rows 1 and 3) and once in lower case (row 5), so
  // tests can tell case-sensitive from case-insensitive order and see which of the equal keys a
  // seek finds; row 4 has a blank Contact.
  const Row rows[] = {{1, "Larkmoor", u"Ann", 10},
                      {2, "alder", u"Bo", -5},
                      {3, "Larkmoor", u"Cy", 7},
                      {4, "Cobalt", nullptr, 0},
                      {5, "larkmoor", u"\u00c9ve", 2.5}};
  for (const Row& r : rows) {
    w.AppendInt(r.no);
    w.AppendText(r.company);
    if (r.contact) {
      w.AppendWide(r.contact);
    } else {
      w.AppendNull();
    }
    w.AppendFloat(r.balance);
    w.EndRow();
  }
  return w.Finish();
}

// Puts the name at offset 0, where the zeroed buffer terminates it, then the field count and, for
// each key field, its number and optional -1 flags; an omitted or shorter flag vector leaves a
// flag at 0.
std::vector<std::uint8_t> IndexDesc(const char* name, std::vector<std::uint32_t> fields,
                                    std::vector<bool> descending = {},
                                    std::vector<bool> case_insensitive = {}) {
  std::vector<std::uint8_t> d(DS_INDEX_DESC_SIZE, 0);
  std::memcpy(d.data(), name, std::strlen(name));
  Set<std::uint32_t>(d.data(), DS_ID_FIELD_COUNT, static_cast<std::uint32_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Set<std::uint32_t>(d.data(), DS_ID_FIELDS + 4 * i, fields[i]);
    if (i < descending.size() && descending[i]) {
      Set<std::int32_t>(d.data(), DS_ID_DESCENDING + 4 * i, -1);
    }
    if (i < case_insensitive.size() && case_insensitive[i]) {
      Set<std::int32_t>(d.data(), DS_ID_CASE_INSENSITIVE + 4 * i, -1);
    }
  }
  return d;
}

// A key record image holding `company` in field 2.
std::vector<std::uint8_t> CompanyKey(Engine& e, const char* company) {
  // ClearRecord blanks every field of the key image, so it holds no stale bytes beside the Company
  // value written below.
  std::vector<std::uint8_t> key(e.RecordSize());
  EXPECT_EQ(e.c().ClearRecord(e.cur(), key.data()), DS_OK);
  // A 21-byte buffer filled by strncpy with at most 20 bytes keeps a terminator even for a 20-byte
  // name, the form a Company image slot takes.
  char value[21] = {};
  std::strncpy(value, company, 20);
  EXPECT_EQ(e.c().WriteField(e.cur(), key.data(), 2, value), DS_OK);
  return key;
}

TEST(DsEngineEntry, ExportsOnlyTheEntryPointAndAnswersItsStatuses) {
  // Loading through Entry means the RTLD_NOLOAD call below finds the library already mapped;
  // dlclose then drops only the reference that call added.
  ASSERT_NE(Entry(), nullptr);
  void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  // Neither the C++-mangled form of the entry function nor a symbol of the linked case-folding
  // library may be visible: only DS_ENTRY_POINT is exported.
  EXPECT_EQ(dlsym(lib, "_ZN2qv8dsengine16DsGetClassObjectEPK6DSGuidS3_PPv"), nullptr);
  EXPECT_EQ(dlsym(lib, "u_foldCase"), nullptr);
  dlclose(lib);

  // out starts non-null, so the check below shows that the entry point clears it for an unknown
  // class.
  void* out = reinterpret_cast<void*>(1);
  const DSGuid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(Entry()(&other, &DS_IID_ClassFactory, &out), DS_E_CLASS_NOT_AVAILABLE);
  EXPECT_EQ(out, nullptr);
  // A null class id or a null result pointer is refused with the entry point's own
  // invalid-argument status.
  EXPECT_EQ(Entry()(nullptr, &DS_IID_ClassFactory, &out), DS_E_INVALID_ARGUMENT_ENTRY);
  EXPECT_EQ(Entry()(&DS_CLSID_DSBase, &DS_IID_ClassFactory, nullptr), DS_E_INVALID_ARGUMENT_ENTRY);
  // The entry point hands out only the class factory; asking it for the base interface fails.
  EXPECT_EQ(Entry()(&DS_CLSID_DSBase, &DS_IID_DSBase, &out), DS_E_NO_INTERFACE);

  IDSClassFactory* factory = nullptr;
  ASSERT_EQ(Entry()(&DS_CLSID_DSBase, &DS_IID_ClassFactory, reinterpret_cast<void**>(&factory)),
            DS_OK);
  // A base factory makes only base objects, so the cursor interface is refused.
  EXPECT_EQ(factory->vtbl->CreateInstance(factory, nullptr, &DS_IID_DSCursor, &out),
            DS_E_NO_INTERFACE);
  IDSBase* base = nullptr;
  ASSERT_EQ(factory->vtbl->CreateInstance(factory, nullptr, &DS_IID_DSBase,
                                          reinterpret_cast<void**>(&base)),
            DS_OK);
  // Unnamed slots answer "not supported"; calls before a packet answer "no data".
  EXPECT_EQ(base->vtbl->Reserved3(base), DS_NOT_SUPPORTED);
  std::vector<std::uint8_t> desc(DS_DATASET_DESC_SIZE);
  EXPECT_EQ(base->vtbl->DescribeDataSet(base, desc.data()), DS_NO_DATA);
  void* again = nullptr;
  // QueryInterface for the unknown interface returns the same pointer and adds a reference, so the
  // two releases take the count from 2 to 1 and then to 0.
  EXPECT_EQ(base->vtbl->QueryInterface(base, &DS_IID_Unknown, &again), DS_OK);
  EXPECT_EQ(again, base);
  EXPECT_EQ(base->vtbl->Release(base), 1u);
  EXPECT_EQ(base->vtbl->Release(base), 0u);
}

TEST(DsEngineBase, DescribesTheDataSetAndItsFields) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  const auto d = e.DataSetDesc();
  EXPECT_EQ(Get<std::uint32_t>(d.data(), DS_DSD_FIELD_COUNT), 4u);
  EXPECT_EQ(Get<std::uint32_t>(d.data(), DS_DSD_BOOKMARK_SIZE), 4u);
  EXPECT_EQ(Get<std::uint32_t>(d.data(), DS_DSD_READ_ONLY), 0u);
  EXPECT_EQ(Get<std::uint32_t>(d.data(), DS_DSD_INDEX_COUNT), 1u);
  // Values in field order (4 + 21 + 22 + 8 bytes), then one blank flag per field.
  EXPECT_EQ(Get<std::uint32_t>(d.data(), DS_DSD_RECORD_SIZE), 4u + 21 + 22 + 8 + 4);
  // Company's length is its image slot, units1 plus a terminator (20 + 1 = 21), and Contact's is 2
  // + 10 × 2 = 22.
  const auto fields = e.Fields();
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1].name, "Company");
  EXPECT_EQ(fields[1].type, 1u);
  EXPECT_EQ(fields[1].units1, 20u);
  EXPECT_EQ(fields[1].length, 21u);
  EXPECT_EQ(fields[2].length, 22u);
  // Contact follows CustNo (4 bytes) and Company (21 bytes): 4 + 21 = 25.
  EXPECT_EQ(fields[2].offset, 25u);
  EXPECT_EQ(fields[3].field_no, 4u);
  // The four values take 4 + 21 + 22 + 8 = 55 bytes, so the blank flags sit at bytes 55 to 58, and
  // field 4's is 55 + 3 = 58.
  EXPECT_EQ(fields[3].null_offset, 58u);

  std::vector<std::uint8_t> small(3 * DS_FIELD_DESC_SIZE);
  // Room for three of the four descriptors is refused.
  EXPECT_EQ(e.b().DescribeFields(e.base(), 3, small.data()), DS_BUFFER_TOO_SMALL);
  std::vector<std::uint8_t> idx(DS_INDEX_DESC_SIZE);
  ASSERT_EQ(e.b().DescribeIndexes(e.base(), 1, idx.data()), DS_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(idx.data()), "ByCompany");
  EXPECT_EQ(Get<std::uint32_t>(idx.data(), DS_ID_FIELD_COUNT), 1u);
  EXPECT_EQ(Get<std::uint32_t>(idx.data(), DS_ID_FIELDS), 2u);
  // The key size of a one-field index on Company equals that field's 21-byte image slot.
  EXPECT_EQ(Get<std::uint32_t>(idx.data(), DS_ID_KEY_SIZE), 21u);
}

TEST(DsEngineBase, LongAndNonAsciiNamesAreCutWholeAndComeBackAsFieldName) {
  PacketWriter w;
  // Thirty ASCII bytes come first, then a two-byte UTF-8 character at bytes 30 and 31.
  const std::string long_name = "Ein_sehr_langer_Feldname_mit__\xc3\xa4_und_mehr";
  w.AddField(long_name, DS_TYPE_INT32);
  w.AddField("Kurz", DS_TYPE_INT32);
  // ORIGIN is a 3-byte string parameter of field 2.
  w.AddParam(2, "ORIGIN", DS_PARAM_STRING, std::vector<std::uint8_t>{'T', '.', 'K'});
  Engine e(w.Finish());
  ASSERT_EQ(e.status(), DS_OK);
  const auto fields = e.Fields();
  // 31 bytes would split the second byte of a character: the name stops before it.
  EXPECT_EQ(fields[0].name, long_name.substr(0, 30));
  std::uint32_t type_word = 0;
  std::uint32_t length = 0;
  const void* value = nullptr;
  // The uncut name comes back as a FIELDNAME parameter of field 1; the type word carries the
  // parameter type in the six bits from bit 16 up, as the 0x3F mask reads it.
  ASSERT_EQ(e.b().FindOptionalParam(e.base(), "FIELDNAME", 1, &type_word, &length, &value), DS_OK);
  EXPECT_EQ((type_word >> 16) & 0x3F, unsigned{DS_PARAM_STRING});
  EXPECT_EQ(std::string(static_cast<const char*>(value), length), long_name);
  // Field 2's name fits, so it has no FIELDNAME parameter.
  EXPECT_EQ(e.b().FindOptionalParam(e.base(), "FIELDNAME", 2, &type_word, &length, &value),
            DS_NOT_FOUND);
  // Parameter names match regardless of case: "origin" finds ORIGIN.
  ASSERT_EQ(e.b().FindOptionalParam(e.base(), "origin", 2, &type_word, &length, &value), DS_OK);
  EXPECT_EQ(length, 3u);
  const std::uint8_t flag[2] = {1, 0};
  // The type word is built the same way, with DS_PARAM_BOOL shifted up 16 bits, and the 2-byte
  // value keeps its given length.
  EXPECT_EQ(e.b().AddOptionalParam(e.base(), "DISABLE_EDITS", 0, DS_PARAM_BOOL << 16, 2, flag),
            DS_OK);
  ASSERT_EQ(e.b().FindOptionalParam(e.base(), "DISABLE_EDITS", 0, &type_word, &length, &value),
            DS_OK);
  EXPECT_EQ(length, 2u);
}

TEST(DsEngineCursor, StepsCountsAndReportsTheCracks) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  EXPECT_EQ(e.Count(), 5u);
  std::vector<std::uint8_t> record(e.RecordSize());
  // A fresh cursor sits before the first record, so there is no current record and the crack
  // status is returned instead.
  EXPECT_EQ(e.c().ReadCurrentRecord(e.cur(), record.data()), DS_BOF);
  EXPECT_EQ(e.c().Step(e.cur(), -1), DS_BOF);
  // Step(-1) and Step(0) both leave the cursor before the first record.
  EXPECT_EQ(e.c().Step(e.cur(), 0), DS_BOF);
  // Two steps from before the first record land on the second row in stored order, CustNo 2, whose
  // sequence number counts from 1 and is therefore 2.
  EXPECT_EQ(e.c().Step(e.cur(), 2), DS_OK);
  EXPECT_EQ(e.Int(1), 2);
  std::uint32_t seq = 0;
  EXPECT_EQ(e.c().ReadSequenceNumber(e.cur(), &seq), DS_OK);
  EXPECT_EQ(seq, 2u);
  std::uint8_t bookmark[DS_BOOKMARK_SIZE];
  ASSERT_EQ(e.c().ReadBookmark(e.cur(), bookmark), DS_OK);
  // From row 2, four steps would reach row 6 of 5, so the cursor ends after the last record.
  EXPECT_EQ(e.c().Step(e.cur(), 4), DS_EOF);
  EXPECT_EQ(e.c().ReadCurrentRecord(e.cur(), record.data()), DS_EOF);
  std::uint32_t attribute = 7;
  // After the last record there is no record whose attribute could be read.
  EXPECT_EQ(e.c().ReadRecordAttribute(e.cur(), &attribute), DS_NO_CURRENT_RECORD);
  // One step back from after the last record lands on the last one, CustNo 5.
  EXPECT_EQ(e.c().Step(e.cur(), -1), DS_OK);
  EXPECT_EQ(e.Int(1), 5);
  EXPECT_EQ(e.c().GoToBookmark(e.cur(), bookmark), DS_OK);
  EXPECT_EQ(e.Int(1), 2);
  EXPECT_EQ(e.c().GoAfterLast(e.cur()), DS_OK);
  EXPECT_EQ(e.c().Step(e.cur(), 1), DS_EOF);
  EXPECT_EQ(e.c().GoToSequenceNumber(e.cur(), 4), DS_OK);
  EXPECT_EQ(e.Int(1), 4);
  // Sequence number 6 lies past the five rows.
  EXPECT_EQ(e.c().GoToSequenceNumber(e.cur(), 6), DS_EOF);
  const std::uint32_t missing = 99;
  // A bookmark is a 4-byte value (DS_DSD_BOOKMARK_SIZE in DescribesTheDataSetAndItsFields); 99
  // names no row.
  EXPECT_EQ(e.c().GoToBookmark(e.cur(), &missing), DS_NOT_FOUND);
  EXPECT_EQ(e.c().Reserved7(e.cur()), DS_NOT_SUPPORTED);
}

TEST(DsEngineCursor, ReadsRecordImagesAndFieldsInTheirNativeForms) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  const auto fields = e.Fields();
  ASSERT_EQ(e.c().Step(e.cur(), 4), DS_OK);  // CustNo 4: Contact blank
  // The record is prefilled with 0xEE so that the checks see bytes the engine wrote, not zeros
  // left by the allocation.
  std::vector<std::uint8_t> record(e.RecordSize(), 0xEE);
  ASSERT_EQ(e.c().ReadCurrentRecord(e.cur(), record.data()), DS_OK);
  EXPECT_EQ(Get<std::int32_t>(record.data(), fields[0].offset), 4);
  // Company's slot holds its text zero-terminated, so "Cobalt" reads back as a C string.
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + fields[1].offset), "Cobalt");
  EXPECT_EQ(record[fields[2].null_offset], 1);
  EXPECT_EQ(record[fields[1].null_offset], 0);
  std::int32_t blank = -1;
  // Given an image pointer, ReadField takes the blank flag from that image; a null value pointer
  // asks for the flag alone.
  EXPECT_EQ(e.c().ReadField(e.cur(), record.data(), 3, nullptr, &blank), DS_OK);
  EXPECT_EQ(blank, 1);

  ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);  // CustNo 5: "Éve"
  std::vector<std::uint8_t> wide(fields[2].length, 0xEE);
  // A null image pointer reads the current row.
  ASSERT_EQ(e.c().ReadField(e.cur(), nullptr, 3, wide.data(), &blank), DS_OK);
  EXPECT_EQ(blank, 0);
  EXPECT_EQ(Get<std::uint16_t>(wide.data(), 0), 6u);  // byte count, then UTF-16LE
  // 0x00C9 is É, the first of three characters, which is why the byte count is 6.
  EXPECT_EQ(Get<std::uint16_t>(wide.data(), 2), 0x00C9u);
  double balance = 0;
  ASSERT_EQ(e.c().ReadField(e.cur(), nullptr, 4, &balance, &blank), DS_OK);
  EXPECT_EQ(balance, 2.5);
  // Field numbers run from 1 to the field count, which is 4 here, so both 5 and 0 are invalid.
  EXPECT_EQ(e.c().ReadField(e.cur(), nullptr, 5, &balance, &blank), DS_INVALID_FIELD);
  EXPECT_EQ(e.c().ReadField(e.cur(), nullptr, 0, &balance, &blank), DS_INVALID_FIELD);
}

// Builds expected images byte by byte, written in little-endian order by hand.
std::vector<std::uint8_t> Le(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> out;
  for (int b : bytes) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

template <typename T>
std::vector<std::uint8_t> Image(T value) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Every stored type: a row with a value and a blank row, read back in record-image form, and
// sorted on (blank first).
TEST(DsEngineCursor, ReadsEveryFieldType) {
  // The expected BCD and extended images come from the runtime's own converters.
  std::vector<std::uint8_t> bcd(kBcdBytes);
  BcdToBytes(StrToBcd("-123.45"), std::span<std::uint8_t, kBcdBytes>(bcd.data(), kBcdBytes));
  std::vector<std::uint8_t> extended(kExtendedBytes);
  ExtendedToBytes(2.5L, std::span<std::uint8_t, kExtendedBytes>(extended.data(), kExtendedBytes));
  const std::vector<std::uint8_t> stamp =
      Le({0xE8, 0x07, 2, 0, 29, 0, 23, 0, 59, 0, 58, 0, 0xE7, 0x03, 0, 0});
  // The offset form is the plain timestamp followed by four more bytes.
  std::vector<std::uint8_t> stamp_offset = stamp;
  stamp_offset.insert(stamp_offset.end(), {0xFE, 0xFF, 30, 0});
  struct Case {
    const char* what;
    std::uint32_t type, sub_type, units1, units2;
    std::function<void(PacketWriter&)> append;
    std::vector<std::uint8_t> image;
  };
  // Each case gives the field's type, sub-type and two unit values, how to append its value, and
  // the exact record-image bytes ReadField must return.
  const Case cases[] = {
      {"int8", DS_TYPE_INT8, 0, 0, 0, [](auto& w) { w.AppendInt(-5); }, Image<std::int8_t>(-5)},
      {"uint8", DS_TYPE_UINT8, 0, 0, 0, [](auto& w) { w.AppendInt(200); },
       Image<std::uint8_t>(200)},
      {"int16", DS_TYPE_INT16, 0, 0, 0, [](auto& w) { w.AppendInt(-2); }, Image<std::int16_t>(-2)},
      {"uint16", DS_TYPE_UINT16, 0, 0, 0, [](auto& w) { w.AppendInt(65535); },
       Image<std::uint16_t>(65535)},
      {"int32", DS_TYPE_INT32, DS_SUB_AUTOINC, 0, 0, [](auto& w) { w.AppendInt(-70000); },
       Image<std::int32_t>(-70000)},
      {"uint32", DS_TYPE_UINT32, 0, 0, 0, [](auto& w) { w.AppendInt(4000000000); },
       Image<std::uint32_t>(4000000000u)},
      {"int64", DS_TYPE_INT64, 0, 0, 0, [](auto& w) { w.AppendInt(-(1ll << 40)); },
       Image<std::int64_t>(-(1ll << 40))},
      {"uint64", DS_TYPE_UINT64, 0, 0, 0, [](auto& w) { w.AppendUInt64(~0ull); },
       Image<std::uint64_t>(~0ull)},
      {"boolean", DS_TYPE_BOOLEAN, 0, 0, 0, [](auto& w) { w.AppendInt(5); }, Le({1, 0})},
      {"date", DS_TYPE_DATE, 0, 0, 0, [](auto& w) { w.AppendInt(738000); },
       Image<std::int32_t>(738000)},
      {"time", DS_TYPE_TIME, 0, 0, 0, [](auto& w) { w.AppendInt(3600000); },
       Image<std::int32_t>(3600000)},
      {"datetime", DS_TYPE_DATETIME, 0, 0, 0, [](auto& w) { w.AppendFloat(6.3e13); },
       Image<double>(6.3e13)},
      {"float", DS_TYPE_FLOAT, DS_SUB_MONEY, 0, 0, [](auto& w) { w.AppendFloat(-0.25); },
       Image<double>(-0.25)},
      {"single", DS_TYPE_SINGLE, 0, 0, 0, [](auto& w) { w.AppendFloat(1.5); }, Image<float>(1.5f)},
      {"extended", DS_TYPE_EXTENDED, 0, 0, 0, [](auto& w) { w.AppendFloat(2.5); }, extended},
      {"bcd", DS_TYPE_BCD, 0, 10, 2, [&](auto& w) { w.AppendRaw(bcd); }, bcd},
      {"fmtbcd", DS_TYPE_FMTBCD, 0, 10, 2, [&](auto& w) { w.AppendRaw(bcd); }, bcd},
      {"timestamp", DS_TYPE_TIMESTAMP, 0, 0, 0, [&](auto& w) { w.AppendRaw(stamp); }, stamp},
      {"timestamp offset", DS_TYPE_TIMESTAMP_OFFSET, 0, 0, 0,
       [&](auto& w) { w.AppendRaw(stamp_offset); }, stamp_offset},
      {"bytes", DS_TYPE_BYTES, 0, 4, 0,
       [](auto& w) {
         // Two bytes go into a fixed 4-byte field, and the image pads the rest with zeros: 1, 2,
         // 0, 0.
         w.AppendBytes(Le({1, 2}));
       },
       Le({1, 2, 0, 0})},
      {"var bytes", DS_TYPE_VARBYTES, 0, 4, 0,
       [](auto& w) {
         // Variable bytes take a 2-byte length first (3 here) and then the data padded to units1,
         // so the image is 2 + 4 = 6 bytes.
         w.AppendBytes(Le({1, 2, 3}));
       },
       Le({3, 0, 1, 2, 3, 0})},
      {"string", DS_TYPE_STRING, 0, 5, 0, [](auto& w) { w.AppendText("ab"); },
       Le({'a', 'b', 0, 0, 0, 0})},
      {"guid string", DS_TYPE_STRING, DS_SUB_GUID, 3, 0, [](auto& w) { w.AppendText("{x}"); },
       Le({'{', 'x', '}', 0})},
      {"wide string", DS_TYPE_WIDESTRING, 0, 3, 0, [](auto& w) { w.AppendWide(u"h\u00e9"); },
       Le({4, 0, 'h', 0, 0xE9, 0, 0, 0})},
      {"wide string in bytes", DS_TYPE_WIDESTRING_BYTES, 0, 4, 0,
       [](auto& w) { w.AppendWide(u"x"); }, Le({2, 0, 'x', 0, 0, 0})},
  };
  // Each case builds its own one-field packet with a value row followed by a blank row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketWriter w;
    w.AddField("V", c.type, c.sub_type, c.units1, c.units2);
    c.append(w);
    w.EndRow();
    w.AppendNull();
    w.EndRow();
    Engine e(w.Finish());
    ASSERT_EQ(e.status(), DS_OK);
    const auto fields = e.Fields();
    // The described length must equal the image size; for example, a string of 5 takes 6 bytes and
    // a wide string of 3 takes 2 + 3 × 2 = 8.
    ASSERT_EQ(fields[0].length, c.image.size());
    std::vector<std::uint8_t> value(c.image.size(), 0xEE);
    std::int32_t blank = -1;
    ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);
    ASSERT_EQ(e.c().ReadField(e.cur(), nullptr, 1, value.data(), &blank), DS_OK);
    EXPECT_EQ(blank, 0);
    // For the wide string in bytes, units1 counts bytes, so 4 bytes of text and the 2-byte count
    // make 6, and "x" has a count of 2.
    EXPECT_EQ(value, c.image);
    ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);
    ASSERT_EQ(e.c().ReadField(e.cur(), nullptr, 1, value.data(), &blank), DS_OK);
    // The second row was appended blank.
    EXPECT_EQ(blank, 1);
    const std::uint32_t field = 1;
    // Null descending and case flags give an ascending, case-sensitive order; the blank row now
    // comes first, so the first step reads it.
    ASSERT_EQ(e.c().SortByFields(e.cur(), 1, &field, nullptr, nullptr), DS_OK);
    ASSERT_EQ(e.c().GoBeforeFirst(e.cur()), DS_OK);
    ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);
    ASSERT_EQ(e.c().ReadField(e.cur(), nullptr, 1, value.data(), &blank), DS_OK);
    EXPECT_EQ(blank, 1);
  }
}

TEST(DsEngineCursor, ReadsBlobsAndObjectFields) {
  PacketWriter w;
  // Notes is a memo blob, and Address is an object field whose two children, City and Zip, its
  // descriptor reports.
  w.AddField("Notes", DS_TYPE_BLOB, DS_SUB_MEMO);
  w.AddField("Address", DS_TYPE_ADT, 0, 0, 0, 0, 2);
  w.AddField("City", DS_TYPE_STRING, 0, 8);
  w.AddField("Zip", DS_TYPE_INT32);
  // Row 1 has a note with City and Zip blank; row 2 has no note, City "Oslo" and a blank Zip.
  w.AppendText("a long note");
  w.AppendNull();
  w.AppendNull();
  w.EndRow();
  w.AppendNull();
  w.AppendText("Oslo");
  w.AppendNull();
  w.EndRow();
  Engine e(w.Finish());
  ASSERT_EQ(e.status(), DS_OK);
  const auto fields = e.Fields();
  EXPECT_EQ(fields[1].units1, 2u);  // an object field reports its child count
  EXPECT_EQ(fields[2].parent, 2u);
  ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);
  std::uint64_t length = 0;
  ASSERT_EQ(e.c().ReadBlobLength(e.cur(), nullptr, 1, &length), DS_OK);
  EXPECT_EQ(length, 11u);
  char part[5] = {};
  std::uint64_t copied = 0;
  // Offset 2 and length 4 of "a long note" give "long".
  ASSERT_EQ(e.c().ReadBlob(e.cur(), nullptr, 1, 2, 4, part, &copied), DS_OK);
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(std::string(part, 4), "long");
  // From offset 9 only 11 - 9 = 2 bytes remain, so copied is 2 although 100 were asked for.
  ASSERT_EQ(e.c().ReadBlob(e.cur(), nullptr, 1, 9, 100, part, &copied), DS_OK);
  EXPECT_EQ(copied, 2u);
  std::int32_t blank = -1;
  // An object field has no value of its own, so ReadField reports only its blank flag, set here
  // because City and Zip are both blank.
  ASSERT_EQ(e.c().ReadField(e.cur(), nullptr, 2, nullptr, &blank), DS_OK);
  EXPECT_EQ(blank, 1);  // every child blank
  // City is a string, not a blob, so blob calls refuse it.
  EXPECT_EQ(e.c().ReadBlobLength(e.cur(), nullptr, 3, &length), DS_INVALID_FIELD);
  ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);
  std::vector<std::uint8_t> record(e.RecordSize());
  ASSERT_EQ(e.c().ReadCurrentRecord(e.cur(), record.data()), DS_OK);
  // The same blank rule holds in an image: "Oslo" makes the object non-blank whether it is read
  // from the image or from the row.
  ASSERT_EQ(e.c().ReadField(e.cur(), record.data(), 2, nullptr, &blank), DS_OK);
  EXPECT_EQ(blank, 0);
  ASSERT_EQ(e.c().ReadField(e.cur(), nullptr, 2, nullptr, &blank), DS_OK);
  EXPECT_EQ(blank, 0);
  ASSERT_EQ(e.c().ReadBlobLength(e.cur(), nullptr, 1, &length), DS_OK);
  // A blank blob reads as length 0.
  EXPECT_EQ(length, 0u);
  const std::uint32_t blob = 1;
  // Blobs have no comparison, so an order on one is refused.
  EXPECT_EQ(e.c().SortByFields(e.cur(), 1, &blob, nullptr, nullptr), DS_INVALID_INDEX);
}

TEST(DsEngineCursor, WriteFieldChecksWideValuesAndCutsText) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  std::vector<std::uint8_t> record(e.RecordSize());
  // ClearRecord sets every blank flag, as the ReadField below reports.
  ASSERT_EQ(e.c().ClearRecord(e.cur(), record.data()), DS_OK);
  std::int32_t blank = 0;
  EXPECT_EQ(e.c().ReadField(e.cur(), record.data(), 1, nullptr, &blank), DS_OK);
  EXPECT_EQ(blank, 1);
  // Room for the 2-byte count plus up to 22 bytes of UTF-16.
  std::uint8_t wide[24] = {};
  Set<std::uint16_t>(wide, 0, 3);  // odd byte count
  // Wide values are checked rather than cut: an odd count cannot hold whole UTF-16 units.
  EXPECT_EQ(e.c().WriteField(e.cur(), record.data(), 3, wide), DS_INVALID_VALUE);
  Set<std::uint16_t>(wide, 0, 22);  // 11 characters into a field of 10
  EXPECT_EQ(e.c().WriteField(e.cur(), record.data(), 3, wide), DS_INVALID_VALUE);
  Set<std::uint16_t>(wide, 0, 20);
  EXPECT_EQ(e.c().WriteField(e.cur(), record.data(), 3, wide), DS_OK);
  const char text[] = "abcdefghijklmnopqrstuvwxyz";  // longer than the field's 20 bytes
  // 8-bit text is cut to the field's 20 bytes instead of being refused, as the read-back shows.
  EXPECT_EQ(e.c().WriteField(e.cur(), record.data(), 2, text), DS_OK);
  char back[21];
  EXPECT_EQ(e.c().ReadField(e.cur(), record.data(), 2, back, &blank), DS_OK);
  EXPECT_EQ(blank, 0);
  EXPECT_EQ(std::string(back), std::string(text, 20));
  // Without an image there is nothing to write into, so writing to the cursor's row is not
  // supported.
  EXPECT_EQ(e.c().WriteField(e.cur(), nullptr, 2, text), DS_NOT_SUPPORTED);
}

TEST(DsEngineIndex, SelectsDefinesAndSeeksTheFirstEqualKey) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  // The index is not defined yet.
  EXPECT_EQ(e.c().SelectIndexOrder(e.cur(), "Idx_Company"), DS_NO_SUCH_INDEX);
  const auto desc = IndexDesc("Idx_Company", {2});
  ASSERT_EQ(e.b().DefineIndex(e.base(), desc.data()), DS_OK);
  // Defining the same name twice is refused.
  EXPECT_EQ(e.b().DefineIndex(e.base(), desc.data()), DS_DUPLICATE_INDEX);
  // Index names match regardless of case, while DescribeCurrentIndex returns the name as it was
  // defined.
  ASSERT_EQ(e.c().SelectIndexOrder(e.cur(), "idx_company"), DS_OK);
  // Ordinal: upper case before lower case; equal keys keep stored order.
  EXPECT_EQ(e.Walk(1), (std::vector<std::int32_t>{4, 1, 3, 2, 5}));
  std::vector<std::uint8_t> current(DS_INDEX_DESC_SIZE);
  ASSERT_EQ(e.c().DescribeCurrentIndex(e.cur(), current.data()), DS_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(current.data()), "Idx_Company");
  EXPECT_EQ(Get<std::uint32_t>(current.data(), DS_ID_KEY_SIZE), 21u);

  const auto key = CompanyKey(e, "Larkmoor");
  std::vector<std::uint8_t> record(e.RecordSize());
  // A field count of 1 with partial length 0 seeks on all of Company; two rows hold "Larkmoor",
  // and the first in index order, CustNo 1, is found and copied into record.
  ASSERT_EQ(e.c().SeekKey(e.cur(), 1, 0, key.data(), record.data()), DS_OK);
  EXPECT_EQ(Get<std::int32_t>(record.data(), 0), 1);
  EXPECT_EQ(e.Int(1), 1);
  const auto partial = CompanyKey(e, "Lark");
  // A partial length of 4 compares only the first 4 bytes, "Lark", and again finds CustNo 1.
  ASSERT_EQ(e.c().SeekKey(e.cur(), 1, 4, partial.data(), nullptr), DS_OK);
  EXPECT_EQ(e.Int(1), 1);
  ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);
  const auto none = CompanyKey(e, "Nobody");
  // A failed seek leaves the cursor where it was, on CustNo 3.
  EXPECT_EQ(e.c().SeekKey(e.cur(), 1, 0, none.data(), nullptr), DS_NOT_FOUND);
  EXPECT_EQ(e.Int(1), 3);  // position unchanged
  // In this order "Nobody" falls between "Larkmoor" and "alder", because upper case sorts before
  // lower case.
  ASSERT_EQ(e.c().SeekNearest(e.cur(), 2, 1, 0, none.data(), nullptr), DS_OK);
  EXPECT_EQ(e.Int(1), 2);  // "alder" is the first at or after "Nobody"
  // With mode 1 and "Larkmoor", the cursor passes both equal rows and lands on alder, CustNo 2.
  ASSERT_EQ(e.c().SeekNearest(e.cur(), 1, 1, 0, key.data(), nullptr), DS_OK);
  EXPECT_EQ(e.Int(1), 2);
  const auto last = CompanyKey(e, "zzz");
  // Nothing sorts at or after "zzz", and the cursor lands on the last row in the order, larkmoor,
  // CustNo 5.
  ASSERT_EQ(e.c().SeekNearest(e.cur(), 2, 1, 0, last.data(), nullptr), DS_OK);
  EXPECT_EQ(e.Int(1), 5);

  // An empty name returns to stored order and leaves no active index for seeks.
  ASSERT_EQ(e.c().SelectIndexOrder(e.cur(), ""), DS_OK);
  EXPECT_EQ(e.c().SeekKey(e.cur(), 1, 0, key.data(), nullptr), DS_NO_ACTIVE_INDEX);
  EXPECT_EQ(e.Walk(1), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

TEST(DsEngineIndex, OrdersCaseInsensitiveDescendingAndBlankValues) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  const std::uint32_t company[] = {2, 1};
  const std::int32_t ci[] = {-1, 0};
  const std::int32_t desc[] = {0, -1};
  // Company is compared case-insensitively and ascending, and CustNo descending, so the three
  // Larkmoors tie on the first key and are ordered by CustNo.
  ASSERT_EQ(e.c().SortByFields(e.cur(), 2, company, desc, ci), DS_OK);
  // alder, Cobalt, then the three Larkmoors by CustNo descending.
  EXPECT_EQ(e.Walk(1), (std::vector<std::int32_t>{2, 4, 5, 3, 1}));
  const auto key = CompanyKey(e, "LARKMOOR");
  // The key "LARKMOOR" matches the case-insensitive group, whose first row is CustNo 5.
  ASSERT_EQ(e.c().SeekKey(e.cur(), 1, 0, key.data(), nullptr), DS_OK);
  EXPECT_EQ(e.Int(1), 5);

  const std::uint32_t contact[] = {3};
  ASSERT_EQ(e.c().SortByFields(e.cur(), 1, contact, nullptr, nullptr), DS_OK);
  // A blank value sorts before every value.
  EXPECT_EQ(e.Walk(1).front(), 4);  // the blank contact first
  const std::int32_t down[] = {-1};
  ASSERT_EQ(e.c().SortByFields(e.cur(), 1, contact, down, nullptr), DS_OK);
  // Descending reverses the whole order, blanks included: É (U+00C9) sorts above the ASCII names,
  // then come Cy, Bo and Ann, and the blank is last.
  EXPECT_EQ(e.Walk(1), (std::vector<std::int32_t>{5, 3, 2, 1, 4}));
  const std::uint32_t bad[] = {9};
  EXPECT_EQ(e.c().SortByFields(e.cur(), 1, bad, nullptr, nullptr), DS_INVALID_FIELD);
}

// Text keys are ordered chunk by chunk; the order must equal a plain ordinal sort (blank first,
// descending reversed, the second field next, equal keys in stored order) across chunk
// boundaries, prefixes, duplicates and high code units.
TEST(DsEngineIndex, TextOrdersMatchAnOrdinalSort) {
  struct Row {
    const char* text;      // nullptr = blank
    const char16_t* wide;  // nullptr = blank
    int n;
  };
  const Row rows[] = {
      {"Corvid Werkstatt AB", u"Corvid Werkstatt AB", 3},
      {"Corvid Werkstatt", u"Corvid Werkstatt", 1},
      {"Corvid Werkstatt AB", u"Corvid Werkstatt AB", 1},
      {nullptr, nullptr, 2},
      {"abcdefgh", u"abcd", 5},
      {"abcdefghi", u"abcde", 5},
      {"abcdefg", u"abc", 5},
      {"", u"", 0},
      {"\xe9t\xe9", u"\u00e9t\u00e9", 4},
      {"Corvid Werkstatt GmbH", u"Corvid Werkstatt GmbH", 0},
      {"abcdefgh", u"abcd", 4},
      {"\xff", u"\uffff", 1},
      {nullptr, nullptr, 1},
      {"Corvid Werkstatt AB", u"Corvid Werkstatt AB", 3},
      {"Z", u"\U0001F600", 9},
  };
  // In code page 1252 each 8-bit byte is one character, including \xe9 and \xff.
  PacketWriter w(1252);
  w.AddField("No", DS_TYPE_INT32);
  w.AddField("T", DS_TYPE_STRING, 0, 24);
  w.AddField("W", DS_TYPE_WIDESTRING, 0, 24);
  w.AddField("N", DS_TYPE_INT32);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    w.AppendInt(static_cast<std::int64_t>(i));
    if (rows[i].text) {
      w.AppendText(rows[i].text);
    } else {
      w.AppendNull();
    }
    if (rows[i].wide) {
      w.AppendWide(rows[i].wide);
    } else {
      w.AppendNull();
    }
    w.AppendInt(rows[i].n);
    w.EndRow();
  }
  Engine e(w.Finish());
  ASSERT_EQ(e.status(), DS_OK);
  for (const std::uint32_t field : {2u, 3u}) {
    for (const bool desc : {false, true}) {
      for (const bool two : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "field " << field << " desc " << desc << " two " << two);
        // want starts as the row numbers, which equal the No field, so the stable sort keeps
        // stored order among equal keys.
        std::vector<std::int32_t> want(std::size(rows));
        for (std::size_t i = 0; i < want.size(); ++i) {
          want[i] = static_cast<std::int32_t>(i);
        }
        auto cmp_field = [&](const Row& a, const Row& b) {
          const bool na = field == 2 ? a.text == nullptr : a.wide == nullptr;
          const bool nb = field == 2 ? b.text == nullptr : b.wide == nullptr;
          // A blank compares below any value: a blank a against a non-blank b gives 0 - 1 = -1.
          if (na || nb) {
            return static_cast<int>(nb) - static_cast<int>(na);
          }
          const int c = field == 2 ? std::string(a.text).compare(b.text)
                                   : std::u16string(a.wide).compare(b.wide);
          return c < 0 ? -1 : (c > 0 ? 1 : 0);
        };
        std::stable_sort(want.begin(), want.end(), [&](std::int32_t x, std::int32_t y) {
          const Row& a = rows[x];
          const Row& b = rows[y];
          int c = cmp_field(a, b);
          // Only the first key is negated, blanks included; the second key, N, stays ascending.
          if (desc) {
            c = -c;
          }
          if (c == 0 && two) {
            c = a.n - b.n;
          }
          return c < 0;
        });
        // N, field 4, takes part only when two is true.
        const std::uint32_t fields[] = {field, 4};
        const std::int32_t descending[] = {desc ? -1 : 0, 0};
        // A null case-flag array keeps the comparison case-sensitive.
        ASSERT_EQ(e.c().SortByFields(e.cur(), two ? 2 : 1, fields, descending, nullptr), DS_OK);
        EXPECT_EQ(e.Walk(1), want);
      }
    }
  }
}

TEST(DsEngineIndex, ACopiedCursorKeepsOrderAndPositionAndMovesAlone) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  ASSERT_EQ(e.c().SelectIndexOrder(e.cur(), "ByCompany"), DS_OK);
  // ByCompany orders the rows 4, 1, 3, 2, 5, so two steps land on CustNo 1.
  ASSERT_EQ(e.c().Step(e.cur(), 2), DS_OK);  // CustNo 1
  std::uint8_t bookmark[DS_BOOKMARK_SIZE];
  ASSERT_EQ(e.c().ReadBookmark(e.cur(), bookmark), DS_OK);
  IDSCursor* copy = Engine::NewCursor();
  // The copy starts with the source's index, position and current record.
  ASSERT_EQ(copy->vtbl->OpenAsCopyOf(copy, e.cur()), DS_OK);
  std::int32_t no = 0;
  ASSERT_EQ(copy->vtbl->ReadField(copy, nullptr, 1, &no, nullptr), DS_OK);
  EXPECT_EQ(no, 1);
  ASSERT_EQ(copy->vtbl->Step(copy, 1), DS_OK);
  ASSERT_EQ(copy->vtbl->ReadField(copy, nullptr, 1, &no, nullptr), DS_OK);
  EXPECT_EQ(no, 3);  // the next in index order
  // The original cursor did not move with the copy.
  EXPECT_EQ(e.Int(1), 1);
  std::vector<std::uint8_t> current(DS_INDEX_DESC_SIZE);
  ASSERT_EQ(copy->vtbl->DescribeCurrentIndex(copy, current.data()), DS_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(current.data()), "ByCompany");
  // A bookmark taken from one cursor positions another; CustNo 1 is second in index order, hence
  // sequence number 2.
  ASSERT_EQ(copy->vtbl->GoToBookmark(copy, bookmark), DS_OK);
  std::uint32_t seq = 0;
  ASSERT_EQ(copy->vtbl->ReadSequenceNumber(copy, &seq), DS_OK);
  EXPECT_EQ(seq, 2u);
  copy->vtbl->Release(copy);
}

TEST(DsEngineIndex, RangesRestrictTheVisibleRows) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  const auto key = CompanyKey(e, "Larkmoor");
  // A range needs an active index.
  EXPECT_EQ(e.c().SetRange(e.cur(), 1, 0, key.data(), 0, 1, 0, key.data(), 0), DS_NO_ACTIVE_INDEX);
  ASSERT_EQ(e.c().SelectIndexOrder(e.cur(), "ByCompany"), DS_OK);
  // Start and end both "Larkmoor", compared case-sensitively, keep rows 1 and 3 and drop the
  // lower-case larkmoor.
  ASSERT_EQ(e.c().SetRange(e.cur(), 1, 0, key.data(), 0, 1, 0, key.data(), 0), DS_OK);
  EXPECT_EQ(e.Count(), 2u);
  EXPECT_EQ(e.Walk(1), (std::vector<std::int32_t>{1, 3}));
  // With the flag after the start key set to 1, the start key itself is left out, and with no end
  // key the range runs to the end of the order, leaving alder and larkmoor.
  ASSERT_EQ(e.c().SetRange(e.cur(), 1, 0, key.data(), 1, 0, 0, nullptr, 0), DS_OK);
  EXPECT_EQ(e.Walk(1), (std::vector<std::int32_t>{2, 5}));
  std::uint32_t bookmark = 0;  // CustNo 1 lies outside the range
  EXPECT_EQ(e.c().GoToBookmark(e.cur(), &bookmark), DS_NOT_FOUND);
  ASSERT_EQ(e.c().ClearRange(e.cur()), DS_OK);
  // ClearRange makes all five rows visible again.
  EXPECT_EQ(e.Count(), 5u);
}

TEST(DsEngineBase, ExportKeepsDefinedIndexesAcrossAClose) {
  std::vector<std::uint8_t> exported;
  {
    Engine e(Customers());
    ASSERT_EQ(e.status(), DS_OK);
    // ByBalance is descending on Balance.
    ASSERT_EQ(e.b().DefineIndex(e.base(), IndexDesc("ByBalance", {4}, {true}).data()), DS_OK);
    // Export format 5 is refused.
    EXPECT_EQ(e.b().AssignProperty(e.base(), DS_PROP_EXPORT_FORMAT, 5), DS_NOT_SUPPORTED);
    DSBuffer out{};
    ASSERT_EQ(e.b().ExportPacket(e.base(), &out), DS_OK);
    // The bytes are copied out before the buffer's own release function is called on them.
    exported.assign(static_cast<std::uint8_t*>(out.data),
                    static_cast<std::uint8_t*>(out.data) + out.size);
    out.release(out.context, out.data);
  }
  // The exported packet, loaded into a new base, carries the defined index: balances 10, 7, 2.5, 0
  // and -5 give CustNo 1, 3, 5, 4, 2.
  Engine again(exported);
  ASSERT_EQ(again.status(), DS_OK);
  ASSERT_EQ(again.c().SelectIndexOrder(again.cur(), "ByBalance"), DS_OK);
  EXPECT_EQ(again.Walk(1), (std::vector<std::int32_t>{1, 3, 5, 4, 2}));
}

TEST(DsEngineBase, AdoptsThePacketOnlyOnSuccess) {
  std::vector<std::uint8_t> good = Customers();
  ReleaseProbe probe;
  IDSBase* base = Engine::NewBase();
  DSBuffer buffer{good.data(), good.size(), ReleaseProbe::Release, &probe};
  ASSERT_EQ(base->vtbl->AddPacket(base, &buffer, -1), DS_OK);
  // A successful AddPacket keeps the buffer, so nothing is released yet.
  EXPECT_EQ(probe.calls, 0);
  // A base takes one packet; the second is refused and not released.
  EXPECT_EQ(base->vtbl->AddPacket(base, &buffer, -1), DS_PACKET_LOADED);
  IDSCursor* cursor = Engine::NewCursor();
  ASSERT_EQ(cursor->vtbl->OpenOnBase(cursor, base), DS_OK);
  // The cursor still references the base.
  base->vtbl->Release(base);
  EXPECT_EQ(probe.calls, 0);  // the cursor keeps the base alive
  std::uint32_t count = 0;
  EXPECT_EQ(cursor->vtbl->CountRecords(cursor, &count), DS_OK);
  EXPECT_EQ(count, 5u);
  cursor->vtbl->Release(cursor);
  // Releasing the last holder releases the packet once.
  EXPECT_EQ(probe.calls, 1);

  // A packet at an odd address is copied once and handed back at once.
  std::vector<std::uint8_t> shifted(good.size() + 1);
  std::memcpy(shifted.data() + 1, good.data(), good.size());
  ReleaseProbe odd;
  base = Engine::NewBase();
  DSBuffer misaligned{shifted.data() + 1, good.size(), ReleaseProbe::Release, &odd};
  ASSERT_EQ(base->vtbl->AddPacket(base, &misaligned, -1), DS_OK);
  // Because the engine works on its copy, the caller's buffer is released during AddPacket.
  EXPECT_EQ(odd.calls, 1);
  base->vtbl->Release(base);
  // Only the engine's own copy remains, so releasing the base adds no call.
  EXPECT_EQ(odd.calls, 1);
}

// A record image is allocated several times over by a client: a small packet whose fields
// need a huge one is refused.
TEST(DsEngineBase, RefusesPacketsWhoseRecordImageExceedsTheCap) {
  struct Case {
    int fields;
    DSStatus status;
  };
  // 65,535 bytes per record image value: 256 fit in 16 MiB, 1,000 do not.
  for (const Case c : {Case{256, DS_OK}, Case{1000, DS_INVALID_PACKET}}) {
    // A 65,534-byte string takes a 65,535-byte slot plus a blank flag, so 256 fields need 256 ×
    // 65,536 = 16,777,216 bytes, exactly 16 MiB, which is accepted; 1,000 fields need 65,536,000
    // bytes.
    SCOPED_TRACE(c.fields);
    PacketWriter w;
    for (int i = 0; i < c.fields; ++i) {
      w.AddField("S" + std::to_string(i), DS_TYPE_STRING, 0, 65534);
    }
    Engine e(w.Finish());
    // The cap is checked in AddPacket, so the refusal arrives as the packet status.
    EXPECT_EQ(e.status(), c.status);
  }
}

// 8-bit text of a packet whose code page is not the client's is described and read as wide
// text; the export still writes the packet's own fields.
TEST(DsEngineBase, WidensTextOfAPacketInAnotherCodePage) {
  // One row holds the same text in the string field and in the memo, with a case-insensitive index
  // on Name (field 1, not descending, case-insensitive).
  auto packet = [](std::uint32_t code_page, std::string_view text) {
    PacketWriter w(code_page);
    w.AddField("Name", DS_TYPE_STRING, 0, 12);
    w.AddField("Notes", DS_TYPE_BLOB, DS_SUB_MEMO);
    w.AddIndex("ByName", {{1, false, true}});
    w.AppendText(text);
    w.AppendText(text);
    w.EndRow();
    return w.Finish();
  };
  struct Case {
    const char* what;
    std::uint32_t packet_page;
    std::string text;  // in the packet's code page
    std::uint64_t client_page;
    std::uint32_t type, memo_sub;
  };
  // Widening happens only when a nonzero client code page differs from the packet's, so the last
  // two cases keep 8-bit fields.
  const Case cases[] = {
      {"UTF-8 packet, 1252 client", 65001, "M\xC3\xBCller", 1252, DS_TYPE_WIDESTRING,
       DS_SUB_WIDE_MEMO},
      {"1252 packet, UTF-8 client", 1252, "M\xFCller", 65001, DS_TYPE_WIDESTRING, DS_SUB_WIDE_MEMO},
      {"same code page", 1252, "M\xFCller", 1252, DS_TYPE_STRING, DS_SUB_MEMO},
      {"no client code page", 65001, "M\xC3\xBCller", 0, DS_TYPE_STRING, DS_SUB_MEMO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = packet(c.packet_page, c.text);
    IDSBase* base = Engine::NewBase();
    // The client code page is assigned before AddPacket, because Load decides on widening when it
    // takes the packet.
    ASSERT_EQ(base->vtbl->AssignProperty(base, DS_PROP_ANSI_CODEPAGE, c.client_page), DS_OK);
    DSBuffer buffer{bytes.data(), bytes.size(), nullptr, nullptr};
    ASSERT_EQ(base->vtbl->AddPacket(base, &buffer, -1), DS_OK);
    std::uint64_t page = 0;
    EXPECT_EQ(base->vtbl->QueryProperty(base, DS_PROP_PACKET_CODEPAGE, &page), DS_OK);
    // The packet's own code page is reported, whatever the client's is.
    EXPECT_EQ(page, c.packet_page);
    std::vector<std::uint8_t> descs(2 * DS_FIELD_DESC_SIZE);
    ASSERT_EQ(base->vtbl->DescribeFields(base, 2, descs.data()), DS_OK);
    EXPECT_EQ(Get<std::uint32_t>(descs.data(), DS_FD_TYPE), c.type);
    // A widened string keeps its size in characters: 12.
    EXPECT_EQ(Get<std::uint32_t>(descs.data(), DS_FD_UNITS1), 12u);
    EXPECT_EQ(Get<std::uint32_t>(descs.data() + DS_FIELD_DESC_SIZE, DS_FD_SUB_TYPE), c.memo_sub);
    IDSCursor* cursor = Engine::NewCursor();
    ASSERT_EQ(cursor->vtbl->OpenOnBase(cursor, base), DS_OK);
    ASSERT_EQ(cursor->vtbl->Step(cursor, 1), DS_OK);
    std::uint8_t value[32] = {};
    std::int32_t blank = 1;
    ASSERT_EQ(cursor->vtbl->ReadField(cursor, nullptr, 1, value, &blank), DS_OK);
    if (c.type == DS_TYPE_WIDESTRING) {
      // A 16-bit byte count, then UTF-16LE; a case-insensitive key search meets the text.
      EXPECT_EQ(Get<std::uint16_t>(value, 0), 12u);
      EXPECT_EQ(Get<char16_t>(value, 2 + 2), u'\u00fc');
      std::uint64_t length = 0;
      EXPECT_EQ(cursor->vtbl->ReadBlobLength(cursor, nullptr, 2, &length), DS_OK);
      // The widened memo's length is counted in UTF-16 bytes too, 12.
      EXPECT_EQ(length, 12u);
      ASSERT_EQ(cursor->vtbl->SelectIndexOrder(cursor, "ByName"), DS_OK);
      std::vector<std::uint8_t> dsd(DS_DATASET_DESC_SIZE);
      ASSERT_EQ(base->vtbl->DescribeDataSet(base, dsd.data()), DS_OK);
      std::vector<std::uint8_t> key(Get<std::uint32_t>(dsd.data(), DS_DSD_RECORD_SIZE));
      ASSERT_EQ(cursor->vtbl->ClearRecord(cursor, key.data()), DS_OK);
      // "MÜLLER" in UTF-16 after its 12-byte count differs from the stored text only in case.
      std::uint8_t upper[14] = {12, 0};
      std::memcpy(upper + 2, u"M\u00dcLLER", 12);
      ASSERT_EQ(cursor->vtbl->WriteField(cursor, key.data(), 1, upper), DS_OK);
      EXPECT_EQ(cursor->vtbl->SeekKey(cursor, 1, 0, key.data(), nullptr), DS_OK);
    } else {
      // Without widening, the 8-bit bytes come back unchanged and zero-terminated.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(value)), c.text);
    }
    DSBuffer out{};
    ASSERT_EQ(base->vtbl->ExportPacket(base, &out), DS_OK);
    // The export reproduces the original packet byte for byte, even though the fields were
    // described as wide.
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(out.data),
                                        static_cast<std::uint8_t*>(out.data) + out.size),
              bytes);
    out.release(out.context, out.data);
    cursor->vtbl->Release(cursor);
    base->vtbl->Release(base);
  }
}

// TakePacket gives back the very bytes AddPacket adopted, only while no parameter was added and
// no cursor reads them (an index definition is the caller's to repeat).
TEST(DsEngineBase, HandsBackTheAdoptedPacketWhileNothingChanged) {
  struct Case {
    const char* what;
    std::function<void(IDSBase*)> change;
    DSStatus status;
  };
  // An index definition still lets the packet go back, but an added parameter does not.
  const Case cases[] = {
      {"unchanged", [](IDSBase*) {}, DS_OK},
      {"index defined",
       [](IDSBase* b) {
         EXPECT_EQ(b->vtbl->DefineIndex(b, IndexDesc("ByBalance", {4}).data()), DS_OK);
       },
       DS_OK},
      {"parameter added",
       [](IDSBase* b) {
         const std::int32_t v = 1;
         EXPECT_EQ(b->vtbl->AddOptionalParam(b, "X", 0, DS_PARAM_INT << DS_PARAM_TYPE_SHIFT, 4, &v),
                   DS_OK);
       },
       DS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = Customers();
    ReleaseProbe probe;
    IDSBase* base = Engine::NewBase();
    DSBuffer buffer{bytes.data(), bytes.size(), ReleaseProbe::Release, &probe};
    ASSERT_EQ(base->vtbl->AddPacket(base, &buffer, -1), DS_OK);
    IDSCursor* cursor = Engine::NewCursor();
    ASSERT_EQ(cursor->vtbl->OpenOnBase(cursor, base), DS_OK);
    DSBuffer out{};
    // TakePacket is refused while a cursor is open on the base.
    EXPECT_EQ(base->vtbl->TakePacket(base, &out), DS_NOT_SUPPORTED);  // a cursor reads it
    cursor->vtbl->Release(cursor);
    c.change(base);
    EXPECT_EQ(base->vtbl->TakePacket(base, &out), c.status);
    if (c.status == DS_OK) {
      // The same pointer, size and release context come back, so no copy was made.
      EXPECT_EQ(out.data, bytes.data());
      EXPECT_EQ(out.size, bytes.size());
      EXPECT_EQ(out.context, &probe);
      std::vector<std::uint8_t> desc(DS_DATASET_DESC_SIZE);
      // Handing the packet back leaves the base without data.
      EXPECT_EQ(base->vtbl->DescribeDataSet(base, desc.data()), DS_NO_DATA);
    }
    base->vtbl->Release(base);
    EXPECT_EQ(probe.calls, c.status == DS_OK ? 0 : 1);  // handed back: the base frees nothing
  }
}

// Damaged packets: each returns the invalid-packet status, keeps the caller's buffer and
// leaves the base object empty.
TEST(DsEngineBase, RejectsDamagedPackets) {
  const std::vector<std::uint8_t> good = Customers();
  // put32 and put64 overwrite header or section fields in place.
  auto put32 = [](std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
    std::memcpy(p.data() + at, &v, 4);
  };
  auto put64 = [](std::vector<std::uint8_t>& p, std::size_t at, std::uint64_t v) {
    std::memcpy(p.data() + at, &v, 8);
  };
  // The section table starts at 64: per entry kind, field, offset, size.
  auto entry = [&](std::uint32_t kind, std::uint32_t field) -> std::size_t {
    // The section count at byte 28 is the same field the huge-section-count case damages; entries
    // are 24 bytes each.
    const auto count = Get<std::uint32_t>(good.data(), 28);
    for (std::size_t at = 64; at < 64 + 24 * count; at += 24) {
      if (Get<std::uint32_t>(good.data(), at) == kind &&
          Get<std::uint32_t>(good.data(), at + 4) == field) {
        return at;
      }
    }
    // A missing section fails the test and falls back to the first entry.
    ADD_FAILURE() << "no section " << kind << " of field " << field;
    return 64;
  };
  // Offsets of the pieces the cases damage, read from the intact packet.
  const std::uint64_t fields_offset = Get<std::uint64_t>(good.data(), entry(1, 0) + 8);
  const std::size_t fixed_entry = entry(17, 1);  // CustNo's values
  const std::uint64_t offsets_at = Get<std::uint64_t>(good.data(), entry(18, 2) + 8);  // Company
  const std::uint64_t arena_at = Get<std::uint64_t>(good.data(), entry(19, 2) + 8);
  struct Case {
    const char* what;
    const char* reason;  // in the reader's explanation; empty: the reader accepts it
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // Each case damages a copy of the intact packet in the one way its name says.
  const Case cases[] = {
      {"empty", "shorter than its header", [](auto& p) { p.clear(); }},
      {"bad magic", "bad magic", [](auto& p) { p[0] = 'X'; }},
      {"newer version", "unknown format version", [&](auto& p) { put32(p, 8, 2); }},
      {"total size too large", "total size", [&](auto& p) { put64(p, 16, p.size() + 8); }},
      {"trailing byte", "total size", [](auto& p) { p.push_back(0); }},
      {"too many rows", "too many rows", [&](auto& p) { put64(p, 32, 1ull << 40); }},
      {"more rows than stored", "does not fit the row count", [&](auto& p) { put64(p, 32, 6); }},
      {"section table past the end", "section table out of bounds",
       [&](auto& p) { put64(p, 40, p.size() - 8); }},
      {"huge section count", "section table out of bounds",
       [&](auto& p) { put32(p, 28, 0xFFFFFFFFu); }},
      {"unknown section kind", "unknown section kind", [&](auto& p) { put32(p, 64, 77); }},
      {"section past the end", "section out of bounds",
       [&](auto& p) { put64(p, fixed_entry + 16, 1ull << 62); }},
      {"sections overlap", "sections overlap",
       [&](auto& p) { put64(p, fixed_entry + 8, fields_offset); }},
      {"misaligned section", "section out of bounds",
       [&](auto& p) { put64(p, fixed_entry + 8, fields_offset + 4); }},
      {"field count zero", "field count out of range",
       [&](auto& p) { put32(p, fields_offset, 0); }},
      {"field count beyond the list", "field list ends early",
       [&](auto& p) { put32(p, fields_offset, 5); }},
      {"name runs past the list", "field list ends early",
       [&](auto& p) { p[fields_offset + 4] = 0xFF; }},
      {"unknown field type", "unknown field type",
       [&](auto& p) { put32(p, fields_offset + 4 + 2 + 6, 99); }},  // "CustNo" type
      {"offsets decrease", "out of order", [&](auto& p) { put64(p, offsets_at + 8, 1000); }},
      {"text longer than its field", "too long",
       [&](auto& p) {
         // Company of row 0 claims 30 bytes: every later offset moves with it.
         for (int r = 1; r <= 5; ++r) {
           // Adding 22 to offsets 1 to 5 makes row 0's Company 8 + 22 = 30 bytes, over its 20,
           // while every later row keeps its length and the offsets still rise.
           put64(p, offsets_at + 8 * r, Get<std::uint64_t>(p.data(), offsets_at + 8 * r) + 22);
         }
       }},
      {"unknown code page", "", [&](auto& p) { put32(p, 24, 12345); }},
      {"zero byte in an index name", "bad name",
       [&](auto& p) { p[Get<std::uint64_t>(p.data(), entry(3, 0) + 8) + 4 + 2 + 1] = 0; }},
      {"zero byte in 8-bit text", "zero byte", [&](auto& p) { p[arena_at + 1] = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bad = good;
    c.damage(bad);
    // ParsePacket alone shows the reader's explanation; the unknown code page, whose reason is
    // empty, passes the reader and is refused only by the engine.
    try {
      ParsePacket(bad);
      EXPECT_STREQ(c.reason, "");
    } catch (const PacketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    ReleaseProbe probe;
    IDSBase* base = Engine::NewBase();
    DSBuffer buffer{bad.data(), bad.size(), ReleaseProbe::Release, &probe};
    const DSStatus status = base->vtbl->AddPacket(base, &buffer, -1);
    // Either status is accepted because the unknown code page fails in Load with
    // DS_CODEPAGE_UNSUPPORTED rather than in the reader.
    EXPECT_TRUE(status == DS_INVALID_PACKET || status == DS_CODEPAGE_UNSUPPORTED) << status;
    std::vector<std::uint8_t> desc(DS_DATASET_DESC_SIZE);
    EXPECT_EQ(base->vtbl->DescribeDataSet(base, desc.data()), DS_NO_DATA);
    base->vtbl->Release(base);
    // A refused packet stays the caller's, so there is no release.
    EXPECT_EQ(probe.calls, 0);
  }
  // Every cut of the packet is refused.
  IDSBase* base = Engine::NewBase();
  // Prefixes of 0, 8, 16 and more bytes, each shorter than the packet, must all fail; one base
  // serves them all because none is adopted.
  for (std::size_t n = 0; n < good.size(); n += 8) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    DSBuffer buffer{cut.data(), cut.size(), nullptr, nullptr};
    ASSERT_EQ(base->vtbl->AddPacket(base, &buffer, -1), DS_INVALID_PACKET) << n;
  }
  base->vtbl->Release(base);
}

TEST(DsEngineBase, StatusTextsFitTheCallersBuffer) {
  Engine e(Customers());
  EXPECT_EQ(e.Describe(DS_INVALID_PACKET), "Invalid data packet");
  EXPECT_EQ(e.Describe(DS_NO_SUCH_INDEX), "Index not found");
  // A buffer of 8 holds 7 characters and the terminator, so the text is cut to "Invalid".
  EXPECT_EQ(e.Describe(DS_INVALID_PACKET, 8), "Invalid");
  EXPECT_EQ(e.Describe(0x1234), "Unknown engine status");
  char one = 'x';
  // A one-byte buffer receives only the terminator.
  EXPECT_EQ(e.b().DescribeStatus(e.base(), DS_EOF, &one, 1), DS_OK);
  EXPECT_EQ(one, 0);
  std::uint64_t value = 9;
  EXPECT_EQ(e.b().QueryProperty(e.base(), DS_PROP_UTF8_MESSAGES, &value), DS_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(e.b().QueryProperty(e.base(), DS_PROP_PACKET_CODEPAGE, &value), DS_OK);
  EXPECT_EQ(value, 1252u);
  EXPECT_EQ(e.b().AssignProperty(e.base(), DS_PROP_READ_ONLY, 1), DS_OK);
  // Assigning the read-only property sets the dataset descriptor's read-only flag.
  EXPECT_EQ(Get<std::uint32_t>(e.DataSetDesc().data(), DS_DSD_READ_ONLY), 1u);
  EXPECT_EQ(e.b().QueryProperty(e.base(), 999, &value), DS_NOT_SUPPORTED);
}

struct CallbackState {
  std::uint32_t calc_offset = 0;
  std::uint32_t balance_offset = 0;
  DSStatus fail = DS_OK;
  int calls = 0;
};

// Reads Balance from the record image, writes twice its value into the calculated field's slot and
// returns whatever status the test set.
DSStatus DoubleBalance(std::uintptr_t data, void* record) {
  auto* s = reinterpret_cast<CallbackState*>(data);
  ++s->calls;
  const double twice = 2 * Get<double>(record, s->balance_offset);
  Set<double>(record, s->calc_offset, twice);
  return s->fail;
}

// Accepts a row only when its balance is above zero.
DSStatus PositiveBalance(std::uintptr_t data, const void* record, std::int32_t* accept) {
  auto* s = reinterpret_cast<CallbackState*>(data);
  *accept = Get<double>(record, s->balance_offset) > 0 ? 1 : 0;
  return s->fail;
}

TEST(DsEngineCallbacks, CalculatedFieldsAndCallbackFilters) {
  Engine e(Customers());
  ASSERT_EQ(e.status(), DS_OK);
  std::vector<std::uint8_t> desc(DS_FIELD_DESC_SIZE, 0);
  std::memcpy(desc.data(), "Twice", 5);
  Set<std::uint32_t>(desc.data(), DS_FD_TYPE, DS_TYPE_FLOAT);
  // The calculated field is appended after the four packet fields and becomes field 5.
  ASSERT_EQ(e.b().AddCalcField(e.base(), desc.data()), DS_OK);
  const auto fields = e.Fields();
  ASSERT_EQ(fields.size(), 5u);
  // calc_offset is the new field's slot and balance_offset is Balance's.
  CallbackState state{fields[4].offset, fields[3].offset};
  ASSERT_EQ(
      e.b().InstallCalcHandler(e.base(), reinterpret_cast<std::uintptr_t>(&state), DoubleBalance),
      DS_OK);
  ASSERT_EQ(e.c().Step(e.cur(), 1), DS_OK);
  std::vector<std::uint8_t> record(e.RecordSize());
  ASSERT_EQ(e.c().ReadCurrentRecord(e.cur(), record.data()), DS_OK);
  // The handler runs when the record image is read, so CustNo 1's balance of 10 becomes 20.
  EXPECT_EQ(Get<double>(record.data(), fields[4].offset), 20.0);
  state.fail = DS_CALLBACK_FAILED;
  // A handler's failure status is returned from the read.
  EXPECT_EQ(e.c().ReadCurrentRecord(e.cur(), record.data()), DS_CALLBACK_FAILED);
  state.fail = DS_OK;

  std::uint32_t handle = 0;
  ASSERT_EQ(e.c().AttachFilterCallback(e.cur(), reinterpret_cast<std::uintptr_t>(&state),
                                       PositiveBalance, &handle),
            DS_OK);
  // Of the balances 10, -5, 7, 0 and 2.5, three are above zero; 0 fails the strict comparison.
  EXPECT_EQ(e.Count(), 3u);
  EXPECT_EQ(e.Walk(1), (std::vector<std::int32_t>{1, 3, 5}));
  state.fail = DS_CALLBACK_FAILED;
  std::uint32_t second = 0;
  // A failing filter callback makes the attach fail with its own status, and the earlier filter
  // stays in place.
  EXPECT_EQ(e.c().AttachFilterCallback(e.cur(), reinterpret_cast<std::uintptr_t>(&state),
                                       PositiveBalance, &second),
            DS_CALLBACK_FAILED);
  state.fail = DS_OK;
  EXPECT_EQ(e.Count(), 3u);
  ASSERT_EQ(e.c().DetachFilter(e.cur(), handle), DS_OK);
  EXPECT_EQ(e.Count(), 5u);
  // AttachFilter takes an expression and its length; "x" is refused, and the row count shows that
  // no filter was added.
  EXPECT_EQ(e.c().AttachFilter(e.cur(), "x", 1, &handle), DS_INVALID_EXPRESSION);
  EXPECT_EQ(e.Count(), 5u);
}

}  // namespace
}  // namespace qv::dsengine
