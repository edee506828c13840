// Every custom lint run of the lint suite reads the manual clock and every
// bounded task is awaited for a day (support/manual_clock.h): the fixtures'
// handlers end by their own limits however long a busy machine takes.
#include "support/manual_clock.h"

namespace {

[[maybe_unused]] const ::testing::Environment* const kManualRunClock =
    ::testing::AddGlobalTestEnvironment(new vesnar::lua_lint::testing::ManualRunClock);

}  // namespace
