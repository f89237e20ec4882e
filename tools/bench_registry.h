#pragma once
// The benchmarks `qvtool bench` runs, by name. Each runs one pass of its steps over the data
// folder, writing its log lines and step figures to a sink; the window's buttons run the same
// functions.

#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/bench_log.h"

namespace qv {

struct BenchDefinition {
  std::string_view name;  // "memtable", "clientdataset", "sqlite"
  std::string_view file;  // the data file it reads from the data folder
  // One run; `data_path` ends with '/'.
  void (*run)(const std::string& data_path, TBenchSink& sink);
};

// The benchmarks this build has, in the order `bench all` runs them.
std::span<const BenchDefinition> BenchDefinitions();
const BenchDefinition* FindBench(std::string_view name);

}  // namespace qv
