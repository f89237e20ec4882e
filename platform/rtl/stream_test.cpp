/*
 * Tests the stream classes from stream.h by checking answered counts, positions, file contents and
 * exact exception messages. The memory stream tests need no files. The file tests use the
 * StreamFiles fixture, which gives each test its own temp folder and removes it in TearDown.
 * RaisedText turns an expected exception into its message, so each failure text is compared in
 * full. The largest test feeds a TBufferedFileStream and a TMemoryStream the same seeded random
 * operations and uses the memory stream as the model.
 */
#include "platform/rtl/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace qv {
namespace {

// The length comes from the span, so embedded zero bytes are kept and can be compared against
// strings built with an explicit length.
std::string AsText(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A fresh folder under the temp folder, removed with the fixture.
class StreamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs of the binary, and different tests,
    // out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_stream_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

// Answers the message of an E thrown by f. An exception that is not an E propagates and fails the
// test, and no exception answers a text that no expected message matches.
template <class E>
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(TMemoryStream, ReadsWritesAndSeeks) {
  TMemoryStream m;
  m.WriteBuffer("hello world", 11);
  EXPECT_EQ(m.Position(), 11);
  // From the end of 11 bytes, -5 lands at 6.
  EXPECT_EQ(m.Seek(-5, TSeekOrigin::soEnd), 6);
  char buf[16] = {};
  // Only 11 - 6 = 5 bytes remain of the 16 asked; buf was zeroed, so STREQ finds a terminator.
  EXPECT_EQ(m.Read(buf, 16), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(m.Read(buf, 4), 0);
  m.SetPosition(0);
  m.WriteBuffer("J", 1);
  EXPECT_EQ(AsText(m.Bytes()), "Jello world");
  // A write past the end fills the gap with zeros.
  m.Seek(2, TSeekOrigin::soEnd);
  // The seek went to 11 + 2 = 13, so this write makes the size 14, with bytes 11 and 12 zero.
  m.WriteBuffer("!", 1);
  EXPECT_EQ(AsText(m.Bytes()), std::string("Jello world\0\0!", 14));
  // Shrinking moves a position past the new end to the end.
  m.SetSize(5);
  EXPECT_EQ(m.Position(), 5);
  EXPECT_EQ(AsText(m.Bytes()), "Jello");
  // Growing from 5 to 7 shows that the new bytes are zero.
  m.SetSize(7);
  EXPECT_EQ(AsText(m.Bytes()), std::string("Jello\0\0", 7));
}

TEST(TMemoryStream, ShortReadsAndBadPositionsRaise) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  m.SetPosition(1);
  char buf[8];
  // From position 1 only 2 of the 3 bytes remain, so ReadBuffer throws.
  EXPECT_EQ(RaisedText<EReadError>([&] { m.ReadBuffer(buf, 3); }), "Stream read error");
  // -4 from the end of a 3-byte stream is -1.
  EXPECT_EQ(RaisedText<EStreamError>([&] { m.Seek(-4, TSeekOrigin::soEnd); }),
            "Invalid stream position");
  EXPECT_EQ(RaisedText<EStreamError>([&] { m.Seek(-1, TSeekOrigin::soBeginning); }),
            "Invalid stream position");
  // Reading from far past the end answers nothing.
  m.SetPosition(1000);
  EXPECT_EQ(m.Read(buf, 8), 0);
}

TEST(TMemoryStream, CapacityKeepsContentAndMemoryStaysPut) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  // 1 << 16 is 65536; the 3 + 60000 = 60003 bytes fit, so the block must not move.
  m.SetCapacity(1 << 16);
  EXPECT_EQ(m.Capacity(), 1 << 16);
  const std::byte* before = m.Memory();
  std::vector<char> big(60000, 'x');
  m.WriteBuffer(big.data(), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(m.Memory(), before);
  EXPECT_EQ(AsText(m.Bytes()).substr(0, 4), "abcx");
  // A request of 0 is clamped to the size, 60003.
  m.SetCapacity(0);  // never below the size
  EXPECT_EQ(m.Capacity(), m.Size());
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_TRUE(m.Bytes().empty());
}

TEST_F(StreamFiles, MemoryStreamFileRoundTrip) {
  TMemoryStream out;
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // i * 7 truncated to char runs through every byte value, zero included, so this is a binary
    // round trip.
    data[i] = static_cast<char>(i * 7);
  }
  out.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
  out.SaveToFile(Path("a.bin"));
  EXPECT_EQ(FileText(Path("a.bin")), data);

  TMemoryStream in;
  // This earlier content must be replaced, not appended to, and the position must reset to 0.
  in.WriteBuffer("old", 3);
  in.LoadFromFile(Path("a.bin"));
  EXPECT_EQ(in.Position(), 0);
  EXPECT_EQ(AsText(in.Bytes()), data);
  EXPECT_EQ(in.Capacity(), in.Size());  // sized once from the file

  // A zero-length file must load as an empty stream without an error.
  std::ofstream(Path("empty.bin")).close();
  in.LoadFromFile(Path("empty.bin"));
  EXPECT_EQ(in.Size(), 0);
}

TEST_F(StreamFiles, MemoryStreamReadsFilesThatReportNoSize) {
  TMemoryStream in;
  // On Linux stat reports size 0 for /proc files, yet the test expects their text, so loading must
  // not stop at the reported size.
  in.LoadFromFile("/proc/self/status");
  EXPECT_NE(AsText(in.Bytes()).find("Name:"), std::string::npos);
}

TEST_F(StreamFiles, OpenFailuresCarryTheFullNameAndTheSystemReason) {
  std::string missing = Path("missing.fds");
  struct Case {
    std::function<void()> open;
    std::string expected;
  };
  // The reasons are the system's error texts, compared in full together with the full file name.
  const Case cases[] = {
      {[&] { TMemoryStream().LoadFromFile(missing); },
       "Cannot open file \"" + missing + "\". No such file or directory"},
      {[&] { TFileStream(missing, TFileMode::fmOpenRead); },
       "Cannot open file \"" + missing + "\". No such file or directory"},
      {[&] { TFileStream(dir_.string(), TFileMode::fmOpenRead); },
       "Cannot open file \"" + dir_.string() + "\". Is a directory"},
      {[&] { TFileStream(Path("no/such/dir.fds"), TFileMode::fmCreate); },
       "Cannot create file \"" + Path("no/such/dir.fds") + "\". No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(RaisedText<EStreamError>(c.open), c.expected);
  }
  // The loop catches only the base class, so the exact type is checked here.
  EXPECT_THROW(TFileStream(missing, TFileMode::fmOpenRead), EFOpenError);

  // A relative name is reported as a full one.
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(RaisedText<EFOpenError>([] { TFileStream("qv-no-such-file", TFileMode::fmOpenRead); }),
            "Cannot open file \"" + cwd + "/qv-no-such-file\". No such file or directory");
}

TEST_F(StreamFiles, FileStreamWritesReadsAndRefusesWrongDirection) {
  {
    TFileStream f(Path("f.dat"), TFileMode::fmCreate);
    f.WriteBuffer("0123456789", 10);
    // The position was 10, past the new end of 6, so it moves to 6.
    f.SetSize(6);
    EXPECT_EQ(f.Position(), 6);
    EXPECT_EQ(f.Size(), 6);
  }
  TFileStream r(Path("f.dat"), TFileMode::fmOpenRead);
  // The size is 6; -2 from the end gives 4, and a read of 4 then answers 2.
  EXPECT_EQ(r.Seek(-2, TSeekOrigin::soEnd), 4);
  char buf[4] = {};
  EXPECT_EQ(r.Read(buf, 4), 2);
  EXPECT_EQ(std::string(buf, 2), "45");
  // A read-only stream takes no bytes, and WriteBuffer turns that into EWriteError.
  EXPECT_EQ(RaisedText<EWriteError>([&] { r.WriteBuffer("x", 1); }), "Stream write error");
  EXPECT_EQ(RaisedText<EReadError>([&] { r.ReadBuffer(buf, 1); }), "Stream read error");
}

TEST_F(StreamFiles, CopyFromCopiesAllOrACount) {
  TMemoryStream src;
  src.WriteBuffer("abcdef", 6);
  TMemoryStream dst;
  // A count of 0 copies all 6 bytes from the source's start.
  EXPECT_EQ(dst.CopyFrom(src, 0), 6);  // whole source from its start
  src.SetPosition(2);
  EXPECT_EQ(dst.CopyFrom(src, 3), 3);
  EXPECT_EQ(AsText(dst.Bytes()), "abcdefcde");
  // The source is now at 5 with 1 byte left, so asking for 5 throws.
  EXPECT_THROW(dst.CopyFrom(src, 5), EReadError);
}

// Runs the same random reads, writes, seeks and resizes on a buffered file stream and on a
// memory stream; both must answer alike and end with the same bytes.
TEST_F(StreamFiles, BufferedFileStreamBehavesLikeMemory) {
  // One byte, 7 and 64 are smaller than many of the operations (up to 149 bytes); 32767 is larger
  // than all of them.
  for (std::int64_t buffer_size : {1, 7, 64, 32767}) {
    SCOPED_TRACE(buffer_size);
    // The fixed seed replays the same operations for every buffer size, so a failure reproduces.
    std::mt19937 rng(12345);
    TMemoryStream model;
    std::string name = Path("buffered.dat");
    {
      TBufferedFileStream file(name, TFileMode::fmCreate, buffer_size);
      std::vector<char> data(200);
      std::vector<char> got_model(200);
      std::vector<char> got_file(200);
      for (int step = 0; step < 2000; ++step) {
        // Values 0 to 3 write, 4 to 6 read, 7 and 8 seek, and 9 resizes.
        int op = static_cast<int>(rng() % 10);
        std::int64_t n = static_cast<std::int64_t>(rng() % 150);
        if (op < 4) {
          for (auto& c : data) {
            c = static_cast<char>(rng());
          }
          ASSERT_EQ(file.Write(data.data(), n), model.Write(data.data(), n));
        } else if (op < 7) {
          std::int64_t a = model.Read(got_model.data(), n);
          std::int64_t b = file.Read(got_file.data(), n);
          ASSERT_EQ(a, b) << "step " << step;
          // Only the first a bytes were read, so only they are compared.
          ASSERT_EQ(std::memcmp(got_model.data(), got_file.data(), static_cast<size_t>(a)), 0);
        } else if (op < 9) {
          // Targets up to 19 bytes past the end make later writes fill gaps.
          std::int64_t to = static_cast<std::int64_t>(rng() % (model.Size() + 20));
          ASSERT_EQ(file.Seek(to, TSeekOrigin::soBeginning),
                    model.Seek(to, TSeekOrigin::soBeginning));
        } else {
          // Sizes up to 9 bytes past the end make resizes both grow and shrink the stream.
          std::int64_t size = static_cast<std::int64_t>(rng() % (model.Size() + 10));
          file.SetSize(size);
          model.SetSize(size);
        }
        ASSERT_EQ(file.Size(), model.Size()) << "step " << step;
        ASSERT_EQ(file.Position(), model.Position()) << "step " << step;
      }
      // Pending writes may still sit in the buffer, so they are flushed before the file is read
      // back.
      file.FlushBuffer();
      EXPECT_EQ(FileText(name), AsText(model.Bytes()));
    }
  }
}

TEST_F(StreamFiles, BufferedFileStreamFlushesOnDestruction) {
  {
    TBufferedFileStream f(Path("d.dat"), TFileMode::fmCreate);
    f.WriteBuffer("pending", 7);
    // Seven bytes fit in the default 32768-byte buffer, so nothing has reached the file yet.
    EXPECT_EQ(FileText(Path("d.dat")), "");
  }
  EXPECT_EQ(FileText(Path("d.dat")), "pending");
}

}  // namespace
}  // namespace qv
