/*
 * Tests loading a client dataset from packets built with PacketWriter and the dataset's behaviour
 * around that load. It covers field definitions and values, keeping the packet across Close and
 * Open, and errors from empty, damaged or short streams. It also covers renaming of duplicate
 * fields, file round trips, optional parameters, per-field extras and internal calculated fields.
 * The last tests cover how the engine library path is chosen and loaded. Fill and Load stream the
 * bytes in from position 0, and Column walks all records reading one field as text.
 */
#include "clientdataset/client_dataset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dsengine/ds_packet_writer.h"
#include "platform/rtl/environment.h"
#include "platform/rtl/file_util.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/stream.h"

namespace qv {
namespace {

using dsengine::PacketWriter;

// Three customers: CustNo, Company (8-bit), Contact (wide), Balance; the last one mostly blank.
std::vector<std::uint8_t> ThreeCustomers() {
  // In the third row every field except CustNo is blank, for checking null reads.
  PacketWriter w(1252);
  w.AddField("CustNo", DS_TYPE_INT32);
  w.AddField("Company", DS_TYPE_STRING, 0, 30);
  w.AddField("Contact", DS_TYPE_WIDESTRING, 0, 20);
  w.AddField("Balance", DS_TYPE_FLOAT);
  w.AppendInt(1);
  w.AppendText("Larkmoor");
  w.AppendWide(u"Ann Öberg");
  w.AppendFloat(10.5);
  w.EndRow();
  w.AppendInt(2);
  w.AppendText("O'Neil & Co");
  w.AppendWide(u"Bob");
  w.AppendFloat(-3);
  w.EndRow();
  w.AppendInt(3);
  w.AppendNull();
  w.AppendNull();
  w.AppendNull();
  w.EndRow();
  return w.Finish();
}

// SetSize(0) drops earlier content so a reused stream holds only the new bytes; the stream is then
// rewound for reading.
void Fill(TMemoryStream& s, const std::vector<std::uint8_t>& bytes) {
  s.SetSize(0);
  s.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  s.SetPosition(0);
}

void Load(TCustomClientDataSet& ds, const std::vector<std::uint8_t>& bytes) {
  TMemoryStream s;
  Fill(s, bytes);
  ds.LoadFromStream(s);
}

// "<null>" separates a blank value from an empty string. The walk leaves the cursor at Eof.
std::vector<std::string> Column(TDataSet& ds, std::string_view name) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    TField& f = ds.FieldByName(name);
    out.push_back(f.IsNull() ? "<null>" : f.AsString());
  }
  return out;
}

class ClientDataSetTest : public ::testing::Test {
 protected:
  ClientDataSetTest() : cds_(nullptr) { cds_.SetName("CDS"); }
  TClientDataSet cds_;
};

// Types and sizes come from the packet; RecNo counts from 1.
TEST_F(ClientDataSetTest, LoadsFieldsAndRecordsFromAPacket) {
  Load(cds_, ThreeCustomers());
  ASSERT_TRUE(cds_.Active());
  EXPECT_EQ(cds_.RecordCount(), 3);
  ASSERT_EQ(cds_.FieldDefs().Count(), 4);
  EXPECT_EQ(cds_.FieldDefs().Items(1).DataType(), TFieldType::ftString);
  EXPECT_EQ(cds_.FieldDefs().Items(1).Size(), 30);
  EXPECT_EQ(cds_.FieldDefs().Items(2).DataType(), TFieldType::ftWideString);
  EXPECT_EQ(cds_.FieldDefs().Items(2).Size(), 20);
  EXPECT_EQ(cds_.FieldDefs().Items(3).DataType(), TFieldType::ftFloat);
  EXPECT_EQ(Column(cds_, "CustNo"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Column(cds_, "Company"),
            (std::vector<std::string>{"Larkmoor", "O'Neil & Co", "<null>"}));
  EXPECT_EQ(Column(cds_, "Contact"), (std::vector<std::string>{"Ann Öberg", "Bob", "<null>"}));
  cds_.First();
  EXPECT_DOUBLE_EQ(cds_.FieldByName("Balance").AsFloat(), 10.5);
  EXPECT_EQ(cds_.RecNo(), 1);
  cds_.Last();
  EXPECT_EQ(cds_.RecNo(), 3);
}

TEST_F(ClientDataSetTest, CloseKeepsThePacketForTheNextOpen) {
  Load(cds_, ThreeCustomers());
  cds_.Close();
  EXPECT_TRUE(cds_.HasSavedPacket());
  cds_.Open();
  EXPECT_EQ(Column(cds_, "CustNo"), (std::vector<std::string>{"1", "2", "3"}));
  // A stream at its end adds nothing: the kept packet opens again.
  TMemoryStream empty;
  // An empty stream brings no new data, so the kept packet is opened again with its three rows.
  cds_.LoadFromStream(empty);
  EXPECT_EQ(cds_.RecordCount(), 3);
}

// With no packet ever loaded, the error names the component and the dataset stays inactive.
TEST_F(ClientDataSetTest, OpenWithoutAPacketNamesTheComponent) {
  TMemoryStream empty;
  try {
    cds_.LoadFromStream(empty);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: Missing data provider or data packet");
  }
  EXPECT_FALSE(cds_.Active());
}

// Each kind of damage must raise EDBClient with the engine's text and code. A fresh dataset per
// case then shows that a good load afterwards works.
TEST_F(ClientDataSetTest, DamagedPacketsRaiseTheEngineStatusAndLeaveNothingBehind) {
  const std::vector<std::uint8_t> good = ThreeCustomers();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Only the first half of the packet.
  cases.push_back({"truncated", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}});
  std::vector<std::uint8_t> magic = good;
  // Every bit of the first byte is flipped.
  magic[0] ^= 0xFF;
  cases.push_back({"magic", magic});
  std::vector<std::uint8_t> total = good;
  // One bit at offset 16 is flipped, the spot this case labels the total size.
  total[16] ^= 0x01;
  cases.push_back({"total size", total});
  // The first 40 bytes only.
  cases.push_back({"header only", {good.begin(), good.begin() + 40}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TClientDataSet ds(nullptr);
    try {
      Load(ds, c.bytes);
      FAIL();
    } catch (const EDBClient& e) {
      EXPECT_STREQ(e.what(), "Invalid data packet");
      EXPECT_EQ(e.ErrorCode(), 11265);
    }
    EXPECT_FALSE(ds.Active());
    // The next load starts from a fresh base object and shows the new data.
    Load(ds, good);
    EXPECT_EQ(ds.RecordCount(), 3);
  }
}

// A stream that claims more bytes than it holds.
class ShortStream : public TMemoryStream {
 public:
  // Reports 100 bytes more than the stream holds, so the loader asks for bytes that are not there.
  std::int64_t Size() override { return TMemoryStream::Size() + 100; }
};

TEST_F(ClientDataSetTest, ShortReadRaisesStreamReadError) {
  ShortStream s;
  const auto bytes = ThreeCustomers();
  s.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  s.SetPosition(0);
  try {
    cds_.LoadFromStream(s);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  // A failed read keeps no packet.
  EXPECT_FALSE(cds_.HasSavedPacket());
}

// Duplicate names are matched without regard to case and get a suffix counting earlier duplicates,
// keeping their own spelling. A name over 31 bytes is kept whole.
TEST_F(ClientDataSetTest, LongAndDuplicateFieldNames) {
  PacketWriter w;
  const std::string long_name = "Ärzte und Apotheken im Bezirk Nord-Ost";  // > 31 bytes
  w.AddField(long_name, DS_TYPE_INT32);
  w.AddField("Name", DS_TYPE_INT32);
  w.AddField("name", DS_TYPE_INT32);
  w.AddField("Name", DS_TYPE_INT32);
  w.AppendInt(1);
  w.AppendInt(2);
  w.AppendInt(3);
  w.AppendInt(4);
  w.EndRow();
  Load(cds_, w.Finish());
  ASSERT_EQ(cds_.FieldDefs().Count(), 4);
  EXPECT_EQ(cds_.FieldDefs().Items(0).Name(), long_name);
  EXPECT_EQ(cds_.FieldDefs().Items(1).Name(), "Name");
  EXPECT_EQ(cds_.FieldDefs().Items(2).Name(), "name_1");
  EXPECT_EQ(cds_.FieldDefs().Items(3).Name(), "Name_2");
  EXPECT_EQ(cds_.FieldByName("Name_2").AsInteger(), 4);
  EXPECT_EQ(cds_.FieldByName(long_name).AsInteger(), 1);
}

TEST_F(ClientDataSetTest, SaveToFileAndLoadFromFileRoundTrip) {
  Load(cds_, ThreeCustomers());
  const std::string path =
      TempFolder() + "/qv_cds_roundtrip_" + std::to_string(::getpid()) + ".cds";
  cds_.SaveToFile(path);
  // SaveToFile leaves no ".tmp" file beside the target.
  EXPECT_FALSE(FileExists(path + ".tmp"));
  TClientDataSet other(nullptr);
  other.LoadFromFile(path);
  EXPECT_EQ(Column(other, "Contact"), (std::vector<std::string>{"Ann Öberg", "Bob", "<null>"}));
  DeleteFile(path);
}

TEST_F(ClientDataSetTest, OptionalParametersAndDataSetOptions) {
  PacketWriter w;
  w.AddField("A", DS_TYPE_INT32);
  const std::uint8_t yes[2] = {1, 0};
  w.AddParam(0, "DISABLE_EDITS", DS_PARAM_BOOL, yes);
  const std::uint8_t four[4] = {42, 0, 0, 0};
  w.AddParam(0, "ANSWER", DS_PARAM_INT, four);
  const std::string text = "héllo";
  w.AddParam(0, "GREETING", DS_PARAM_STRING,
             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // Time stamps: 16 bytes; with an offset 4 more; a short value is no value.
  std::uint8_t stamp[20] = {};
  SQLTimeStampToBytes(TSQLTimeStamp{2024, 2, 29, 13, 45, 30, 250},
                      std::span<std::uint8_t, kSQLTimeStampBytes>(stamp, 16));
  stamp[16] = 2;  // +02:00
  // STAMP takes the first 16 bytes, STAMP_TZ the whole buffer with the offset, and STAMP_SHORT
  // only 8 bytes.
  w.AddParam(0, "STAMP", DS_PARAM_TIMESTAMP, std::span<const std::uint8_t>(stamp, 16));
  w.AddParam(0, "STAMP_TZ", DS_PARAM_TIMESTAMP_OFFSET, stamp);
  w.AddParam(0, "STAMP_SHORT", DS_PARAM_TIMESTAMP, std::span<const std::uint8_t>(stamp, 8));
  w.AppendInt(1);
  w.EndRow();
  Load(cds_, w.Finish());
  // The DISABLE_EDITS parameter shows up as doDisableEdits in DSOptions, while other options stay
  // off.
  EXPECT_TRUE(cds_.DSOptions().Contains(TDataSetOption::doDisableEdits));
  EXPECT_FALSE(cds_.DSOptions().Contains(TDataSetOption::doDisableDeletes));
  EXPECT_EQ(cds_.GetOptionalParam("ANSWER").ToInt32(), 42);
  EXPECT_EQ(VarToStr(cds_.GetOptionalParam("GREETING")), "héllo");
  // A missing parameter reads as an empty Variant, not a null one.
  EXPECT_TRUE(cds_.GetOptionalParam("MISSING").IsEmpty());
  for (const char* name : {"STAMP", "STAMP_TZ"}) {
    SCOPED_TRACE(name);
    const Variant v = cds_.GetOptionalParam(name);
    ASSERT_FALSE(v.IsEmpty());
    // The parameter with an offset yields the same date and time fields as the one without.
    EXPECT_EQ(v.ToSQLTimeStamp(), (TSQLTimeStamp{2024, 2, 29, 13, 45, 30, 250}));
  }
  EXPECT_TRUE(cds_.GetOptionalParam("STAMP_SHORT").IsEmpty());
}

// Packets that hold zero-byte sections: no rows, or a column whose values are all blank.
TEST_F(ClientDataSetTest, OpensPacketsWithEmptySections) {
  // Runs with 0 and 2 rows. The fifth wide column (k == 4) is always blank, so its section is
  // empty; with 0 rows every section is empty.
  for (const int rows : {0, 2}) {
    SCOPED_TRACE(rows);
    PacketWriter w;
    w.AddField("CustNo", DS_TYPE_INT32);
    for (const char* name : {"Company", "Contact", "Street", "City", "Region", "PostalCode",
                             "Country", "Phone", "Email"}) {
      w.AddField(name, DS_TYPE_WIDESTRING, 0, 30);
    }
    w.AddField("CreditLimit", DS_TYPE_FLOAT, DS_SUB_MONEY);
    w.AddField("TaxRate", DS_TYPE_FLOAT);
    w.AddField("Since", DS_TYPE_DATETIME);
    for (int r = 0; r < rows; ++r) {
      w.AppendInt(r);
      for (int k = 0; k < 9; ++k) {
        if (k == 4)
          w.AppendNull();
        else
          w.AppendWide(u"x");
      }
      w.AppendFloat(1);
      w.AppendFloat(0.2);
      w.AppendFloat(40000);
      w.EndRow();
    }
    TClientDataSet ds(nullptr);
    Load(ds, w.Finish());
    EXPECT_EQ(ds.RecordCount(), rows);
    // 1 integer, 9 wide and 3 further fields make 13.
    EXPECT_EQ(ds.FieldDefs().Count(), 13);
  }
}

// 8-bit text of a UTF-8 packet keeps its meaning: it reads back, and Locate, a filter and a
// case-insensitive key search find it.
TEST_F(ClientDataSetTest, EightBitTextOfAUtf8PacketKeepsItsMeaning) {
  PacketWriter w(65001);
  w.AddField("No", DS_TYPE_INT32);
  w.AddField("Name", DS_TYPE_STRING, 0, 10);
  const char* names[] = {"Aalto", "M\xC3\xBCller", "Zorn"};
  for (int i = 0; i < 3; ++i) {
    w.AppendInt(i + 1);
    w.AppendText(names[i]);
    w.EndRow();
  }
  const std::vector<std::uint8_t> packet = w.Finish();
  Load(cds_, packet);
  // Under this packet the 8-bit Name field comes out as ftWideString.
  EXPECT_EQ(cds_.FieldDefs().Items(1).DataType(), TFieldType::ftWideString);
  EXPECT_EQ(Column(cds_, "Name"), (std::vector<std::string>{"Aalto", "Müller", "Zorn"}));
  ASSERT_TRUE(cds_.Locate("Name", Variant::FromUtf8("Müller"), {}));
  EXPECT_EQ(cds_.FieldByName("No").AsInteger(), 2);
  ASSERT_TRUE(cds_.Locate("Name", Variant::FromUtf8("MÜLLER"), {TLocateOption::loCaseInsensitive}));
  EXPECT_EQ(cds_.FieldByName("No").AsInteger(), 2);
  cds_.SetFilterText("Name = 'Müller'");
  cds_.SetFiltered(true);
  EXPECT_EQ(Column(cds_, "No"), (std::vector<std::string>{"2"}));
  cds_.SetFiltered(false);
  // The packet kept by a close is still the UTF-8 one.
  cds_.Close();
  TMemoryStream saved;
  cds_.SaveToStream(saved);
  ASSERT_EQ(saved.Size(), static_cast<std::int64_t>(packet.size()));
  EXPECT_EQ(std::memcmp(saved.Memory(), packet.data(), packet.size()), 0);
  cds_.Open();
  // With a case-insensitive index, the uppercase key finds row 2.
  cds_.IndexDefs().Add("ByName", "Name", {TIndexOption::ixCaseInsensitive});
  cds_.SetIndexName("ByName");
  ASSERT_TRUE(cds_.FindKey({Variant::FromUtf8("MÜLLER")}));
  EXPECT_EQ(cds_.FieldByName("No").AsInteger(), 2);
}

TEST_F(ClientDataSetTest, AFailedOpenKeepsThePacket) {
  // Selecting an unknown index before loading makes the open fail after the packet is read.
  cds_.SetIndexName("Nope");
  try {
    Load(cds_, ThreeCustomers());
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CDS: Index 'Nope' not found");
  }
  EXPECT_FALSE(cds_.Active());
  EXPECT_TRUE(cds_.HasSavedPacket());
  // With the index name cleared, Open reads the kept packet.
  cds_.SetIndexName("");
  cds_.Open();
  EXPECT_EQ(Column(cds_, "CustNo"), (std::vector<std::string>{"1", "2", "3"}));
}

// Closing with a file name saves the data there even when no base object holds it (here a
// failed open), when the file does not exist yet.
TEST_F(ClientDataSetTest, CloseWithAFileNameSavesAKeptPacket) {
  const std::string path =
      TempFolder() + "/qv_cds_close_save_" + std::to_string(::getpid()) + ".cds";
  // The file is removed first, because the save on close happens only when it does not exist yet.
  DeleteFile(path);
  cds_.SetFileName(path);
  cds_.SetIndexName("Nope");
  // The failed open writes the kept packet to the file name.
  EXPECT_THROW(Load(cds_, ThreeCustomers()), EDatabaseError);
  EXPECT_TRUE(FileExists(path));
  cds_.SetIndexName("");
  TClientDataSet other(nullptr);
  other.LoadFromFile(path);
  EXPECT_EQ(Column(other, "CustNo"), (std::vector<std::string>{"1", "2", "3"}));
  DeleteFile(path);
}

// Per-field extras of the packet: the origin, the provider flags and the object type names of
// object fields at any depth.
TEST_F(ClientDataSetTest, OpenReadsTheFieldExtras) {
  PacketWriter w;
  w.AddField("Id", DS_TYPE_INT32);
  w.AddField("Company", DS_TYPE_STRING, 0, 20);
  // The first AddParam argument picks the target: 0 for the whole packet, otherwise a field
  // counted from 1 in the order added. So 2 is Company, 3 is Address and 5 is the nested Geo.
  w.AddField("Address", DS_TYPE_ADT, 0, 0, 0, 0, 2);
  w.AddField("City", DS_TYPE_WIDESTRING, 0, 20);
  w.AddField("Geo", DS_TYPE_ADT, 0, 0, 0, 0, 1);
  w.AddField("Lat", DS_TYPE_FLOAT);
  auto text = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::uint8_t in_update_and_key[4] = {5, 0, 0, 0};
  w.AddParam(2, "ORIGIN", DS_PARAM_STRING, text("CUSTOMER.COMPANY"));
  w.AddParam(2, "PROVFLAGS", DS_PARAM_INT, in_update_and_key);
  w.AddParam(3, "TYPENAME", DS_PARAM_STRING, text("TAddress"));
  w.AddParam(5, "TYPENAME", DS_PARAM_STRING, text("TGeo"));
  w.AppendInt(1);
  w.AppendText("Larkmoor");
  w.AppendWide(u"Oslo");
  w.AppendFloat(59.9);
  w.EndRow();
  Load(cds_, w.Finish());
  const TField& company = cds_.FieldByName("Company");
  EXPECT_EQ(company.Origin(), "CUSTOMER.COMPANY");
  EXPECT_EQ(company.ProviderFlags(),
            (TProviderFlags{TProviderFlag::pfInUpdate, TProviderFlag::pfInKey}));
  // Fields without extras keep the defaults.
  EXPECT_EQ(cds_.FieldByName("Id").Origin(), "");
  // Id has no extras and so keeps the default flags pfInUpdate and pfInWhere.
  EXPECT_EQ(cds_.FieldByName("Id").ProviderFlags(),
            (TProviderFlags{TProviderFlag::pfInUpdate, TProviderFlag::pfInWhere}));
  TFieldDef* address = cds_.FieldDefs().Find("Address");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(cds_.ObjectTypeName(address->FieldNo()), "TAddress");
  // The nested Geo field is found through the Address child definitions, not at the top level.
  TFieldDef* geo = address->ChildDefs().Find("Geo");
  ASSERT_NE(geo, nullptr);
  EXPECT_EQ(cds_.ObjectTypeName(geo->FieldNo()), "TGeo");
  // Field 1 (Id) is not an object field and has no type name.
  EXPECT_EQ(cds_.ObjectTypeName(1), "");
}

// A persistent internal calculated field lives in the engine's records, filled by OnCalcFields.
TEST_F(ClientDataSetTest, InternalCalculatedFieldsAreFilledByTheHandler) {
  // Fields created before Load are persistent. Twice has kind fkInternalCalc, so the engine stores
  // it with the records and OnCalcFields fills it.
  auto no = std::make_unique<TIntegerField>(&cds_);
  no->SetFieldName("CustNo");
  auto twice = std::make_unique<TIntegerField>(&cds_);
  twice->SetFieldName("Twice");
  twice->SetFieldKind(TFieldKind::fkInternalCalc);
  cds_.Fields().Add(std::move(no));
  cds_.Fields().Add(std::move(twice));
  cds_.OnCalcFields = [](TDataSet& d) {
    d.FieldByName("Twice").SetAsInteger(d.FieldByName("CustNo").AsInteger() * 2);
  };
  Load(cds_, ThreeCustomers());
  const TFieldDef* def = cds_.FieldDefs().Find("Twice");
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->InternalCalcField());
  EXPECT_EQ(Column(cds_, "Twice"), (std::vector<std::string>{"2", "4", "6"}));
  // Closed and opened again, the field is handed to the new base object.
  cds_.Close();
  cds_.Open();
  EXPECT_EQ(Column(cds_, "Twice"), (std::vector<std::string>{"2", "4", "6"}));
}

// ---- Loading the engine library ------------------------------------------------------------

TEST(EngineLibrary, PathComesFromBesideTheExecutableUnlessAValidOverride) {
  // The executable folder is passed in, so the fallback path is known in advance.
  const std::string exe = "/opt/qv/bin";
  const std::string self = ExecutableFolder() + "/libdsengine.so";
  struct Case {
    std::string value;
    std::string expected;
  };
  // Only an absolute path to an existing regular file replaces the default; anything else falls
  // back to libdsengine.so in the executable folder.
  const Case cases[] = {
      {"", "/opt/qv/bin/libdsengine.so"},
      {"libdsengine.so", "/opt/qv/bin/libdsengine.so"},  // relative: ignored
      {"../lib/x.so", "/opt/qv/bin/libdsengine.so"},     // relative: ignored
      {"/nonexistent/libdsengine.so", "/opt/qv/bin/libdsengine.so"},
      {"/tmp", "/opt/qv/bin/libdsengine.so"},  // not a regular file
      {self, self},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ResolveEngineLibraryPath(c.value, exe), c.expected);
  }
  // A file others may write or own is no trusted library.
  struct FileCase {
    ::mode_t mode;
    bool other_owner;
    bool taken;
  };
  // Only mode 0644 with the current owner is accepted. Group write (0664), other write (0646,
  // 0666) or another owner each give the fallback.
  const FileCase files[] = {
      {0644, false, true},  {0664, false, false}, {0646, false, false},
      {0666, false, false}, {0644, true, false},
  };
  const std::string lib = TempFolder() + "/qv_lib_override_" + std::to_string(::getpid()) + ".so";
  for (const FileCase& f : files) {
    SCOPED_TRACE(testing::Message() << std::oct << f.mode << (f.other_owner ? " other" : ""));
    // chown to another user needs root, so that case is skipped otherwise.
    if (f.other_owner && ::geteuid() != 0)
      continue;  // only root can give a file away
    { std::ofstream(lib) << "x"; }
    ASSERT_EQ(::chmod(lib.c_str(), f.mode), 0);
    if (f.other_owner)
      ASSERT_EQ(::chown(lib.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ResolveEngineLibraryPath(lib, exe), f.taken ? lib : "/opt/qv/bin/libdsengine.so");
    DeleteFile(lib);
  }
}

TEST(EngineLibrary, FailedLoadsRaiseTheLoadingError) {
  // A missing file, a bare relative name and an empty path must all fail with the same loading
  // error.
  std::vector<std::string> paths = {"/nonexistent/libdsengine.so", "libdsengine.so", ""};
  // A real library without the entry point.
  for (const char* lib :
       {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6"}) {
    if (FileExists(lib)) {
      paths.push_back(lib);
      break;
    }
  }
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    try {
      OpenEngineLibrary(p);
      FAIL();
    } catch (const EDBClient& e) {
      EXPECT_STREQ(e.what(), "Error loading DSENGINE.DLL");
    }
  }
  // The real library beside the executable loads and returns a handle.
  EXPECT_NE(OpenEngineLibrary(ExecutableFolder() + "/libdsengine.so"), nullptr);
}

}  // namespace
}  // namespace qv
