// The qvtool executable: hands its arguments to QvToolMain.

#include <iostream>
#include <string_view>
#include <vector>

#include "platform/rtl/large_alloc.h"
#include "tools/qvtool.h"

int main(int argc, char** argv) {
  qv::TuneHeapForLargeArrays();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return qv::QvToolMain(args, std::cout, std::cerr);
}
