#include "settings_reader.h"

#include <algorithm>
#include <cstring>

#include "memory_lock.h"
#include "metadata.h"
#include "sys.h"

namespace {

/// How often a setting without a usable value is read between requests while it is watched:
/// a usable value that stands for longer than this is seen, so a setting lasts unusable only
/// when it was.
constexpr int kWatchMs = 10;

/// How long after a refused fork no reader is started again.
constexpr int64_t kRetryStartNs = 1'000'000'000;

bool watching(const Watch& watch) { return watch.since >= 0 && !watch.lasted; }

/// Reads one setting once and decides on it; `value` is set for Decision::kValue. What does
/// not decide at once is left to the watch, or to later reads: a read never waits, so a lease
/// or an unusable value on one setting never holds back the other.
template <typename T>
Decision readSetting(Setting<T> (*get)(), Watch& watch, bool watched, bool& giveUp, T& value) {
  Setting<T> got = get();
  Decision decision = decide(watch, got.found, sys::monotonicNs(), watched, giveUp);
  if (decision == Decision::kValue) value = got.value;
  return decision;
}

/// Reads again each setting that is watched, between requests.
void watchSettings(Watches& watches) {
  if (watching(watches.interval))
    (void)decide(watches.interval, getPingInterval().found, sys::monotonicNs(), true,
                 watches.giveUp);
  if (watching(watches.disabled))
    (void)decide(watches.disabled, getDisabled().found, sys::monotonicNs(), true, watches.giveUp);
}

/// The reader process: one request byte in, one SettingsRead packet out. A forked copy of
/// the daemon, so the packet's layout is the same on both sides.
void answerRequests(int requests, int answers) {
  // Its own lock, which a fork does not pass on: its code then never waits for storage on
  // top of the setting files. Cheap: the code pages are the daemon's, shared and locked.
  (void)lockMemory();
  Watches watches;
  char request = 0;
  // A reader that gives up ends: the daemon finds it gone and starts a fresh process.
  while (!watches.giveUp) {
    if (watching(watches.interval) || watching(watches.disabled)) {
      auto ready = sys::poll(requests, POLLIN, kWatchMs);
      if (!ready) return;
      if (*ready == 0) {
        watchSettings(watches);
        continue;
      }
    }
    auto n = sys::read(requests, &request, 1);
    if (!n || *n == 0) return;  // the daemon has gone, or closed its end
    SettingsRead read;
    readSettings(watches, true, read);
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

/// Starts a reader process, at most once every kRetryStartNs: a fork refused, or readers that
/// end at once, are never tried in a loop.
bool startReader(SettingsReader& reader) {
  int64_t now = sys::monotonicNs();
  if (now < reader.nextStart) return false;
  reader.nextStart = now + kRetryStartNs;
  reader.helper = startHelper(*reader.spawners, answerRequests, true);
  return reader.helper.pid >= 0;
}

/// Asks for a read, starting a reader first where there is none. False when none could be
/// started, or the pipe says it has gone (EPIPE).
bool ask(SettingsReader& reader) {
  if (reader.helper.pid < 0 && !startReader(reader)) return false;
  // One request at a time: the reader answers each in turn, so at most one answer is ever
  // on its way, and the pipe has room for the request.
  const char request = 1;
  if (!sys::writeOnce(reader.helper.requests, &request, 1)) return false;
  reader.outstanding = true;
  return true;
}

}  // namespace

Decision decide(Watch& watch, Found found, int64_t now, bool watched, bool& giveUp) {
  if (found == Found::kValue || found == Found::kMissing) {
    watch = {-1, -1, now, false, true};
    return found == Found::kValue ? Decision::kValue : Decision::kUsual;
  }
  if (found == Found::kBusy) {
    // A lease holder is writing the file: what was seen before it no longer counts.
    watch.since = watch.failing = -1;
    watch.lasted = false;
    return Decision::kNothing;
  }
  // A second of no usable value counts only if the reader read it all along. The daemon's own
  // reads, one a cycle, count however far apart: a setting left unusable must still decide.
  if (watch.since < 0 || (watched && !watch.lasted && now - watch.seen > kWatchGapNs))
    watch.since = now;
  watch.seen = now;
  if (found == Found::kFailed) {
    if (watch.failing < 0) watch.failing = now;
  } else {
    watch.failing = -1;
    watch.readWell = true;
  }
  watch.lasted = watch.lasted || now - watch.since >= kLastingNs;
  if (!watch.lasted) return Decision::kNothing;
  // Calls that keep failing where this process read well before may fail for a reason of its
  // own (its descriptors, its memory), which says nothing about the file: a fresh process,
  // with fresh resources, is the one to tell.
  if (watch.failing >= 0 && now - watch.failing >= kLastingNs && watch.readWell) {
    giveUp = true;
    return Decision::kNothing;
  }
  return Decision::kUsual;
}

void readSettings(Watches& watches, bool watched, SettingsRead& read) {
  Decision interval =
      readSetting(getPingInterval, watches.interval, watched, watches.giveUp, read.values.interval);
  Decision disabled =
      readSetting(getDisabled, watches.disabled, watched, watches.giveUp, read.values.disabled);
  read.intervalAnswered = interval != Decision::kNothing;
  read.values.hasInterval = interval == Decision::kValue;
  read.disabledAnswered = disabled != Decision::kNothing;
  read.values.disabled = disabled == Decision::kValue && read.values.disabled;
}

void applySettings(const SettingsRead& read, Settings& settings) {
  if (read.intervalAnswered) {
    settings.hasInterval = read.values.hasInterval;
    settings.interval = read.values.hasInterval ? read.values.interval : 0;
  }
  if (read.disabledAnswered) settings.disabled = read.values.disabled;
  settings.decided = settings.decided || read.disabledAnswered;
}

SettingsReader startSettingsReader(Spawners& spawners) {
  SettingsReader reader;
  reader.spawners = &spawners;
  (void)startReader(reader);
  return reader;
}

Fetched fetchSettings(SettingsReader& reader, int graceMs, Settings& settings) {
  Fetched fetched;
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
      break;
    }
    SettingsRead fresh;
    Wait wait = awaitAnswer(reader, std::min(sys::monotonicNs() + grace, start + 2 * grace), fresh);
    if (wait == Wait::kAnswered) {
      applySettings(fresh, settings);
      fetched.answered = true;
      return fetched;
    }
    if (!replaced(wait)) break;
  }
  // Only a reader that is there and busy is waited for: with none (none could be started, or
  // each one ended), the settings are read here, as if storage never stalled.
  if (reader.helper.pid < 0) {
    SettingsRead read;
    readSettings(reader.watches, false, read);
    applySettings(read, settings);
    fetched.inLine = fetched.answered = true;
    return fetched;
  }
  if (haveLate) applySettings(late, settings);
  fetched.answered = haveLate;
  return fetched;
}
