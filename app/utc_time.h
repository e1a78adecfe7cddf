// Wall-clock time as RFC 3339 text in UTC, for the keep-alive log line.
#pragma once

#include <cstdint>

/// "YYYY-MM-DDTHH:MM:SSZ" and its terminating NUL, with room for years past 9999.
struct UtcText {
  char text[32];
};

/// Formats `secondsSinceEpoch` (Unix time, UTC) as "YYYY-MM-DDTHH:MM:SSZ". Uses calendar
/// arithmetic only, so TZ and the time-zone database play no part.
UtcText formatUTCTime(int64_t secondsSinceEpoch);

/// The current wall-clock time, formatted by formatUTCTime; fractions of a second are cut.
UtcText getUTCTime();
