// vigilor: holds the kernel watchdog open and feeds it keep-alives until it is killed.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "error_text.h"
#include "memory_lock.h"
#include "metadata.h"
#include "sys.h"
#include "utc_time.h"
#include "watchdog_device.h"

namespace {

/// The shortest pause between cycles. An interval of zero or less would otherwise spin the
/// CPU; 100 ms still feeds a watchdog with a one-second timeout ten times over.
constexpr int64_t kMinPauseNs = 100'000'000;

/// How long the daemon's last line may take to reach its stream before the daemon ends.
constexpr int kLastWordsMs = 1000;

/// Formats one console line and queues it for the console process, which writes it with a
/// single write, unbuffered, so that each line reaches a pipe or file the moment it is
/// formed. The loop never waits for a stream: a line it cannot hand over is lost.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style on purpose; gnu::format checks every call.
[[gnu::format(printf, 3, 4)]] void say(const Console& console, int fd, const char* format, ...) {
  char line[kMaxLineBytes + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  queueLine(console, fd, line, len);
}

int64_t pauseNs(int32_t intervalSeconds) {
  // 64-bit product: a large interval must not overflow on its way to nanoseconds.
  int64_t ns = static_cast<int64_t>(intervalSeconds) * 1'000'000'000;
  return ns < kMinPauseNs ? kMinPauseNs : ns;
}

/// Runs the cycles for as long as the pause works. Returns the pause's failure: a loop that
/// cannot pause would spin, at realtime priority starving the very machine it feeds, so it
/// stops feeding instead and leaves the reset to the watchdog.
sys::Error pingLoop(const Console& console, int fd, int32_t defaultInterval, bool debug) {
  bool logNextPing = true;
  bool pingFailing = false;
  for (;;) {
    // Both settings are read afresh each cycle, interval first, so edits take effect on
    // the next cycle without a restart.
    int32_t interval = getPingInterval().value_or(defaultInterval);
    if (getDisabled().value_or(false)) {
      say(console, STDOUT_FILENO, "Vigilor disabled.\n");
    } else if (auto pinged = pingWatchdog(fd)) {
      if (logNextPing) say(console, STDOUT_FILENO, "Watchdog pinged at %s.\n", getUTCTime().text);
      logNextPing = logNextPing && debug;
      pingFailing = false;
    } else if (!pingFailing) {
      // A failed keep-alive changes nothing in the cycle (the watchdog decides), but it is
      // never logged as a keep-alive: one line when they start failing, not one per cycle.
      say(console, STDERR_FILENO, "Failed to ping watchdog: %s\n",
          describeError(pinged.error()).text);
      pingFailing = true;
    }
    if (auto paused = sys::sleepFor(pauseNs(interval)); !paused) return paused.error();
  }
}

}  // namespace

int main() {
  reserveStandardStreams();
  ignoreBrokenPipes();
  Console console = startConsole();
  // After the fork: a lock is not inherited, and only the daemon must never wait for a
  // page. Refused, it runs on as it would without.
  (void)lockMemory();
  auto opened = openWatchdog(kWatchdogPath);
  if (!opened) {
    char reason[160];
    describeOpenError(kWatchdogPath, opened.error(), reason, sizeof reason);
    say(console, STDERR_FILENO, "Failed to open watchdog device: %s\n", reason);
    finishConsole(console, kLastWordsMs);
    return 1;
  }
  // Held for the life of the process; the kernel closes it when the process ends.
  sys::ScopedFd device(*opened);

  int32_t timeout = getWatchdogTimeout(device.fd);
  int32_t defaultInterval = timeout / 2;
  int32_t interval = getPingInterval().value_or(defaultInterval);
  const char* debugEnv = std::getenv("DEBUG");
  bool debug = debugEnv != nullptr && std::strcmp(debugEnv, "true") == 0;

  say(console, STDOUT_FILENO, "Vigilor started. Timeout is %d seconds. Pinging every %d seconds.\n",
      static_cast<int>(timeout), static_cast<int>(interval));
  say(console, STDOUT_FILENO, "Debug mode if set to %s.\n", debug ? "true" : "false");

  sys::Error failed = pingLoop(console, device.fd, defaultInterval, debug);
  say(console, STDERR_FILENO, "Failed to pause between keep-alives: %s\n",
      describeError(failed).text);
  finishConsole(console, kLastWordsMs);
  return 1;
}
