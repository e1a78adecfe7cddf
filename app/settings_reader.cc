#include "settings_reader.h"

#include <cstring>

#include "memory_lock.h"
#include "metadata.h"
#include "sys.h"

namespace {

/// The reader process: one request byte in, one Settings packet out. A forked copy of the
/// daemon, so the packet's layout is the same on both sides.
void answerRequests(int requests, int answers) {
  // Its own lock, which a fork does not pass on: its code then never waits for storage on
  // top of the setting files. Cheap: the code pages are the daemon's, shared and locked.
  (void)lockMemory();
  char request = 0;
  for (;;) {
    auto n = sys::read(requests, &request, 1);
    if (!n || *n == 0) return;  // the daemon has gone, or closed its end
    Settings settings = readSettings();
    char packet[sizeof settings];
    std::memcpy(packet, &settings, sizeof settings);
    if (sys::writeOnce(answers, packet, sizeof packet) != sizeof packet) return;
  }
}

/// Gives up the reader process for good: its ends are closed, which ends it once its read
/// returns, and every later fetch reads in-line.
bool readInLine(SettingsReader& reader, Settings& out) {
  closeHelper(reader.helper);
  reader.outstanding = false;
  out = readSettings();
  return true;
}

}  // namespace

Settings readSettings() {
  Settings settings;
  if (auto interval = getPingInterval()) {
    settings.hasInterval = true;
    settings.interval = *interval;
  }
  settings.disabled = getDisabled().value_or(false);
  return settings;
}

SettingsReader startSettingsReader() { return SettingsReader{startHelper(answerRequests, true)}; }

bool fetchSettings(SettingsReader& reader, int graceMs, Settings& out) {
  if (reader.helper.requests < 0) return readInLine(reader, out);
  if (!reader.outstanding) {
    // One request at a time: the reader answers each in turn, so at most one answer is ever
    // on its way and the one that comes is the newest. The pipe has room for it.
    const char request = 1;
    if (sys::writeOnce(reader.helper.requests, &request, 1) != 1) return readInLine(reader, out);
    reader.outstanding = true;
  }
  auto ready = sys::poll(reader.helper.answers, POLLIN, graceMs);
  if (!ready) return readInLine(reader, out);
  if (*ready == 0) return false;
  char packet[sizeof out];
  auto n = sys::read(reader.helper.answers, packet, sizeof packet);
  if (!n && n.error() == sys::Error{EAGAIN}) return false;
  // End of file (or a broken packet): the reader process is gone.
  if (!n || *n != sizeof packet) return readInLine(reader, out);
  std::memcpy(&out, packet, sizeof out);
  reader.outstanding = false;
  return true;
}
