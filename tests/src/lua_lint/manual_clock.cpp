// Every run of this suite reads the manual clock and every bounded task is
// awaited for a day (support/manual_clock.h).
#include "support/manual_clock.h"

namespace {

[[maybe_unused]] const ::testing::Environment* const kManualRunClock =
    ::testing::AddGlobalTestEnvironment(new vesnar::lua_lint::testing::ManualRunClock);

}  // namespace
