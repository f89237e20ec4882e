/*
 * Gathers the facts that make benchmark figures comparable and renders them two ways.
 * ReadMachineFacts fills one MachineFacts from /proc/cpuinfo, sysconf, uname, compile-time macros,
 * the SQLite and ICU libraries and the current UTC time. MachineFactLines turns the filled struct
 * into labelled report lines, and PrintMachineFactsJson turns it into one JSON object. When their
 * calls fail, memory and kernel keep their defaults of 0 and "".
 */
#include "tools/machine_facts.h"

#include <sqlite3.h>
#include <sys/utsname.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <ostream>
#include <thread>

#include "tools/bench_harness.h"

#ifndef QV_COMMIT
// The build may define QV_COMMIT as a string literal; without it the commit is "", which
// MachineFactLines shows as "unknown".
#define QV_COMMIT ""
#endif

namespace qv {
namespace {

// Returns the text after the colon of the first "model name" line that has a colon, with leading
// blanks and tabs dropped: "model name\t: Xeon" gives "Xeon". A colon with nothing after it gives
// "", and no such line or no readable file gives "unknown".
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("model name")) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? "" : line.substr(start);
      }
    }
  }
  return "unknown";
}

// Adjacent string literals join at compile time, so the version macro becomes part of one literal.
std::string Compiler() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

MachineFacts ReadMachineFacts() {
  MachineFacts f;
  f.cpu = CpuModel();
  // hardware_concurrency may return 0 when it cannot tell, and cores is then 0.
  f.cores = static_cast<int>(std::thread::hardware_concurrency());
  // sysconf returns -1 on failure, so memory_bytes stays 0 unless both the page count and the page
  // size are positive.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0)
    f.memory_bytes = static_cast<std::int64_t>(pages) * page_size;
  utsname u{};
  if (::uname(&u) == 0)
    f.kernel = std::string(u.sysname) + " " + u.release;
  f.compiler = Compiler();
  f.sqlite = sqlite3_libversion();
  UVersionInfo icu{};
  u_getVersion(icu);
  char icu_text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(icu, icu_text);
  f.icu = icu_text;
  f.commit = QV_COMMIT;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[32];
  // The format yields 20 characters plus the terminator, well within the 32-byte buffer.
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  f.date = date;
  return f;
}

std::vector<std::pair<std::string, std::string>> MachineFactLines(const MachineFacts& f) {
  // Memory is shown in whole MiB by integer division: 2147483648 bytes gives "2048 MiB".
  return {{"CPU", f.cpu + " (" + std::to_string(f.cores) + " cores)"},
          {"memory", std::to_string(f.memory_bytes / (1024 * 1024)) + " MiB"},
          {"kernel", f.kernel},
          {"compiler", f.compiler},
          {"SQLite", f.sqlite},
          {"ICU", f.icu},
          {"commit", f.commit.empty() ? std::string("unknown") : f.commit},
          {"date", f.date}};
}

void PrintMachineFactsJson(const MachineFacts& f, std::ostream& out) {
  // Strings go through JsonString and numbers are printed bare; the commit is printed as it is,
  // even when empty.
  out << "{\"cpu\": " << JsonString(f.cpu) << ", \"cores\": " << f.cores
      << ", \"memory_bytes\": " << f.memory_bytes << ", \"kernel\": " << JsonString(f.kernel)
      << ", \"compiler\": " << JsonString(f.compiler) << ", \"sqlite\": " << JsonString(f.sqlite)
      << ", \"icu\": " << JsonString(f.icu) << ", \"commit\": " << JsonString(f.commit)
      << ", \"date\": " << JsonString(f.date) << "}";
}

}  // namespace qv
