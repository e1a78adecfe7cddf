// Reading the two settings without ever holding up a keep-alive: a small process per setting
// reads it on request, and the daemon takes whatever answers have come by the time it feeds.
// Storage that stalls (memory pressure on slow flash took seconds per read) then delays that
// setting, never the keep-alive, and never the other setting.
#pragma once

#include <atomic>
#include <cstdint>

#include "helper.h"
#include "metadata.h"

/// The settings in force: interval first, then disabled.
struct Settings {
  bool hasInterval = false;  // false: the file is missing or unusable, the default applies
  int32_t interval = 0;
  bool disabled = false;  // a missing or unusable file is not disabled
  bool decided = false;   // the disabled setting has decided once: until then, no keep-alive
};

/// How long a setting must have shown no usable value, read all along, before it takes its
/// usual meaning. A rewrite in place (`printf true > file`) empties the file with its open
/// and writes after: a writer preempted in between leaves it empty for as long (160 ms were
/// measured on a loaded machine), and one that rewrites it over and over shows it empty
/// much of the time. A second is six times that stall, and still gives a file left unusable
/// its meaning soon.
inline constexpr int64_t kLastingNs = 1'000'000'000;

/// What the reader has seen of one setting, on its own monotonic clock.
struct Watch {
  int64_t since = -1;    // since when no read has found a usable value; -1: the last one did
  int64_t failing = -1;  // since when every read has failed in a call; -1: the last one did not
  int64_t seen = -1;     // when it was last read
  bool lasted = false;   // no usable value for kLastingNs, read every few milliseconds all along
  bool readWell = false; // this process read it without a failed call before the calls failed
};

/// The longest a watched setting may go unread (the reader held up by storage, a lease or the
/// CPU) before its second starts over: a usable value may have come and gone unseen.
inline constexpr int64_t kWatchGapNs = 200'000'000;

/// What one read, with what was seen before (`watch`, updated), decides at `now`. A value
/// decides at once, and so does a missing file (the usual meaning). Anything else decides
/// only once it has lasted, with `watched` reads all along: then the usual meaning, unless
/// calls have kept failing for as long where this process had read well before, which sets
/// `giveUp` instead. `kBusy` is no read at all.
enum class Decision { kValue, kUsual, kNothing };
Decision decide(Watch& watch, Found found, int64_t now, bool watched, bool& giveUp);

/// What the daemon and its settings readers share, in a page mapped before any of them is
/// forked: the count of the daemon's requests, which the readers sleep on, and each reader's
/// latest answer, whole in one word, which a reader given up can no longer write.
struct Exchange {
  std::atomic<uint32_t> request{0};
  std::atomic<uint64_t> answers[2]{};
};

/// The daemon's side of one setting's reader.
struct Reading {
  Helper helper;          // helper.pid == -1: no reader at the moment
  uint64_t taken = 0;     // the answer last applied
  int64_t answeredAt = 0; // CLOCK_MONOTONIC ns when a read last came back, whatever it found
  int64_t nextStart = 0;  // CLOCK_MONOTONIC ns before which no reader is started again
  Watch watch;            // of the in-line reads
};

/// The daemon's side of the settings readers.
struct SettingsReader {
  Spawners* spawners = nullptr;  // where its reader processes come from
  Exchange* exchange = nullptr;  // nullptr: none could be mapped, every read is in-line
  Reading two[2];                // interval, then disabled
  uint8_t started = 0;           // the number of the reader started last
  bool unasked = false;          // the readers could not be woken for the request under way
};

/// Maps the page shared with the readers. Call it before the spawners start, to share it.
SettingsReader prepareSettingsReader();

/// Starts a reader per setting; each reads its setting at once. Call it before opening the
/// device. Each setting's storage counts as answering from then.
void startSettingsReaders(SettingsReader& reader, Spawners& spawners);

/// Asks each reader for a read of its setting. Never waits.
void askSettings(SettingsReader& reader);

/// What one collection brought, per setting.
struct Collected {
  bool inLine[2] = {};    // read here, for want of a reader
  HelperGone gone[2] = {HelperGone::kNo, HelperGone::kNo};  // its reader was found gone
};

/// Applies each setting's answer that came since the last collection; a setting without one
/// keeps its value in force, whatever the other does. A reader that has not answered the
/// request under way and has ended, or is stopped, is given up and replaced (at most once a
/// second). Where no reader can answer (none can be had, or the readers could not be woken),
/// the setting is read here and now.
Collected collectSettings(SettingsReader& reader, Settings& settings);
