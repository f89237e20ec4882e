// Per-row evaluation of prepared filter expressions: the hot path of filtered views.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/expr.h"
#include "support/expr_internal.h"

namespace qv {
namespace {

// A table of rows with a string and two numbers; the current row is the position.
class TableSource final : public TInterfacedObject, public IQvStanExpressionDataSource {
 public:
  struct Row {
    std::string company;
    std::int32_t qty;
    double price;
  };
  // The fixed seed gives the same rows on every run: company numbers below 100000, Qty 0..999 and
  // Price 0.00..999.99 in steps of 0.01.
  explicit TableSource(std::size_t n) {
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < n; ++i) {
      rows_.push_back({"Company number " + std::to_string(rng() % 100000),
                       static_cast<std::int32_t>(rng() % 1000), (rng() % 100000) / 100.0});
    }
  }
  // No interface is ever handed out; the parser and evaluator receive this object as a direct
  // pointer.
  bool QueryInterface(const TGUID&, void**) override { return false; }
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }
  // Only the three names resolve, to indexes 0, 1 and 2; any other name answers -1.
  std::int32_t VarIndexOf(std::string_view name) override {
    return name == "Company" ? 0 : name == "Qty" ? 1 : name == "Price" ? 2 : -1;
  }
  TQvDataType VarDataTypeOf(std::int32_t i) override {
    return i == 0   ? TQvDataType::dtAnsiString
           : i == 1 ? TQvDataType::dtInt32
                    : TQvDataType::dtDouble;
  }
  TQvExpressionScopeKind VarScopeOf(std::int32_t) override {
    return TQvExpressionScopeKind::ckField;
  }
  // The untyped read builds a Variant per call; with typed_ false every evaluation goes through
  // here.
  Variant ReadVar(std::int32_t i) override {
    const Row& r = rows_[pos_];
    return i == 0 ? Variant::FromAnsi(r.company) : i == 1 ? Variant(r.qty) : Variant(r.price);
  }
  void WriteVar(std::int32_t, const Variant&) override {}
  Variant SubAggregateValueOf(std::int32_t) override { return Variant::Null(); }
  void* CurrentPosition() override { return &rows_[pos_]; }
  // Ignored; Seek moves the current row instead.
  void SetCurrentPosition(void*) override {}
  std::int32_t RowNumber() override { return static_cast<std::int32_t>(pos_ + 1); }
  std::string DatabaseName() override { return {}; }
  std::string UserName() override { return {}; }
  // The view points into the row's own string, so it stays valid while rows_ is unchanged.
  ExprVarRead ReadVarAnsi(std::int32_t i, std::string_view& out) override {
    if (i != 0 || !typed_)
      return ExprVarRead::kUnsupported;
    out = rows_[pos_].company;
    return ExprVarRead::kValue;
  }

  // Both numeric columns are widened to long double; Company answers kUnsupported.
  ExprVarRead ReadVarNumber(std::int32_t i, long double& out) override {
    if (i == 0 || !typed_)
      return ExprVarRead::kUnsupported;
    out = i == 1 ? rows_[pos_].qty : rows_[pos_].price;
    return ExprVarRead::kValue;
  }

  std::size_t size() const { return rows_.size(); }
  void Seek(std::size_t pos) { pos_ = pos; }
  // False makes every typed read answer kUnsupported, so the evaluator takes its Variant paths and
  // the two timings can be compared.
  bool typed_ = true;

 private:
  std::vector<Row> rows_;
  std::size_t pos_ = 0;
};

// Prepares the filter once, checks it outside the timing, then times full passes over the 10000
// rows.
void BM_Filter(benchmark::State& state, const char* text, bool typed) {
  IntfPtr<TableSource> source(new TableSource(10000));
  source->typed_ = typed;
  // The parser is built directly rather than taken from the factory registry.
  IntfPtr<TQvExpressionParser> parser(new TQvExpressionParser());
  auto ev = parser->PrepareExpression(source.get(), text, {}, {TQvParserOption::poCheck}, "");
  std::size_t hits = 0;
  for (std::size_t i = 0; i < source->size(); ++i) {
    source->Seek(i);
    hits += ev->EvaluateValue().ToBoolean();
  }
  // A filter that selects all rows or none would not exercise both outcomes of the comparison.
  if (hits == 0 || hits == source->size())
    std::abort();  // the filter must select some rows
  for (auto _ : state) {
    for (std::size_t i = 0; i < source->size(); ++i) {
      source->Seek(i);
      benchmark::DoNotOptimize(ev->EvaluateValue());
    }
  }
  // One item is one row evaluated.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * source->size()));
}

BENCHMARK_CAPTURE(BM_Filter, int_gt_const_typed, "Qty > 500", true);
BENCHMARK_CAPTURE(BM_Filter, int_gt_const_variant, "Qty > 500", false);
BENCHMARK_CAPTURE(BM_Filter, double_between, "Price BETWEEN 100 AND 200", true);
BENCHMARK_CAPTURE(BM_Filter, string_ge_typed, "Company >= 'Company number 5'", true);
BENCHMARK_CAPTURE(BM_Filter, string_ge_variant, "Company >= 'Company number 5'", false);
BENCHMARK_CAPTURE(BM_Filter, like_typed, "Company LIKE '%number 1%'", true);
BENCHMARK_CAPTURE(BM_Filter, like_variant, "Company LIKE '%number 1%'", false);
BENCHMARK_CAPTURE(BM_Filter, and_or, "Qty > 500 AND (Price < 300 OR Company LIKE '%9')", true);

// A long literal after "%" over a long run of its own first character: the work grows with the
// value, not with value x pattern.
void BM_LikeLongRun(benchmark::State& state) {
  // With range 1000 the value is 1000 'a' characters, and the pattern needs 200 'a' characters
  // followed by a 'b'.
  const std::string value(static_cast<std::size_t>(state.range(0)), 'a');
  const ExprLikePattern<char> pattern("%" + std::string(200, 'a') + "b%", '\t');
  // Aborts unless the all-'a' value fails to match and the same value with a 'b' appended matches.
  if (pattern.Match(value) || !pattern.Match(value + "b"))
    std::abort();
  for (auto _ : state)
    benchmark::DoNotOptimize(pattern.Match(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
// Two value lengths show how the time scales with the value.
BENCHMARK(BM_LikeLongRun)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace qv
