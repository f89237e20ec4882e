// Slot access: one column of many row buffers read through the typed accessors against the
// variant read, and slot writes (raw int32, variant int32, BCD with the precision check and
// rounding). Arg: rows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/dats_types.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/variant.h"

namespace qv {
namespace {

// Rows of (int32, wide string of 40) in one contiguous block, the slots at 2-byte offsets as a
// column list lays them out after a 2-byte column.
struct Rows {
  // Passed by address to MakeSlotDesc for both slots; as a member, that address stays valid for as
  // long as the Rows object.
  std::string name = "C";
  SlotDesc id;
  SlotDesc text;
  std::uint32_t row_size = 0;
  std::vector<std::byte> data;

  explicit Rows(int n) {
    id = MakeSlotDesc(TQvDataType::dtInt32, 0, 0, 0, false, &name);
    text = MakeSlotDesc(TQvDataType::dtWideString, 40, 0, 0, false, &name);
    // The first 2 bytes of each row are left for the preceding 2-byte column, so the int32 starts
    // at offset 2.
    id.data_offset = 2;
    text.data_offset = id.data_offset + id.slot_size;
    // Both slots share one null byte placed after the string's span, and each is told apart by its
    // own bit: 1 for id and 2 for text.
    id.null_offset = text.null_offset = text.data_offset + SlotSpan(text);
    id.null_mask = 1;
    text.null_mask = 2;
    // The row ends one byte past the shared null byte, passed through EvenSize; Row(i) steps by
    // this size.
    row_size = EvenSize(id.null_offset + 1);
    data.assign(static_cast<std::size_t>(n) * row_size, std::byte{0});
    // A fixed seed, so every benchmark builds the same values and the typed and variant sums can
    // be compared.
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::int32_t> value(-1000000, 1000000);
    std::u16string s(24, u'a');
    for (int i = 0; i < n; ++i) {
      std::int32_t v = value(rng);
      WriteRaw(id, Row(i), &v, 0, {});
      // Only the first character varies, cycling a to z by row: rows 16, 42, 68 and every 26th row
      // after get 'q'.
      s[0] = static_cast<char16_t>(u'a' + i % 26);
      WriteRaw(text, Row(i), s.data(), static_cast<std::uint32_t>(s.size()), {});
    }
  }
  // Multiplying in size_t keeps i times row_size from overflowing int for large row counts.
  std::byte* Row(int i) { return data.data() + static_cast<std::size_t>(i) * row_size; }
};

// Sums the id column through the typed path: the null bit is tested first, and only rows with a
// value are read as raw int32.
std::int64_t SumTyped(Rows& rows, int n) {
  // A 64-bit sum, because 100,000 values of magnitude up to 1,000,000 can reach 1e11, past the
  // int32 range.
  std::int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const std::byte* row = rows.Row(i);
    if (SlotHasValue(rows.id, row))
      sum += ReadInt32(SlotData(rows.id, row));
  }
  return sum;
}

// The same sum through one Variant per row; it must equal SumTyped on the same rows.
std::int64_t SumVariant(Rows& rows, int n) {
  std::int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    Variant v = ReadVariant(rows.id, rows.Row(i));
    if (!v.IsNull())
      sum += v.ToInt32();
  }
  return sum;
}

void BM_ScanInt32Typed(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Rows rows(n);
  // Checked once, untimed, so both paths are known to agree before any timing starts.
  if (SumTyped(rows, n) != SumVariant(rows, n))
    state.SkipWithError("typed and variant sums differ");
  for (auto _ : state)
    benchmark::DoNotOptimize(SumTyped(rows, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScanInt32Typed)->Arg(100000);

void BM_ScanInt32Variant(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Rows rows(n);
  for (auto _ : state)
    benchmark::DoNotOptimize(SumVariant(rows, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScanInt32Variant)->Arg(100000);

void BM_ScanWideStringTyped(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Rows rows(n);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (int i = 0; i < n; ++i) {
      std::u16string_view s = ReadWideString(rows.text, SlotData(rows.text, rows.Row(i)));
      // Every 26th row, from row 16, starts with 'q'; only the first unit of the view is read.
      hits += s[0] == u'q';
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScanWideStringTyped)->Arg(100000);

void BM_ScanWideStringVariant(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Rows rows(n);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (int i = 0; i < n; ++i) {
      Variant v = ReadVariant(rows.text, rows.Row(i));
      hits += v.UnicodeRef()[0] == u'q';
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScanWideStringVariant)->Arg(100000);

void BM_WriteInt32Raw(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Rows rows(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i)
      WriteRaw(rows.id, rows.Row(i), &i, 0, {});
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteInt32Raw)->Arg(100000);

void BM_WriteInt32Variant(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Rows rows(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i)
      WriteVariant(rows.id, rows.Row(i), Variant(i), {});
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteInt32Variant)->Arg(100000);

// BCD(18,2) with the precision check and rounding: decode, check, round, check again.
void BM_WriteBcdChecked(benchmark::State& state) {
  std::string name = "Amount";
  SlotDesc d = MakeSlotDesc(TQvDataType::dtBCD, 0, 18, 2, false, &name);
  std::vector<std::byte> row(EvenSize(d.storage_size) + 2, std::byte{0});
  SlotWriteOptions o;
  o.check_precision = true;
  o.round_to_scale = true;
  std::array<std::uint8_t, kBcdBytes> rec;
  // 123456.789 has three decimals against a scale of 2, so the checked write must round it to
  // 123456.79, which the next lines verify before timing.
  BcdToBytes(StrToBcd("123456.789"), rec);
  WriteRaw(d, row.data(), rec.data(), kBcdSize, o);
  if (BcdToStr(ReadBcd(SlotData(d, row.data()))) != "123456.79")
    state.SkipWithError("rounding gave a wrong value");
  for (auto _ : state) {
    // The same three-decimal record is written each time, so every timed write decodes, checks,
    // rounds and checks again; ClobberMemory keeps the stores from being dropped.
    WriteRaw(d, row.data(), rec.data(), kBcdSize, o);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteBcdChecked);

}  // namespace
}  // namespace qv
