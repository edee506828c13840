// lint::index::targets: what a custom lint registration targets. A selector
// is an entity address (steps and an optional JSON pointer) exactly as the
// address grammar parses it; registration validation decides which classes
// and pointers are accepted, selection decides what it matches.
#pragma once

#include "address/address.h"

namespace vesnar::lint::index::targets {

// The parsed target of a registration; its display() is the selector text
// that duplicate detection compares.
using RegisteredLintSelector = address::Address;

}  // namespace vesnar::lint::index::targets
