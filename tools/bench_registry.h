#pragma once
// The benchmarks `qvtool bench` runs, by name. Each runs one pass of its steps over the data
// folder, writing its log lines and step figures to a sink; the window's buttons run the same
// functions.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/bench_log.h"

namespace qv {

// What a run searches: `value` in the field `field` (each implementation builds its index on
// that field), showing the field `show` of the record found. The default is the window's search.
struct BenchSearch {
  std::string field = "Company";
  std::string value = "Larkmoor";
  std::string show = "Contact";
};

// What one benchmark keeps between its runs (the dataset a button keeps in the window, so a
// second run starts from the state the first left).
class BenchSession {
 public:
  virtual ~BenchSession() = default;
  // One run; `data_path` ends with '/'.
  virtual void Run(const std::string& data_path, const BenchSearch& search, TBenchSink& sink) = 0;
};

struct BenchDefinition {
  std::string_view name;  // "memtable", "clientdataset", "sqlite"
  std::string_view file;  // the data file it reads from the data folder
  std::unique_ptr<BenchSession> (*open)();
};

// The benchmarks this build has, in the order `bench all` runs them.
std::span<const BenchDefinition> BenchDefinitions();
const BenchDefinition* FindBench(std::string_view name);

}  // namespace qv
