/*
 * Holds the table of `qvtool` commands and the dispatcher that picks one by its first argument. A
 * help request is answered before the start-up registrations run. Otherwise a `StartUp` object
 * makes the registrations for the length of the command and undoes them on every exit path. Any
 * exception a command throws becomes exit code 1 with its message on stderr. Also holds the date
 * and time text helpers the commands print with.
 */
#include <array>
#include <cstdio>
#include <exception>
#include <ostream>

#include "dataset/dataset.h"
#include "dataset/dataset_storage.h"
#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "engine/dats_journal.h"
#include "engine/dats_view.h"
#include "platform/rtl/date_time.h"
#include "support/expr.h"
#include "support/factory.h"
#include "support/options.h"
#include "tools/qvtool.h"

namespace qv {

std::string DateText(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

// The milliseconds appear only when they are not zero, so (13, 45, 30, 250) gives "13:45:30.250"
// and (13, 45, 30, 0) gives "13:45:30".
std::string TimeText(int hour, int minute, int second, int msec) {
  char buf[32];
  if (msec != 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", hour, minute, second, msec);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
  }
  return buf;
}

// Splits the number into calendar and clock parts and joins the two texts with a space.
std::string DateTimeText(TDateTime date_time) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(date_time, y, mo, d, h, mi, s, ms);
  return DateText(y, mo, d) + ' ' + TimeText(h, mi, s, ms);
}
namespace {

// Add a new command here, after its definition in its own cmd_<name>.cpp.
const std::array<const QvToolCommand*, 7> kCommands = {
    &kEvalCommand,      &kQueryCommand,   &kGenCommand,  &kDumpCommand,
    &kImportCsvCommand, &kConvertCommand, &kBenchCommand};

bool IsHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

// `--help` anywhere after the command (`qvtool bench memtable --help`), or `-h` right after it.
bool AsksForHelp(std::span<const std::string_view> rest) {
  // `-h` counts only as the first argument, while `--help` counts wherever it stands.
  if (!rest.empty() && IsHelp(rest[0]))
    return true;
  for (std::string_view arg : rest) {
    if (arg == "--help")
      return true;
  }
  return false;
}

void PrintCommandList(std::ostream& out) {
  out << "Usage: qvtool <command> [arguments]\n"
         "       qvtool <command> --help\n\nCommands:\n";
  for (const QvToolCommand* c : kCommands) {
    // Pads names shorter than 10 characters to column 10 and puts a single space after longer
    // ones. "eval" gets 6 spaces, giving "  eval      evaluate...".
    out << "  " << c->name << std::string(c->name.size() < 10 ? 10 - c->name.size() : 1, ' ')
        << c->summary << "\n";
  }
}

// The registrations the application makes at start-up, undone when the command ends.
class StartUp {
 public:
  StartUp() {
    InitFactories();
    RegisterExpressionParser();
    RegisterViews();
    RegisterConstraints();
    RegisterAggregates();
    RegisterJournal();
    RegisterDataSetLayer();
    RegisterDataSetStorageFormats();
    // A console program asks for no wait cursor.
    SetManagerSilentMode(true);
  }
  ~StartUp() { TerminateFactories(); }
  StartUp(const StartUp&) = delete;
  StartUp& operator=(const StartUp&) = delete;
};

}  // namespace

std::span<const QvToolCommand* const> QvToolCommands() {
  return kCommands;
}

int QvToolMain(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  // No command gives the list on stderr and exit code 2.
  if (args.empty()) {
    PrintCommandList(err);
    return kToolUsage;
  }
  if (IsHelp(args[0])) {
    PrintCommandList(out);
    return kToolOk;
  }
  for (const QvToolCommand* c : kCommands) {
    if (c->name != args[0])
      continue;
    std::span<const std::string_view> rest = args.subspan(1);
    // Help is answered before `StartUp`, so it needs no registrations and no command runs.
    if (AsksForHelp(rest)) {
      out << c->usage;
      return kToolOk;
    }
    try {
      // Created inside the `try`, so an exception from the registrations is caught as well, and
      // the destructor undoes them both on return and on an exception.
      StartUp start_up;
      const int code = c->run(rest, out, err);
      // A command names what was wrong with its line; the usage follows once, here.
      if (code == kToolUsage)
        err << "\n" << c->usage;
      return code;
    } catch (const std::exception& e) {
      err << e.what() << "\n";
      return kToolFailed;
    }
  }
  err << "qvtool: unknown command \"" << args[0] << "\"\n";
  PrintCommandList(err);
  return kToolUsage;
}

}  // namespace qv
