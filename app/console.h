// The daemon's console streams, made safe to write to from the ping loop. Whatever is on the
// other end (nothing at all, a full pipe, an unread terminal, a stalled log socket, a file on
// slow storage), a console line may be lost, but it never reaches the watchdog device, never
// holds up the loop and never ends the process.
#pragma once

#include <cstddef>

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that later opens
/// land above them. (The device does not rely on it: it moves itself above 2 in any case.)
void reserveStandardStreams();

/// Lets a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending
/// the process with SIGPIPE. A disposition, not a handler: every other signal keeps its
/// default action.
void ignoreBrokenPipes();

/// The longest console line, its newline included; a longer one is cut.
inline constexpr size_t kMaxLineBytes = 191;

/// The write end of the console's line queue. Lines are written out by a small process of
/// their own, the only one that ever waits for a stream.
struct Console {
  int queue = -1;  // -1: no console process, every line is dropped
};

/// Starts the console process; call it before opening the device, which it must not hold.
/// If it cannot be started, the console drops every line: the keep-alives matter more than
/// their log.
Console startConsole();

/// Hands one line for `fd` (standard output or error) to the console process without ever
/// waiting: while the queue is full (a stream that takes nothing), lines are lost.
void queueLine(const Console& console, int fd, const char* line, size_t len);

/// For the daemon's last words: lets the console process write what is queued, for at most
/// `timeoutMs`, and closes the queue. A stream that takes nothing cannot keep the daemon
/// from ending.
void finishConsole(Console& console, int timeoutMs);
