// Costs of the value operations the engine calls per row or per key: BCD compare (sorting a
// BCD column), date-time to time stamp (writing date columns) and variant compare (locate
// keys).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/rtl/bcd.h"
#include "platform/rtl/variant.h"

namespace qv {
namespace {

// A fixed seed gives every run the same values: up to 8 integer digits and a one- or two-digit
// fraction, since cents 5 prints as "5" and gives scale 1.
std::vector<TBcd> RandomBcds(std::size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<long long> whole(-99999999, 99999999);
  std::uniform_int_distribution<int> cents(0, 99);
  std::vector<TBcd> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(StrToBcd(std::to_string(whole(rng)) + "." + std::to_string(cents(rng))));
  }
  return out;
}

void BM_BcdCompare(benchmark::State& state) {
  auto values = RandomBcds(1024);
  // Checks that scale does not affect equality and that a longer integer part wins. A wrong answer
  // skips the benchmark instead of timing broken code.
  if (BcdCompare(StrToBcd("-1.5"), StrToBcd("-1.50")) != 0 ||
      BcdCompare(StrToBcd("10"), StrToBcd("9.99")) != 1) {
    state.SkipWithError("BcdCompare gives wrong answers");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // Masking with 1023 cycles through the 1024 values, pairing each with its neighbour.
    benchmark::DoNotOptimize(BcdCompare(values[i & 1023], values[(i + 1) & 1023]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BcdCompare);

void BM_BcdAdd(benchmark::State& state) {
  auto values = RandomBcds(1024);
  // 0.1 + 0.2 must come out exact in decimal.
  if (BcdToStr(BcdAdd(StrToBcd("0.1"), StrToBcd("0.2"))) != "0.3") {
    state.SkipWithError("BcdAdd gives wrong answers");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BcdAdd(values[i & 1023], values[(i + 1) & 1023]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BcdAdd);

void BM_DoubleToBcd(benchmark::State& state) {
  if (BcdToStr(DoubleToBcd(0.1)) != "0.1") {
    state.SkipWithError("DoubleToBcd gives wrong answers");
    return;
  }
  double v = 1234.5678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DoubleToBcd(v));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DoubleToBcd);

void BM_DateTimeToTimeStamp(benchmark::State& state) {
  // A known input is checked before timing.
  if (DateTimeToTimeStamp(-1.25).Time != 21600000) {
    state.SkipWithError("DateTimeToTimeStamp gives wrong answers");
    return;
  }
  double dt = 45000.25;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DateTimeToTimeStamp(dt));
    // Steps the input by one and wraps it, keeping the timed inputs varied but bounded.
    dt += 1;
    if (dt > 2900000) {
      dt = 45000.25;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DateTimeToTimeStamp);

void BM_VarCompareStrings(benchmark::State& state) {
  // The first string is a prefix of the second and must order first.
  Variant a("Larkmoor");
  Variant b("Larkmoor Inc");
  if (VarCompare(a, b) != -1) {
    state.SkipWithError("VarCompare gives wrong answers");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(VarCompare(a, b));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VarCompareStrings);

void BM_VariantCopyScalar(benchmark::State& state) {
  // Times copying a scalar variant alone.
  Variant a(12345);
  for (auto _ : state) {
    Variant c = a;
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VariantCopyScalar);

}  // namespace
}  // namespace qv
