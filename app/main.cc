// vigilor: holds the kernel watchdog open and feeds it keep-alives until it is killed.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "error_text.h"
#include "exec_ban.h"
#include "memory_lock.h"
#include "settings_reader.h"
#include "sys.h"
#include "utc_time.h"
#include "watchdog_device.h"

namespace {

/// The shortest pause between cycles. An interval of zero or less would otherwise spin the
/// CPU; 100 ms still feeds a watchdog with a one-second timeout ten times over.
constexpr int64_t kMinPauseNs = 100'000'000;

/// How long the daemon's last line may take to reach its stream before the daemon ends.
constexpr int kLastWordsMs = 1000;

/// A kind of helper, as its line names it, and what the daemon does where no new one of that
/// kind can be started.
struct HelperKind {
  const char* name;
  const char* instead;
};
constexpr HelperKind kConsoleProcess{"Console process", "writing lines directly"};
constexpr HelperKind kSettingsReader{"Settings reader", "reading the settings directly"};
constexpr HelperKind kSpawner{"Spawner", "starting one later"};

/// The line that tells a helper was found gone. Queued to standard error, it may find that
/// stream's console process gone too, which gets its line as well: one line per helper
/// found gone.
void sayGone(Console& console, HelperKind kind, HelperGone gone, bool replaced) {
  static constexpr const char* kHow[] = {"", "ended", "stopped", "not answering"};
  for (int lines = 0; gone != HelperGone::kNo && lines < 2; ++lines) {
    char line[kMaxLineBytes + 1];
    int n = std::snprintf(line, sizeof line, "%s %s; %s.\n", kind.name,
                          kHow[static_cast<int>(gone)], replaced ? "starting a new one" : kind.instead);
    if (n <= 0) return;
    gone = queueLine(console, STDERR_FILENO, line, static_cast<size_t>(n));
    kind = kConsoleProcess;
    replaced = console.streams[1].pid >= 0;
  }
}

/// Formats one console line and queues it for its console process, which writes it with a
/// single write, unbuffered, so that each line reaches a pipe or file the moment it is
/// formed. The loop never waits for a stream: a line it cannot hand over is lost.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style on purpose; gnu::format checks every call.
[[gnu::format(printf, 3, 4)]] void say(Console& console, int fd, const char* format, ...) {
  char line[kMaxLineBytes + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  HelperGone gone = queueLine(console, fd, line, len);
  sayGone(console, kConsoleProcess, gone, console.streams[fd == STDERR_FILENO].pid >= 0);
}

/// How long before each keep-alive its settings are asked for. On healthy storage both files
/// are read in well under a millisecond from the page cache, and in a few milliseconds from
/// cold flash, so every keep-alive still follows its own reads, as if they were made in-line;
/// a busy CPU (the readers run at the daemon's priority) gets a tenfold margin on top. A read
/// that takes longer is taken by a later cycle, and until then that setting's value in force
/// stays.
constexpr int64_t kLeadNs = 100'000'000;

/// How long keep-alives go on without a settings read that came back. Feeding for ever on the last
/// values would hide a dead file system; stopping at the first slow read would reset a
/// machine that is only busy: under memory pressure on throttled flash single reads took up
/// to 5.4 s, against a 6 s timeout. Three timeouts, and never less than 30 s (more than five
/// of those reads in a row), then leave the reset to the watchdog, one timeout later.
int64_t unreadLimitNs(int32_t timeoutSeconds) {
  int64_t seconds = 3 * static_cast<int64_t>(timeoutSeconds);
  return (seconds < 30 ? 30 : seconds) * 1'000'000'000;
}

/// How long the daemon waits for its first reads, before it opens (and so arms) the device.
/// Longer than a cycle's lead, so that the start-up line shows the interval set even on a
/// loaded machine; it is spent only when storage already stalls at start, and a watchdog
/// already running (armed by the boot loader, or fed by an instance that just crashed) still
/// has the rest of its timeout.
constexpr int64_t kStartWaitNs = 500'000'000;

/// Takes the answers that have come into `settings`, and says what became of helpers found
/// gone.
void takeSettings(Console& console, SettingsReader& reader, Settings& settings) {
  Collected collected = collectSettings(reader, settings);
  for (int which = 0; which < 2; ++which)
    sayGone(console, kSettingsReader, collected.gone[which], reader.two[which].helper.pid >= 0);
  // Spawners are found gone as helpers are started, by a collection or by a line.
  for (Spawner& spawner : reader.spawners->two) {
    sayGone(console, kSpawner, spawner.gone, spawner.socket >= 0);
    spawner.gone = HelperGone::kNo;
  }
}

/// Since when the storage of one setting or the other has not answered. Each must answer: a
/// missing file's lookup, which the cache answers, says nothing of the other's storage.
int64_t answeredAt(const SettingsReader& reader) {
  return std::min(reader.two[0].answeredAt, reader.two[1].answeredAt);
}

int32_t intervalOf(const Settings& settings, int32_t defaultInterval) {
  return settings.hasInterval ? settings.interval : defaultInterval;
}

int64_t pauseNs(int32_t intervalSeconds) {
  // 64-bit product: a large interval must not overflow on its way to nanoseconds.
  int64_t ns = static_cast<int64_t>(intervalSeconds) * 1'000'000'000;
  return ns < kMinPauseNs ? kMinPauseNs : ns;
}

/// Runs the cycles for as long as the pause works. Returns the pause's failure: a loop that
/// cannot pause would spin, at realtime priority starving the very machine it feeds, so it
/// stops feeding instead and leaves the reset to the watchdog.
sys::Error pingLoop(Console& console, int fd, SettingsReader& reader, Settings settings,
                    int32_t defaultInterval, int64_t unreadLimit, bool debug) {
  bool logNextPing = true;
  bool pingFailing = false;
  bool starved = false;
  for (;;) {
    bool unread = sys::monotonicNs() - answeredAt(reader) >= unreadLimit;
    if (settings.disabled) {
      say(console, STDOUT_FILENO, "Vigilor disabled.\n");
    } else if (unread) {
      if (!starved)
        say(console, STDERR_FILENO, "Settings unreadable for %lld seconds: no more keep-alives.\n",
            static_cast<long long>(unreadLimit / 1'000'000'000));
      // A read that finishes later shows the storage alive again: the keep-alives resume,
      // and the first one is logged, so that the log tells the machine was kept.
      logNextPing = true;
    } else if (!settings.decided) {
      // Nothing has decided yet whether to feed (a value, a missing file, or a state that
      // lasted a second), and no guess stands in for it: a watchdog already running keeps its
      // timeout, and storage that does not answer within it leaves the reset to it.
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
    starved = unread;
    // Undecided, the next cycle comes at the floor: the decision is taken the moment it comes.
    int64_t pause = pauseNs(settings.decided ? intervalOf(settings, defaultInterval) : 0);
    // Both settings are read afresh for each cycle, a lead before its keep-alive, so edits
    // take effect on the next cycle without a restart.
    if (auto paused = sys::sleepFor(pause - kLeadNs); !paused) return paused.error();
    askSettings(reader);
    if (auto paused = sys::sleepFor(kLeadNs); !paused) return paused.error();
    takeSettings(console, reader, settings);
  }
}

}  // namespace

int main() {
  // First, so that every helper forked later is bound too. Refused (no seccomp in the
  // kernel, say), the daemon runs on as it would without: feeding the device comes first.
  (void)forbidPrograms();
  reserveStandardStreams();
  ignoreBrokenPipes();
  ignoreTerminalStops();
  reapHelpersWhenTheyEnd();
  // The page shared with the settings readers first, so that every helper shares it; then,
  // before the device is opened, the spawners: every helper comes from them, and they never
  // hold it. While no reader can answer, the reads are in-line.
  SettingsReader reader = prepareSettingsReader();
  Spawners spawners = startSpawners();
  Console console = startConsole(spawners);
  startSettingsReaders(reader, spawners);
  // After the forks: a lock is not inherited, and only the daemon must never wait for a
  // page. Refused, it runs on as it would without.
  (void)lockMemory();
  // The first cycle's settings, also shown in the start-up line: the readers read at their
  // start, and are waited for a little.
  Settings settings;
  const int64_t started = sys::monotonicNs();
  do takeSettings(console, reader, settings);  // a poll of nothing is the sleep between
  while (answeredAt(reader) <= started && sys::monotonicNs() < started + kStartWaitNs &&
         sys::poll(-1, 0, 10));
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
  // From now on no line may wait for a stream, even one that no console process can take.
  console.direct = false;

  int32_t timeout = getWatchdogTimeout(device.fd);
  int32_t defaultInterval = timeout / 2;
  int32_t interval = intervalOf(settings, defaultInterval);
  const char* debugEnv = std::getenv("DEBUG");
  bool debug = debugEnv != nullptr && std::strcmp(debugEnv, "true") == 0;

  say(console, STDOUT_FILENO, "Vigilor started. Timeout is %d seconds. Pinging every %d seconds.\n",
      static_cast<int>(timeout), static_cast<int>(interval));
  say(console, STDOUT_FILENO, "Debug mode if set to %s.\n", debug ? "true" : "false");

  sys::Error failed = pingLoop(console, device.fd, reader, settings, defaultInterval,
                               unreadLimitNs(timeout), debug);
  say(console, STDERR_FILENO, "Failed to pause between keep-alives: %s\n",
      describeError(failed).text);
  finishConsole(console, kLastWordsMs);
  return 1;
}
