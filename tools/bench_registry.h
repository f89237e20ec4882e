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

// What one benchmark keeps between its runs (the dataset a button keeps in the window, so a
// second run starts from the state the first left).
class BenchSession {
 public:
  virtual ~BenchSession() = default;
  // One run; `data_path` ends with '/'.
  virtual void Run(const std::string& data_path, TBenchSink& sink) = 0;
};

struct BenchDefinition {
  std::string_view name;  // "memtable", "clientdataset", "sqlite"
  std::string_view file;  // the data file it reads from the data folder
  std::unique_ptr<BenchSession> (*open)();
};

// A benchmark that keeps nothing between runs.
template <void (*Fn)(const std::string&, TBenchSink&)>
std::unique_ptr<BenchSession> StatelessBench() {
  struct Session final : BenchSession {
    void Run(const std::string& data_path, TBenchSink& sink) override { Fn(data_path, sink); }
  };
  return std::make_unique<Session>();
}

// The benchmarks this build has, in the order `bench all` runs them.
std::span<const BenchDefinition> BenchDefinitions();
const BenchDefinition* FindBench(std::string_view name);

}  // namespace qv
