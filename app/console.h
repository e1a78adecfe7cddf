// The daemon's console streams, made safe to write to from the ping loop. Whatever is on the
// other end (nothing at all, a full pipe, an unread terminal, a stalled log socket, a file on
// slow storage), a console line may be lost, but it never reaches the watchdog device, never
// holds up the loop and never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "helper.h"

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that later opens
/// land above them. (The device does not rely on it: it moves itself above 2 in any case.)
void reserveStandardStreams();

/// Lets a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending
/// the process with SIGPIPE. A disposition, not a handler.
void ignoreBrokenPipes();

/// Lets a console process of a background job write to its terminal even when the terminal
/// says tostop: SIGTTOU would otherwise stop the whole process group, the daemon with it
/// (SIGTTIN likewise, for a read). Dispositions, not handlers, passed on to every helper.
void ignoreTerminalStops();

/// The longest console line, its newline included; a longer one is cut.
inline constexpr size_t kMaxLineBytes = 191;

/// The line queues of the console. Each stream has a small process of its own that writes
/// the lines queued for it, the only one that ever waits for that stream: a standard output
/// that takes nothing never holds back a line for standard error.
struct Console {
  Spawners* spawners = nullptr;  // where its console processes come from
  Helper streams[2];      // the console processes of standard output and standard error
  bool direct = true;     // before the device is open: a line that no process can take is
                          // written here and now, even if it waits, since nothing is at risk
  int64_t nextStart = 0;  // CLOCK_MONOTONIC ns before which no console process is started
                          // again: a refused fork is tried later, never in a loop
};

/// Starts the console processes; call it before opening the device. Whichever cannot be
/// started is tried again with a later line.
Console startConsole(Spawners& spawners);

/// Hands one line for `fd` (standard output or error) to its console process without ever
/// waiting: while its queue is full (a stream that takes nothing), lines are lost. A console
/// process that has ended, or is stopped (found so with a full queue, or before any line for
/// standard error, which must not wait for someone to continue it), is replaced by a new one,
/// which takes the line; this returns what became of the old one. Without a console process
/// the line is written here if `direct` or if the stream has room for it now, else lost.
HelperGone queueLine(Console& console, int fd, const char* line, size_t len);

/// For the daemon's last words: lets the console processes write what is queued, for at most
/// `timeoutMs` in all, and closes the queues. A stream that takes nothing cannot keep the
/// daemon from ending.
void finishConsole(Console& console, int timeoutMs);
