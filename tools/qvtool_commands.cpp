#include <array>
#include <exception>
#include <ostream>

#include "support/expr.h"
#include "support/factory.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

// Add a new command here, after its definition in its own cmd_<name>.cpp.
const std::array<const QvToolCommand*, 2> kCommands = {&kEvalCommand, &kQueryCommand};

bool IsHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

void PrintCommandList(std::ostream& out) {
  out << "Usage: qvtool <command> [arguments]\n"
         "       qvtool <command> --help\n\nCommands:\n";
  for (const QvToolCommand* c : kCommands) {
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
    if (!rest.empty() && IsHelp(rest[0])) {
      out << c->usage;
      return kToolOk;
    }
    try {
      StartUp start_up;
      return c->run(rest, out, err);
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
