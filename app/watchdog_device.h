// The daemon's whole contact with the kernel watchdog: open the device, ask its timeout
// once, send keep-alives. Nothing is ever written to it, so the daemon never disarms it:
// when the keep-alives stop, for whatever reason, the device resets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "sys.h"

inline constexpr const char kWatchdogPath[] = "/dev/watchdog";

/// The timeout assumed when the driver will not report one.
inline constexpr int32_t kDefaultTimeoutSeconds = 10;

/// Opens the watchdog at `path` read-write; never creates it. Opening arms the watchdog.
/// The descriptor is never one of the console streams 0, 1 and 2, whatever is open.
std::expected<int, sys::Error> openWatchdog(const char* path);

/// Writes the text of an open failure into `out`: "open PATH: " and the lower-case
/// description of the error, as in "open /dev/watchdog: no such file or directory".
void describeOpenError(const char* path, sys::Error error, char* out, size_t outSize);

/// The driver's timeout in seconds, unchecked (zero or negative is passed on), or
/// kDefaultTimeoutSeconds when the request fails for any reason.
int32_t getWatchdogTimeout(int fd);

/// Sends one keep-alive request. Not retried: the caller decides what a failure means.
std::expected<void, sys::Error> pingWatchdog(int fd);
