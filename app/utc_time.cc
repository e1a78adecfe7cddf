#include "utc_time.h"

#include <time.h>

// A device may well run past January 2038: a 32-bit time_t would then wrap to 1901.
static_assert(sizeof(time_t) >= 8,
              "the C library gives no 64-bit time_t: 32-bit glibc 2.34+ or musl 1.2+ needed");

#include <chrono>
#include <cstdio>

UtcText formatUTCTime(int64_t secondsSinceEpoch) {
  using namespace std::chrono;
  // The day and the second within it, split by hand: floor<days> takes the day back to
  // seconds, and that overflows for the last partial day at the bottom of int64.
  int64_t dayCount = secondsSinceEpoch / 86400;
  int64_t secondOfDay = secondsSinceEpoch % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --dayCount;
  }
  year_month_day date{sys_days{days{dayCount}}};
  hh_mm_ss clock{seconds{secondOfDay}};
  UtcText out;
  // NOLINTNEXTLINE(cert-err33-c): never cut: a year fits a short, so 22 characters at most.
  std::snprintf(out.text, sizeof out.text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return out;
}

UtcText getUTCTime() {
  // clock_gettime rather than system_clock::now: same call, and the seconds come whole.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return formatUTCTime(static_cast<int64_t>(now.tv_sec));
}
