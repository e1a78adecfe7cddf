// Reading the two settings without ever holding up a keep-alive: a small process of its own
// reads them on request, and the daemon waits for its answer only a short grace. Storage
// that stalls (memory pressure on slow flash took seconds per read) then delays the
// settings, never the keep-alive.
#pragma once

#include <cstdint>

#include "helper.h"

/// What one read of both settings found, interval first, then disabled.
struct Settings {
  bool hasInterval = false;  // false: the file is missing or unusable, the default applies
  int32_t interval = 0;
  bool disabled = false;  // a missing or unusable file is not disabled
};

/// Reads both settings here and now, in the calling process.
Settings readSettings();

/// The daemon's side of the settings reader.
struct SettingsReader {
  Helper helper;             // helper.requests == -1: no reader process, reads are in-line
  bool outstanding = false;  // a request was sent and its answer has not come yet
};

/// Starts the reader process; call it before opening the device, which it must not hold. If
/// it cannot be started, every fetch reads in-line, as if storage never stalled.
SettingsReader startSettingsReader();

/// Asks for a fresh read of both settings, unless the last request is still unanswered, and
/// waits at most `graceMs` for the answer. True, with `out` set, when an answer came (a late
/// one to an earlier request included); false, with `out` untouched, when the read has not
/// finished within the grace. Without a reader process it reads in-line and is always true.
/// A reader process that ended is replaced by in-line reads from then on.
bool fetchSettings(SettingsReader& reader, int graceMs, Settings& out);
