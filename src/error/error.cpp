// The error type is header-only; this unit keeps the engine library non-empty
// and checks that the header stands alone.
#include "error/error.h"
