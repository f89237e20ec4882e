#pragma once
// qvtool: the command-line tools. `qvtool <command> [arguments]`, one command per file
// (cmd_<name>.cpp), all listed in the table of qvtool_commands.cpp.
//
//   qvtool --help              lists the commands
//   qvtool <command> --help    describes one command
//
// Exit codes: 0 success, 1 the command failed (the error's whole message on stderr), 2 the
// command line was wrong.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace qv {

inline constexpr int kToolOk = 0;
inline constexpr int kToolFailed = 1;
inline constexpr int kToolUsage = 2;

// One subcommand.
struct QvToolCommand {
  std::string_view name;
  std::string_view summary;  // one line for `qvtool --help`
  std::string_view usage;    // the text of `qvtool <name> --help`
  // Runs the command with the arguments after its name; answers the exit code.
  int (*run)(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
};

// The commands, in the order `qvtool --help` lists them.
std::span<const QvToolCommand* const> QvToolCommands();

// The whole tool: `args` are the arguments after the program name. Runs the start-up
// registrations, dispatches to the command and shuts the registries down again.
int QvToolMain(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// Dates and times as the commands print them: "yyyy-mm-dd" and "hh:nn:ss", with ".zzz" when the
// milliseconds are not 0.
std::string DateText(int year, int month, int day);
std::string TimeText(int hour, int minute, int second, int msec);
// A date-time number as "yyyy-mm-dd hh:nn:ss[.zzz]".
std::string DateTimeText(double date_time);

// The commands.
extern const QvToolCommand kEvalCommand;
extern const QvToolCommand kQueryCommand;
extern const QvToolCommand kGenCommand;
extern const QvToolCommand kDumpCommand;
extern const QvToolCommand kImportCsvCommand;
extern const QvToolCommand kBenchCommand;
extern const QvToolCommand kConvertCommand;

}  // namespace qv
