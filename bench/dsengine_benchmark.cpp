// The external dataset engine on a customer packet: the load step (AddPacket and opening a
// cursor) against copying the packet's bytes into fresh memory under the same page policy,
// building and selecting an index on Company, a key search on it, and walking every record.
//
// Both the packet and every fresh copy live in 2 MiB-aligned memory advised for huge pages.
// The load must cost at most 1.5 times the copy: compare BM_DsLoadPacket with BM_DsCopyPacket
// at the same size (1,000,000 rows is the benchmark application's file).

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_engine.h"
#include "dsengine/ds_packet_writer.h"

namespace qv::dsengine {
namespace {

// 2 MiB, the huge-page size that this file aligns and rounds to.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// 2 MiB-aligned memory advised for huge pages.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size) : size_(size) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 5
    // MiB becomes 6 MiB, while size_ keeps the requested 5 MiB.
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, rounded));
    if (data_ != nullptr) {
      // The huge-page advice is given only to a successful allocation, and its result is not
      // checked.
      madvise(data_, rounded, MADV_HUGEPAGE);
    }
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { std::free(data_); }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

constexpr int kStringColumns = 6;

// CustNo, six 8-bit strings of up to 40 (10 to 40 letters, fixed seed), a double, a date-time;
// row 1000 (when present) is the company "Larkmoor".
const PageBuffer& CustomerPacket(std::int64_t rows) {
  // One packet per row count, built on the first request and kept for the whole process, so every
  // benchmark at the same size shares the same bytes.
  static std::map<std::int64_t, std::unique_ptr<PageBuffer>> cache;
  auto& slot = cache[rows];
  if (!slot) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> len(10, 40);
    std::uniform_int_distribution<int> ch('a', 'z');
    std::vector<std::string> pool(4096);
    for (auto& s : pool) {
      s.resize(static_cast<std::size_t>(len(rng)));
      for (auto& c : s) {
        c = static_cast<char>(ch(rng));
      }
    }
    PacketWriter w(1252);
    w.AddField("CustNo", DS_TYPE_INT32);
    for (const char* name : {"Company", "Addr1", "Addr2", "City", "State", "Contact"}) {
      w.AddField(name, DS_TYPE_STRING, 0, 40);
    }
    w.AddField("TaxRate", DS_TYPE_FLOAT);
    w.AddField("LastInvoiceDate", DS_TYPE_DATETIME);
    for (std::int64_t i = 0; i < rows; ++i) {
      w.AppendInt(i);
      for (int k = 0; k < kStringColumns; ++k) {
        // Column k of row i takes pool entry (i*7 + k*131) mod 4096; for example, row 3, column 2
        // takes entry 283. Row 1000's Company is Larkmoor, which no pool entry can equal, since
        // pool entries are 10 to 40 lowercase letters.
        w.AppendText(k == 0 && i == 1000
                         ? std::string("Larkmoor")
                         : pool[static_cast<std::size_t>(i * 7 + k * 131) % pool.size()]);
      }
      // TaxRate cycles with the row: row 250 gives 50 / 8 = 6.25.
      w.AppendFloat(static_cast<double>(i % 100) / 8.0);
      // The date-time rises by 1000 per row from a fixed base.
      w.AppendFloat(63'800'000'000'000.0 + static_cast<double>(i) * 1000.0);
      w.EndRow();
    }
    const std::vector<std::uint8_t> bytes = w.Finish();
    // The written bytes are copied into huge-page memory, so the packet sits under the same page
    // policy as the copies BM_DsCopyPacket makes.
    slot = std::make_unique<PageBuffer>(bytes.size());
    std::memcpy(slot->data(), bytes.data(), bytes.size());
  }
  return *slot;
}

// Fetches the class factory for clsid and asks it for the iid interface; the created pointer is
// returned as it is.
template <typename Iface>
Iface* Create(const DSGuid& clsid, const DSGuid& iid) {
  IDSClassFactory* factory = nullptr;
  DsGetClassObject(&clsid, &DS_IID_ClassFactory, reinterpret_cast<void**>(&factory));
  Iface* object = nullptr;
  factory->vtbl->CreateInstance(factory, nullptr, &iid, reinterpret_cast<void**>(&object));
  return object;
}

// A base object holding the packet (not owned: no release function) and a cursor over it.
struct Opened {
  IDSBase* base = nullptr;
  IDSCursor* cursor = nullptr;
  DSStatus status = DS_OK;
  // The steps run in the order AddPacket, OpenOnBase, GoBeforeFirst, and each later step runs only
  // while status is still DS_OK, so status holds the first failure. The cursor is created even if
  // AddPacket fails, and the destructor releases the cursor before the base.
  explicit Opened(const PageBuffer& packet) {
    base = Create<IDSBase>(DS_CLSID_DSBase, DS_IID_DSBase);
    DSBuffer buffer{packet.data(), packet.size(), nullptr, nullptr};
    status = base->vtbl->AddPacket(base, &buffer, -1);
    cursor = Create<IDSCursor>(DS_CLSID_DSCursor, DS_IID_DSCursor);
    if (status == DS_OK) {
      status = cursor->vtbl->OpenOnBase(cursor, base);
    }
    if (status == DS_OK) {
      status = cursor->vtbl->GoBeforeFirst(cursor);
    }
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    cursor->vtbl->Release(cursor);
    base->vtbl->Release(base);
  }
  std::uint32_t Count() const {
    std::uint32_t n = 0;
    cursor->vtbl->CountRecords(cursor, &n);
    return n;
  }
};

void BM_DsCopyPacket(benchmark::State& state) {
  const PageBuffer& packet = CustomerPacket(state.range(0));
  for (auto _ : state) {
    // The fresh allocation is timed together with the copy, so page faults on the new memory
    // count.
    PageBuffer fresh(packet.size());
    std::memcpy(fresh.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(fresh.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
  state.counters["packet_MiB"] = static_cast<double>(packet.size()) / (1 << 20);
}

void BM_DsLoadPacket(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const PageBuffer& packet = CustomerPacket(rows);
  {
    // Scoped so that this untimed check's objects are released before timing starts; a wrong count
    // means the load is not measured at all.
    Opened check(packet);
    if (check.status != DS_OK || check.Count() != rows) {
      state.SkipWithError("the packet does not load");
      return;
    }
  }
  for (auto _ : state) {
    // Each iteration opens and destroys its own Opened, so both the load and the release of the
    // cursor and base are timed.
    Opened opened(packet);
    benchmark::DoNotOptimize(opened.status);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}

std::vector<std::uint8_t> CompanyIndex() {
  std::vector<std::uint8_t> desc(DS_INDEX_DESC_SIZE, 0);
  // The index name takes the first 11 bytes, and the rest of the descriptor stays zero.
  std::memcpy(desc.data(), "Idx_Company", 11);
  const std::uint32_t one = 1;
  // Field numbers count from 1: CustNo is 1 and Company is 2, as the ReadField and WriteField
  // calls below also use.
  const std::uint32_t company = 2;
  std::memcpy(desc.data() + DS_ID_FIELD_COUNT, &one, 4);
  std::memcpy(desc.data() + DS_ID_FIELDS, &company, 4);
  return desc;
}

void BM_DsDefineAndSelectIndex(benchmark::State& state) {
  const PageBuffer& packet = CustomerPacket(state.range(0));
  const std::vector<std::uint8_t> desc = CompanyIndex();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh base is made and destroyed untimed for each iteration, so every timed DefineIndex
    // builds the index from nothing.
    auto opened = std::make_unique<Opened>(packet);
    state.ResumeTiming();
    opened->base->vtbl->DefineIndex(opened->base, desc.data());
    if (opened->cursor->vtbl->SelectIndexOrder(opened->cursor, "Idx_Company") != DS_OK) {
      state.SkipWithError("no index");
    }
    state.PauseTiming();
    opened.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DsSeekKey(benchmark::State& state) {
  const PageBuffer& packet = CustomerPacket(state.range(0));
  Opened opened(packet);
  const std::vector<std::uint8_t> desc = CompanyIndex();
  opened.base->vtbl->DefineIndex(opened.base, desc.data());
  opened.cursor->vtbl->SelectIndexOrder(opened.cursor, "Idx_Company");
  // The record size comes from the cursor's description and sets the size of the key buffer.
  std::vector<std::uint8_t> desc_set(DS_DATASET_DESC_SIZE);
  opened.cursor->vtbl->DescribeCursor(opened.cursor, desc_set.data());
  std::uint32_t record_size = 0;
  std::memcpy(&record_size, desc_set.data() + DS_DSD_RECORD_SIZE, 4);
  std::vector<std::uint8_t> key(record_size);
  opened.cursor->vtbl->ClearRecord(opened.cursor, key.data());
  // 40 characters plus the terminator, matching the Company field's size of 40.
  char company[41] = "Larkmoor";
  opened.cursor->vtbl->WriteField(opened.cursor, key.data(), 2, company);
  std::int32_t found = -1;
  // An untimed proof: after the seek, field 1 (CustNo) of the current record must be 1000, the row
  // given Larkmoor.
  opened.cursor->vtbl->SeekKey(opened.cursor, 1, 0, key.data(), nullptr);
  opened.cursor->vtbl->ReadField(opened.cursor, nullptr, 1, &found, nullptr);
  if (found != 1000) {
    state.SkipWithError("the key search finds the wrong record");
    return;
  }
  for (auto _ : state) {
    // The same key is used each time, so every timed seek finds the same record.
    benchmark::DoNotOptimize(
        opened.cursor->vtbl->SeekKey(opened.cursor, 1, 0, key.data(), nullptr));
  }
}

void BM_DsStepAll(benchmark::State& state) {
  const PageBuffer& packet = CustomerPacket(state.range(0));
  Opened opened(packet);
  for (auto _ : state) {
    // Rewinds before each walk. Step(1) runs until it returns something other than DS_OK, and the
    // count must equal the row count.
    opened.cursor->vtbl->GoBeforeFirst(opened.cursor);
    std::int64_t n = 0;
    while (opened.cursor->vtbl->Step(opened.cursor, 1) == DS_OK) {
      ++n;
    }
    if (n != state.range(0)) {
      state.SkipWithError("wrong number of records");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_DsCopyPacket)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsLoadPacket)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsDefineAndSelectIndex)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsSeekKey)->Arg(1'000'000);
BENCHMARK(BM_DsStepAll)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::dsengine
