#pragma once
// The dataset framework's database error: the base of every data-access failure.

#include "platform/rtl/exception.h"

namespace qv {

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qv
