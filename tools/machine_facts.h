#pragma once
// What makes benchmark figures comparable across machines: the processor, memory, kernel,
// compiler, library versions, the commit and the date. The reports and the JSON of `qvtool
// bench` carry them.
//
//   const MachineFacts facts = ReadMachineFacts();
//   PrintMachineFactsJson(facts, out);   // {"cpu": "...", "cores": 2, ...}

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct MachineFacts {
  std::string cpu;                // the processor's model name
  int cores = 0;                  // logical processors the process may use
  std::int64_t memory_bytes = 0;  // total physical memory
  std::string kernel;             // "Linux 6.1.0-..."
  std::string compiler;           // the compiler this program was built with
  std::string sqlite;             // the SQLite library's version
  std::string icu;                // the ICU library's version
  std::string commit;             // the commit the build was configured at ("" when unknown)
  std::string date;               // now, UTC, "yyyy-mm-ddThh:nn:ssZ"
};

MachineFacts ReadMachineFacts();

// The facts as (label, text) pairs, in the order the reports list them.
std::vector<std::pair<std::string, std::string>> MachineFactLines(const MachineFacts& facts);
// {"cpu": .., "cores": .., "memory_bytes": .., "kernel": .., "compiler": .., "sqlite": ..,
//  "icu": .., "commit": .., "date": ..}
void PrintMachineFactsJson(const MachineFacts& facts, std::ostream& out);

}  // namespace qv
