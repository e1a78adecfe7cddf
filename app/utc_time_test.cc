#include "utc_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(FormatUTCTime, FixedInstants) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // leap day of a century divisible by 400
      {1709251199, "2024-02-29T23:59:59Z"},  // last second of a leap day
      {1709251200, "2024-03-01T00:00:00Z"}, {1798761599, "2026-12-31T23:59:59Z"},
      {2147483647, "2038-01-19T03:14:07Z"},  // the last second a 32-bit time_t holds
      {2147483648, "2038-01-19T03:14:08Z"}, {2208988800, "2040-01-01T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year: Feb 28 is followed by Mar 1
      {4107542399, "2100-02-28T23:59:59Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_STREQ(formatUTCTime(c.seconds).text, c.text) << c.seconds;
}

TEST(FormatUTCTime, EndsOfTheRangeKeepTheTimeOfDay) {
  // Far outside any clock, but defined: the year wraps, the time of day stays exact.
  EXPECT_TRUE(std::string(formatUTCTime(INT64_MIN).text).ends_with("T08:29:52Z"));
  EXPECT_TRUE(std::string(formatUTCTime(INT64_MAX).text).ends_with("T15:30:07Z"));
}

// The bounds come from CLOCK_REALTIME, as getUTCTime's do: time(2) reads the kernel's
// tick-updated copy of the clock, which can still show the previous second for a few
// milliseconds after CLOCK_REALTIME has passed it.
int64_t realtimeSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(GetUTCTime, IsNowInUTCWhateverTZSays) {
  // A zone far from UTC: a local-time formatter would be off by hours.
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  int64_t before = realtimeSeconds();
  std::string got = getUTCTime().text;
  int64_t after = realtimeSeconds();
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(got == formatUTCTime(before).text || got == formatUTCTime(after).text) << got;
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.back(), 'Z');
}

}  // namespace
