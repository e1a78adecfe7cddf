// Reading the two settings without ever holding up a keep-alive: a small process of its own
// reads them on request, and the daemon waits for its answer only a short grace. Storage
// that stalls (memory pressure on slow flash took seconds per read) then delays the
// settings, never the keep-alive.
#pragma once

#include <cstdint>

#include "helper.h"

/// The settings in force: interval first, then disabled.
struct Settings {
  bool hasInterval = false;  // false: the file is missing or unusable, the default applies
  int32_t interval = 0;
  bool disabled = false;  // a missing or unusable file is not disabled
};

/// One read of both settings. A setting that got no answer leaves its value in force as it
/// is: a file caught in the middle of a rewrite, or a read that failed for a reason of the
/// reader's own (no descriptor or memory left), says nothing about what the file holds.
struct SettingsRead {
  Settings values;
  bool intervalAnswered = false;
  bool disabledAnswered = false;
};

/// Reads both settings here and now, in the calling process. A file caught in the middle of
/// a rewrite is read again a few times, a few milliseconds apart, before it counts as no
/// answer; once it has not changed for a while (kRewriteWindowNs), what it holds counts.
SettingsRead readSettings();

/// Applies the answered settings of `read` to `settings`. True when both were answered.
bool applySettings(const SettingsRead& read, Settings& settings);

/// The daemon's side of the settings reader.
struct SettingsReader {
  Helper helper;             // helper.pid == -1: no reader process at the moment
  bool inLine = false;       // none could be started at all: every read is in-line
  bool outstanding = false;  // a request was sent and its answer has not come yet
};

/// Starts the reader process. Call it before opening the device: if it cannot be started
/// then, every fetch reads in-line, for good, as if storage never stalled.
SettingsReader startSettingsReader();

/// What one fetch brought.
struct Fetched {
  bool complete = false;              // a read that answered both settings was applied
  HelperGone gone = HelperGone::kNo;  // the reader was found gone, and a new one started
};

/// Applies a read of both settings to `settings`, waiting at most `graceMs` for it. An
/// answer to a request of an earlier fetch is late: it may predate a change made since, so a
/// fresh read is asked for and given the grace too, and the late answer applies only if the
/// fresh one does not come in time. Nothing is applied when no read finishes in time; the
/// values in force stay. A reader that ended, or is stopped, is replaced and its read asked
/// for again; a reader that cannot be started again counts as a read that has not finished,
/// and is tried again with the next fetch.
Fetched fetchSettings(SettingsReader& reader, int graceMs, Settings& settings);
