// Reading the two settings without ever holding up a keep-alive: a small process of its own
// reads them on request, and the daemon waits for its answer only a short grace. Storage
// that stalls (memory pressure on slow flash took seconds per read) then delays the
// settings, never the keep-alive.
#pragma once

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

/// One read of both settings. A setting that got no answer leaves its value in force as it
/// is: a value that has not lasted (see Watch) says nothing yet about what the file holds.
struct SettingsRead {
  Settings values;
  bool intervalAnswered = false;
  bool disabledAnswered = false;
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

/// What the reader has seen of both settings.
struct Watches {
  Watch interval;
  Watch disabled;
  bool giveUp = false;  // a failed call lasted where this process had read well: it may be the
                        // reader's own (descriptors, memory), so a fresh process takes over
};

/// What one read, with what was seen before (`watch`, updated), decides at `now`. A value
/// decides at once, and so does a missing file (the usual meaning). Anything else decides
/// only once it has lasted, with `watched` reads all along: then the usual meaning, unless
/// calls have kept failing for as long where this process had read well before, which sets
/// `giveUp` instead. `kBusy` is no read at all.
enum class Decision { kValue, kUsual, kNothing };
Decision decide(Watch& watch, Found found, int64_t now, bool watched, bool& giveUp);

/// Reads both settings here and now, once each, in the calling process. `watched`: by the
/// reader process, which reads again between requests what has not decided yet.
void readSettings(Watches& watches, bool watched, SettingsRead& read);

/// Applies the answered settings of `read` to `settings`.
void applySettings(const SettingsRead& read, Settings& settings);

/// The daemon's side of the settings reader.
struct SettingsReader {
  Spawners* spawners = nullptr;  // where its reader processes come from
  Helper helper;             // helper.pid == -1: no reader process at the moment
  bool outstanding = false;  // a request was sent and its answer has not come yet
  int64_t nextStart = 0;     // CLOCK_MONOTONIC ns before which no reader is started again
  Watches watches;           // of the in-line reads
};

/// Starts the reader process. Call it before opening the device. Whenever there is none
/// (none could be started, or each one ended), fetches read in-line; a new one is tried at
/// most once a second.
SettingsReader startSettingsReader(Spawners& spawners);

/// What one fetch brought.
struct Fetched {
  bool answered = false;              // a read came back (storage answered) and was applied
  bool inLine = false;                // read here, for want of a reader
  HelperGone gone = HelperGone::kNo;  // the reader was found gone
};

/// Applies a read of both settings to `settings`, waiting at most `graceMs` for it. An
/// answer to a request of an earlier fetch is late: it may predate a change made since, so a
/// fresh read is asked for and given the grace too, and the late answer applies only if the
/// fresh one does not come in time. Nothing is applied when no read finishes in time; the
/// values in force stay. A reader that ended, or is stopped, is replaced and its read asked
/// for again; where no reader can be had, the settings are read here and now.
Fetched fetchSettings(SettingsReader& reader, int graceMs, Settings& settings);
