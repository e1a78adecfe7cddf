#include "settings_reader.h"

#include <algorithm>
#include <cstring>

#include "memory_lock.h"
#include "metadata.h"
#include "sys.h"

namespace {

/// A setting caught in the middle of a rewrite is read again a few times, a few milliseconds
/// apart, well within the daemon's grace: a writer that runs finishes in microseconds. One
/// that was preempted takes longer, and the setting then gives no answer in this read.
constexpr int64_t kRereadPauseNs = 5'000'000;
constexpr int kMaxRereads = 5;

/// Whether a failed read says nothing about the value: a file caught mid-rewrite, or a
/// failure of the reader's own rather than of the file.
bool saysNothing(sys::Error error) {
  return error == sys::Error{EINPROGRESS} || error == sys::Error{EMFILE} ||
         error == sys::Error{ENFILE} || error == sys::Error{ENOMEM};
}

template <typename T>
std::expected<T, sys::Error> readSetting(std::expected<T, sys::Error> (*get)()) {
  auto got = get();
  for (int n = 0; !got && got.error() == sys::Error{EINPROGRESS} && n < kMaxRereads; ++n) {
    (void)sys::sleepFor(kRereadPauseNs);
    got = get();
  }
  return got;
}

/// The reader process: one request byte in, one SettingsRead packet out. A forked copy of
/// the daemon, so the packet's layout is the same on both sides.
void answerRequests(int requests, int answers) {
  // Its own lock, which a fork does not pass on: its code then never waits for storage on
  // top of the setting files. Cheap: the code pages are the daemon's, shared and locked.
  (void)lockMemory();
  char request = 0;
  for (;;) {
    auto n = sys::read(requests, &request, 1);
    if (!n || *n == 0) return;  // the daemon has gone, or closed its end
    SettingsRead read = readSettings();
    char packet[sizeof read];
    std::memcpy(packet, &read, sizeof read);
    auto sent = sys::writeOnce(answers, packet, sizeof packet);
    if (!sent || *sent != sizeof packet) return;
  }
}

/// How a wait for the reader's answer ended.
enum class Wait { kAnswered, kNothing, kGone };

/// Waits until `deadline` (CLOCK_MONOTONIC ns) for the answer to the request under way.
Wait awaitAnswer(SettingsReader& reader, int64_t deadline, SettingsRead& out) {
  int64_t left = deadline - sys::monotonicNs();
  auto ready =
      sys::poll(reader.helper.answers, POLLIN, left > 0 ? static_cast<int>(left / 1'000'000) : 0);
  if (!ready || *ready == 0) return Wait::kNothing;
  char packet[sizeof out];
  auto n = sys::read(reader.helper.answers, packet, sizeof packet);
  if (!n && n.error() == sys::Error{EAGAIN}) return Wait::kNothing;
  // End of file (or a broken packet): the reader process is gone.
  if (!n || *n != sizeof packet) return Wait::kGone;
  std::memcpy(&out, packet, sizeof out);
  reader.outstanding = false;
  return Wait::kAnswered;
}

/// Asks for a read, starting a reader first where there is none. False when none could be
/// started, or the pipe says it has gone (EPIPE).
bool ask(SettingsReader& reader) {
  if (reader.helper.pid < 0) reader.helper = startHelper(answerRequests, true);
  // One request at a time: the reader answers each in turn, so at most one answer is ever
  // on its way, and the pipe has room for the request.
  const char request = 1;
  if (reader.helper.pid < 0 || !sys::writeOnce(reader.helper.requests, &request, 1)) return false;
  reader.outstanding = true;
  return true;
}

}  // namespace

SettingsRead readSettings() {
  SettingsRead read;
  auto interval = readSetting(getPingInterval);
  read.intervalAnswered = interval || !saysNothing(interval.error());
  read.values.hasInterval = interval.has_value();
  read.values.interval = interval.value_or(0);
  auto disabled = readSetting(getDisabled);
  read.disabledAnswered = disabled || !saysNothing(disabled.error());
  read.values.disabled = disabled.value_or(false);
  return read;
}

bool applySettings(const SettingsRead& read, Settings& settings) {
  if (read.intervalAnswered) {
    settings.hasInterval = read.values.hasInterval;
    settings.interval = read.values.interval;
  }
  if (read.disabledAnswered) settings.disabled = read.values.disabled;
  return read.intervalAnswered && read.disabledAnswered;
}

SettingsReader startSettingsReader() {
  SettingsReader reader{startHelper(answerRequests, true)};
  reader.inLine = reader.helper.pid < 0;
  return reader;
}

Fetched fetchSettings(SettingsReader& reader, int graceMs, Settings& settings) {
  Fetched fetched;
  if (reader.inLine) {
    fetched.complete = applySettings(readSettings(), settings);
    return fetched;
  }
  // Gives the reader up as `how`. Once a fetch: a new reader that is gone at once is left
  // for the next fetch to replace, so that a fetch never loops. True when a new one may be
  // asked now.
  auto giveUp = [&](HelperGone how) {
    bool first = fetched.gone == HelperGone::kNo;
    if (first) fetched.gone = how;
    closeHelper(reader.helper);
    reader.outstanding = false;
    return first;
  };
  // A wait that brought nothing: storage is slow (the reader waits for it), or the reader has
  // gone, or it is stopped and answers nothing until someone continues it.
  auto replaced = [&](Wait wait) {
    if (wait == Wait::kGone) return giveUp(HelperGone::kEnded);
    return fetched.gone == HelperGone::kNo && helperStopped(reader.helper) &&
           giveUp(HelperGone::kStopped);
  };
  // Each request is waited for a grace from when it goes, and a fetch never waits more than
  // two graces in all, however the reader fares.
  const int64_t grace = static_cast<int64_t>(graceMs) * 1'000'000;
  const int64_t start = sys::monotonicNs();
  SettingsRead late;
  bool haveLate = false;
  if (reader.outstanding) {
    // An answer now to a request of an earlier fetch is late: it may predate a change made
    // since, so it only stands in for the fresh read asked for next.
    Wait wait = awaitAnswer(reader, start + grace, late);
    haveLate = wait == Wait::kAnswered;
    if (!haveLate && !replaced(wait)) return fetched;  // still busy with that read
  }
  for (;;) {
    if (!ask(reader)) {
      if (reader.helper.pid >= 0 && giveUp(HelperGone::kEnded)) continue;
      break;  // none could be started: tried again with the next fetch
    }
    SettingsRead fresh;
    Wait wait = awaitAnswer(reader, std::min(sys::monotonicNs() + grace, start + 2 * grace), fresh);
    if (wait == Wait::kAnswered) {
      fetched.complete = applySettings(fresh, settings);
      return fetched;
    }
    if (!replaced(wait)) break;
  }
  if (haveLate) fetched.complete = applySettings(late, settings);
  return fetched;
}
