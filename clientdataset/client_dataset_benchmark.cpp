// Loading a customer packet into the client dataset against copying its bytes, and the searches
// of the benchmark run. Run a Release build:
//   cmake -B build/rel -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCHMARKS=ON
//   build/rel/clientdataset/qv_clientdataset_benchmarks --benchmark_filter='1000000'

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "clientdataset/client_dataset.h"
#include "dsengine/ds_packet_writer.h"
#include "platform/rtl/stream.h"

namespace qv {
namespace {

// `rows` customers; "Larkmoor" is the company of the row at 70 %.
const std::vector<std::uint8_t>& CustomerPacket(std::int64_t rows) {
  // One packet per row count, built on first use; an empty vector counts as not built yet.
  static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
  auto& packet = cache[rows];
  if (!packet.empty())
    return packet;
  dsengine::PacketWriter w;
  w.AddField("CustNo", DS_TYPE_INT32);
  w.AddField("Company", DS_TYPE_WIDESTRING, 0, 30);
  w.AddField("Contact", DS_TYPE_WIDESTRING, 0, 30);
  w.AddField("City", DS_TYPE_WIDESTRING, 0, 20);
  w.AddField("Balance", DS_TYPE_FLOAT);
  // For 1000 rows the target is 700, so "Larkmoor" has CustNo 701 and an unindexed search passes
  // 70 % of the rows first.
  const std::int64_t target = rows * 7 / 10;
  for (std::int64_t i = 0; i < rows; ++i) {
    w.AppendInt(i + 1);
    const std::string company =
        i == target ? "Larkmoor" : "Company " + std::to_string((i * 7919) % rows);
    w.AppendWide(std::u16string(company.begin(), company.end()));
    const std::string contact = "Contact " + std::to_string(i);
    w.AppendWide(std::u16string(contact.begin(), contact.end()));
    w.AppendWide(u"Oslo");
    // i % 1000 / 4 keeps Balance between 0 and 249.75.
    w.AppendFloat(static_cast<double>(i % 1000) / 4);
    w.EndRow();
  }
  packet = w.Finish();
  return packet;
}

TMemoryStream& PacketStream(std::int64_t rows) {
  static std::map<std::int64_t, TMemoryStream> streams;
  TMemoryStream& s = streams[rows];
  // An empty stream is filled once; the benchmarks that load from it rewind it first.
  if (s.Size() == 0) {
    const auto& p = CustomerPacket(rows);
    s.WriteBuffer(p.data(), static_cast<std::int64_t>(p.size()));
  }
  return s;
}

// Baseline for BM_LoadFromStream: allocating and copying the same bytes with no parsing.
void BM_CopyPacketBytes(benchmark::State& state) {
  TMemoryStream& s = PacketStream(state.range(0));
  for (auto _ : state) {
    TDataPacket p = TDataPacket::Allocate(static_cast<std::uint64_t>(s.Size()));
    std::memcpy(p.Data(), s.Memory(), static_cast<std::size_t>(s.Size()));
    benchmark::DoNotOptimize(p.Data());
  }
  // Reporting bytes lets the copy and the load be compared as throughput.
  state.SetBytesProcessed(state.iterations() * s.Size());
}
BENCHMARK(BM_CopyPacketBytes)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_LoadFromStream(benchmark::State& state) {
  TMemoryStream& s = PacketStream(state.range(0));
  TClientDataSet cds(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    cds.Close();  // keeps the data as a packet: not part of a load
    state.ResumeTiming();
    // The previous load left the stream at its end.
    s.SetPosition(0);
    cds.LoadFromStream(s);
    benchmark::DoNotOptimize(cds.RecordCount());
  }
  state.SetBytesProcessed(state.iterations() * s.Size());
}
BENCHMARK(BM_LoadFromStream)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_LocateWithoutIndex(benchmark::State& state) {
  TMemoryStream& s = PacketStream(state.range(0));
  TClientDataSet cds(nullptr);
  s.SetPosition(0);
  cds.LoadFromStream(s);
  // Checked once before timing, so a packet without the target is reported instead of timing a
  // search that fails.
  if (!cds.Locate("Company", Variant("Larkmoor"), {}))
    state.SkipWithError("not found");
  for (auto _ : state)
    benchmark::DoNotOptimize(cds.Locate("Company", Variant("Larkmoor"), {}));
}
BENCHMARK(BM_LocateWithoutIndex)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_SetIndexAndFindKey(benchmark::State& state) {
  TMemoryStream& s = PacketStream(state.range(0));
  TClientDataSet cds(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    // Done untimed: the dataset reloads with no index, so each timed pass adds Idx_Company,
    // selects it and searches.
    cds.SetIndexName("");
    cds.IndexDefs().Clear();
    s.SetPosition(0);
    cds.LoadFromStream(s);
    state.ResumeTiming();
    cds.IndexDefs().Add("Idx_Company", "Company", {});
    cds.SetIndexName("Idx_Company");
    benchmark::DoNotOptimize(cds.FindKey({Variant("Larkmoor")}));
  }
}
BENCHMARK(BM_SetIndexAndFindKey)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
