#include "platform/cel/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace vesnar::platform::cel::detail {
namespace {

// Named zones give the offsets the C library gives for the same zone file,
// at instants every 97 hours from 1950 to 2030 (within the transitions the
// files hold), read twice so that the second answer comes from what the
// first read kept.
TEST(ZoneOffset, NamedZonesAgreeWithTheCLibrary) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  for (const char* zone : {"Europe/Paris", "America/Los_Angeles", "Australia/Lord_Howe", "Asia/Kolkata", "UTC"}) {
    ::setenv("TZ", (std::string(":") + zone).c_str(), 1);
    ::tzset();
    for (int round = 0; round < 2; ++round) {
      for (std::time_t at = -631152000; at < 1893456000; at += 97 * 3600) {
        std::tm local{};
        ASSERT_NE(::localtime_r(&at, &local), nullptr);
        auto offset = zone_offset(zone, at);
        ASSERT_TRUE(offset.has_value()) << zone;
        ASSERT_EQ(*offset, local.tm_gmtoff) << zone << " at " << at;
      }
    }
  }
  if (saved) ::setenv("TZ", saved_tz.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(ZoneOffset, UnknownNamesStayUnknownWhenAskedAgain) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(zone_offset("Mars/Olympus", 0).has_value());
    EXPECT_FALSE(zone_offset("America", 0).has_value());
  }
}

}  // namespace
}  // namespace vesnar::platform::cel::detail
