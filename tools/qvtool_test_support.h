// What a qvtool command line gives back, for the tools' tests: the exit code and both streams.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qvtool.h"

namespace qv::tools_test {

struct Result {
  int code;
  std::string out;
  std::string err;
};

inline Result RunTool(std::vector<std::string_view> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = QvToolMain(args, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace qv::tools_test
