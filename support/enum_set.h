#pragma once
// EnumSet lives in the runtime layer; this header keeps older include paths working.

#include "platform/rtl/enum_set.h"
