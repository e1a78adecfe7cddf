// The daemon's console streams, made safe to write to from the ping loop. Whatever is on the
// other end (nothing at all, a full pipe, a vanished reader, a stopped terminal), a console
// line may be lost, but it never reaches the watchdog device, never blocks the loop and never
// ends the process.
#pragma once

#include <cstddef>

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call it before opening
/// anything else: a device opened onto a closed console descriptor would receive every
/// console line, and a watchdog counts each write as a keep-alive (and a 'V' in it as the
/// magic close character).
void reserveStandardStreams();

/// Lets a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending
/// the process with SIGPIPE. A disposition, not a handler: every other signal keeps its
/// default action.
void ignoreBrokenPipes();

/// Writes `len` bytes with one write(2) when `fd` can take them now, else drops them.
/// Returns whether the write was made and took the whole line.
bool writeLineNow(int fd, const char* line, size_t len);
