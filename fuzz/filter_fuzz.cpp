// Fuzz target of filter expressions: reads arbitrary text with the client's expression builder,
// hands the binary tree to the engine's evaluator and runs it over a few rows; or hands the
// bytes themselves to the evaluator as a binary tree.
//
// Input: byte 0 holds the filter options (bits 0-1) and the parser options (bits 2-7); byte 1
// bit 0 chooses "," as the decimal separator, bit 1 reads the rest as a binary expression
// instead of text, bit 2 turns the Unicode flag off. The rest is the UTF-8 text or the bytes.
//
// Links: qv_clientdataset and qv_ds_filter.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "clientdataset/filter_expr.h"
#include "dsengine/ds_column_data.h"
#include "dsengine/ds_filter.h"
#include "platform/rtl/exception.h"

namespace {

using qv::TFieldType;
using qv::dsengine::DsColumnData;

constexpr std::size_t kRows = 3;

// Three rows, the last one blank in every column.
struct Store {
  std::vector<std::uint8_t> text8 = {'L', 'a', 'r', 'k', 'm', 'o', 'o', 'r', 0xC9, 'a'};
  std::vector<std::uint64_t> text8_offsets = {0, 8, 10, 10};
  std::vector<std::uint8_t> wide = {'Z', 0, 'o', 0, 0xEB, 0, 0xA3, 0x03};
  std::vector<std::uint64_t> wide_offsets = {0, 6, 8, 8};
  std::vector<std::int32_t> qty = {3, -7, 0};
  std::vector<double> price = {1.5, -0.25, 0};
  std::vector<std::int32_t> born = {737800, 730000, 0};
  std::vector<std::int16_t> active = {1, 0, 0};
  std::vector<std::uint8_t> amount = std::vector<std::uint8_t>(18 * kRows, 0);
  std::vector<std::uint64_t> nulls = {std::uint64_t{1} << 2};
  std::vector<DsColumnData> columns;
  std::vector<qv::TFilterField> fields;

  Store() {
    amount[0] = 4;
    amount[1] = 2;
    amount[2] = 0x12;
    amount[3] = 0x50;  // 12.50
    auto fixed = [this](std::uint32_t type, std::uint32_t width, const void* data) {
      columns.push_back({type, 0, width, width, static_cast<const std::uint8_t*>(data), nullptr,
                         nullptr, nulls.data()});
    };
    columns.push_back({1, 0, 30, 0, nullptr, text8_offsets.data(), text8.data(), nulls.data()});
    columns.push_back({26, 0, 20, 0, nullptr, wide_offsets.data(), wide.data(), nulls.data()});
    fixed(6, 4, qty.data());
    fixed(7, 8, price.data());
    fixed(2, 4, born.data());
    fixed(4, 2, active.data());
    fixed(8, 18, amount.data());
    const struct {
      const char* name;
      TFieldType type;
      int size;
    } defs[] = {{"Company", TFieldType::ftString, 30}, {"Name", TFieldType::ftWideString, 20},
                {"Qty", TFieldType::ftInteger, 0},     {"Price", TFieldType::ftFloat, 0},
                {"Born", TFieldType::ftDate, 0},       {"Active", TFieldType::ftBoolean, 0},
                {"Amount", TFieldType::ftBCD, 2}};
    for (const auto& d : defs) {
      qv::TFilterField f;
      f.name = d.name;
      f.data_type = d.type;
      f.size = d.size;
      f.field_no = static_cast<std::int32_t>(fields.size() + 1);
      fields.push_back(f);
    }
  }
};

void Evaluate(std::span<const std::uint8_t> expr, const Store& store) {
  qv::dsengine::DsFilter filter;
  const std::uint32_t status = filter.Compile(expr, store.columns);
  if (status >= 0x10000)
    __builtin_trap();
  for (std::size_t r = 0; r < kRows; ++r)
    filter.Matches(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Store store;
  if (size < 2)
    return 0;
  const std::uint8_t options = data[0];
  const std::uint8_t mode = data[1];
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  if (mode & 2) {
    Evaluate(rest, store);
    return 0;
  }
  const qv::TFilterOptions filter_options = qv::TFilterOptions::FromBits(options & 3);
  const qv::TParserOptions parser_options = qv::TParserOptions::FromBits(options >> 2);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::vector<bool> deps;
  try {
    qv::TExprParser parser(store.fields, text, filter_options, parser_options, "Company", &deps,
                           qv::ClientDataSetFieldMap(), (mode & 4) == 0, (mode & 1) ? u',' : u'.');
    if (parser.DataSize() > 0xFFFF)
      __builtin_trap();
    Evaluate(parser.FilterData(), store);
  } catch (const qv::Exception&) {
    // A rejected text: the parser's errors and the value conversions' errors.
  }
  return 0;
}
