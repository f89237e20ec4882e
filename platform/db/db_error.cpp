#include "platform/db/db_error.h"
