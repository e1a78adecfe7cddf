// vigilor: holds the kernel watchdog open and feeds it keep-alives until it is killed.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "metadata.h"
#include "sys.h"
#include "utc_time.h"
#include "watchdog_device.h"

namespace {

/// The shortest pause between cycles. An interval of zero or less would otherwise spin the
/// CPU; 100 ms still feeds a watchdog with a one-second timeout ten times over.
constexpr int64_t kMinPauseNs = 100'000'000;

/// Formats one console line and sends it with a single write, unbuffered, so that each
/// line reaches a pipe or file the moment it is formed. A stream that cannot take the line
/// at once loses it: the console must never hold up the keep-alives.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style on purpose; gnu::format checks every call.
[[gnu::format(printf, 2, 3)]] void say(int fd, const char* format, ...) {
  char line[192];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  (void)writeLineNow(fd, line, len);
}

int64_t pauseNs(int32_t intervalSeconds) {
  // 64-bit product: a large interval must not overflow on its way to nanoseconds.
  int64_t ns = static_cast<int64_t>(intervalSeconds) * 1'000'000'000;
  return ns < kMinPauseNs ? kMinPauseNs : ns;
}

[[noreturn]] void pingLoop(int fd, int32_t defaultInterval, bool debug) {
  bool logNextPing = true;
  for (;;) {
    // Both settings are read afresh each cycle, interval first, so edits take effect on
    // the next cycle without a restart.
    int32_t interval = getPingInterval().value_or(defaultInterval);
    if (getDisabled().value_or(false)) {
      say(STDOUT_FILENO, "Vigilor disabled.\n");
    } else {
      (void)pingWatchdog(fd);  // A failed keep-alive changes nothing: the watchdog decides.
      if (logNextPing) say(STDOUT_FILENO, "Watchdog pinged at %s.\n", getUTCTime().text);
      logNextPing = logNextPing && debug;
    }
    sys::sleepFor(pauseNs(interval));
  }
}

}  // namespace

int main() {
  reserveStandardStreams();  // before the device is opened, so it can never be a console
  ignoreBrokenPipes();
  auto opened = openWatchdog(kWatchdogPath);
  if (!opened) {
    char reason[160];
    describeOpenError(kWatchdogPath, opened.error(), reason, sizeof reason);
    say(STDERR_FILENO, "Failed to open watchdog device: %s\n", reason);
    return 1;
  }
  // Held for the life of the process; the kernel closes it when the process ends.
  sys::ScopedFd device(*opened);

  int32_t timeout = getWatchdogTimeout(device.fd);
  int32_t defaultInterval = timeout / 2;
  int32_t interval = getPingInterval().value_or(defaultInterval);
  const char* debugEnv = std::getenv("DEBUG");
  bool debug = debugEnv != nullptr && std::strcmp(debugEnv, "true") == 0;

  say(STDOUT_FILENO, "Vigilor started. Timeout is %d seconds. Pinging every %d seconds.\n",
      static_cast<int>(timeout), static_cast<int>(interval));
  say(STDOUT_FILENO, "Debug mode if set to %s.\n", debug ? "true" : "false");

  pingLoop(device.fd, defaultInterval, debug);
}
