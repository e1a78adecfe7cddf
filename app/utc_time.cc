#include "utc_time.h"

#include <time.h>

// A device may well run past January 2038: a 32-bit time_t would then wrap to 1901.
static_assert(sizeof(time_t) >= 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

#include <chrono>
#include <cstdio>

UtcText formatUTCTime(int64_t secondsSinceEpoch) {
  using namespace std::chrono;
  sys_seconds t{seconds{secondsSinceEpoch}};
  sys_days day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss clock{t - day};
  UtcText out;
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
