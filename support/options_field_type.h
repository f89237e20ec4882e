#pragma once
// TFieldType lives in the dataset framework; this header keeps older include paths working.

#include "platform/db/field_type.h"
