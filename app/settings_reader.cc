#include "settings_reader.h"

#include <new>

#include "memory_lock.h"
#include "metadata.h"
#include "sys.h"

namespace {

/// How often a setting without a usable value is read between requests while it is watched:
/// a usable value that stands for longer than this is seen, so a setting lasts unusable only
/// when it was.
constexpr int64_t kWatchNs = 10'000'000;

/// How long after a reader was started no other is started for the same setting: a fork
/// refused, or readers that end at once, are never tried in a loop.
constexpr int64_t kRetryStartNs = 1'000'000'000;

/// An answer word: the reader's number (8 bits), its decision plus one (2 bits, 0 while it
/// has not answered), the request it answers (22 bits), the value (32 bits).
constexpr uint32_t kRequestMask = (1u << 22) - 1;
uint64_t answerWord(uint8_t reader, int decision, uint32_t request, int32_t value) {
  return uint64_t{reader} << 56 | static_cast<uint64_t>(decision + 1) << 54 |
         uint64_t{request & kRequestMask} << 32 | static_cast<uint32_t>(value);
}
uint8_t readerOf(uint64_t word) { return static_cast<uint8_t>(word >> 56); }
int decisionOf(uint64_t word) { return static_cast<int>(word >> 54 & 3) - 1; }  // -1: none
uint32_t requestOf(uint64_t word) { return static_cast<uint32_t>(word >> 32) & kRequestMask; }

/// Reads setting `which` (0: interval, 1: disabled) once and decides on it; `value` is set for
/// Decision::kValue. A read never waits: what does not decide at once is left to the watch,
/// or to later reads.
Decision readSetting(int which, Watch& watch, bool watched, bool& giveUp, int32_t& value) {
  Setting<bool> disabled = which == 1 ? getDisabled() : Setting<bool>{};
  Setting<int32_t> got =
      which == 0 ? getPingInterval() : Setting<int32_t>{disabled.found, disabled.value ? 1 : 0};
  value = got.value;
  return decide(watch, got.found, sys::monotonicNs(), watched, giveUp);
}

/// What a reader is told once, at its start.
struct Start {
  Exchange* exchange;
  int which;
  uint8_t number;
};

/// A reader process: reads its setting at its start and at each request, and publishes each
/// read in its answer word, until the daemon gives it up or ends. A forked copy of the
/// daemon, so the page and the packet's layout are the same on both sides.
void answerRequests(int requests) {
  // Its own lock, which a fork does not pass on: its code then never waits for storage on
  // top of the setting files. Cheap: the code pages are the daemon's, shared and locked.
  (void)lockMemory();
  sys::nameProcess("vigilor-reader");
  Start start{};
  auto n = sys::read(requests, reinterpret_cast<char*>(&start), sizeof start);
  if (!n || *n != sizeof start) return;  // not the reader started: the daemon has moved on
  std::atomic<uint32_t>& request = start.exchange->request;
  std::atomic<uint64_t>& answer = start.exchange->answers[start.which];
  Watch watch;
  bool giveUp = false;
  for (;;) {
    const uint32_t asked = request.load();
    int32_t value = 0;
    Decision decision = readSetting(start.which, watch, true, giveUp, value);
    // Gives up (ends; the daemon finds it gone and starts a fresh process) where its own
    // calls may be at fault, and stops writing the moment it has been given up.
    if (giveUp) return;
    const uint64_t fresh = answerWord(start.number, static_cast<int>(decision), asked, value);
    uint64_t word = answer.load();
    while (readerOf(word) == start.number && !answer.compare_exchange_weak(word, fresh)) {}
    if (readerOf(word) != start.number) return;
    if (watch.since >= 0 && !watch.lasted) {  // watched: read again soon
      if (!sys::sleepFor(kWatchNs)) return;
    } else if (request.load() == asked && !sys::futexWait(request, asked)) {
      return;
    }
  }
}

/// Starts a reader for setting `which`, at most once every kRetryStartNs.
void startReader(SettingsReader& reader, int which) {
  Reading& reading = reader.two[which];
  int64_t now = sys::monotonicNs();
  if (reader.exchange == nullptr || now < reading.nextStart) return;
  reading.nextStart = now + kRetryStartNs;
  const Start start{reader.exchange, which, ++reader.started};
  // Whatever an earlier reader may still write goes unread from now on.
  reader.exchange->answers[which].store(answerWord(start.number, -1, 0, 0));
  reading.helper = startHelper(*reader.spawners, answerRequests);
  if (reading.helper.pid >= 0 &&
      !sys::writeOnce(reading.helper.requests, reinterpret_cast<const char*>(&start), sizeof start))
    closeHelper(reading.helper);
}

/// Takes a new answer of reader `which`, if one has come, into `decision` and `value`. True
/// when its answer is to the request under way.
bool takeAnswer(SettingsReader& reader, int which, int& decision, int32_t& value) {
  uint64_t word = reader.exchange->answers[which].load();
  if (decisionOf(word) < 0) return false;
  if (word != reader.two[which].taken) {
    reader.two[which].taken = word;
    decision = decisionOf(word);
    value = static_cast<int32_t>(word & 0xffffffff);
  }
  return requestOf(word) == (reader.exchange->request.load() & kRequestMask);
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

SettingsReader prepareSettingsReader() {
  SettingsReader reader;
  if (auto page = sys::mapShared(sizeof(Exchange))) reader.exchange = new (*page) Exchange;
  return reader;
}

void startSettingsReaders(SettingsReader& reader, Spawners& spawners) {
  reader.spawners = &spawners;
  for (int which = 0; which < 2; ++which) {
    reader.two[which].answeredAt = sys::monotonicNs();
    startReader(reader, which);
  }
}

void askSettings(SettingsReader& reader) {
  if (reader.exchange == nullptr) return;
  reader.exchange->request.fetch_add(1);
  reader.unasked = !sys::futexWake(reader.exchange->request);
}

Collected collectSettings(SettingsReader& reader, Settings& settings) {
  Collected collected;
  for (int which = 0; which < 2; ++which) {
    Reading& reading = reader.two[which];
    int decision = -1;
    int32_t value = 0;
    // No answer to the request under way: storage is slow (the reader waits for it), or the
    // reader has gone, or it is stopped and answers nothing until it is continued.
    bool current = reading.helper.pid >= 0 && takeAnswer(reader, which, decision, value);
    if (!current) collected.gone[which] = helperGone(reading.helper);
    if (collected.gone[which] != HelperGone::kNo) closeHelper(reading.helper);
    // Only a reader that is there and was asked is waited for: with none, the setting is read
    // here, as if storage never stalled. A new one, which reads at once, is for later cycles.
    if (decision < 0 && !current && (reading.helper.pid < 0 || reader.unasked)) {
      bool giveUp = false;
      decision = static_cast<int>(readSetting(which, reading.watch, false, giveUp, value));
      collected.inLine[which] = true;
    }
    if (reading.helper.pid < 0) startReader(reader, which);
    if (decision >= 0) reading.answeredAt = sys::monotonicNs();
    if (decision < 0 || static_cast<Decision>(decision) == Decision::kNothing) continue;
    bool isValue = static_cast<Decision>(decision) == Decision::kValue;
    if (which == 0) {
      settings.hasInterval = isValue;
      settings.interval = isValue ? value : 0;
    } else {
      settings.disabled = isValue && value != 0;
      settings.decided = true;
    }
  }
  return collected;
}
