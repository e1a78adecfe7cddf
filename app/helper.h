// Small helper processes of the daemon, each linked to it by private packet pipes: the
// console process and the settings reader. Each does the one thing that may wait (a write to
// a stream, a read from storage) so that the daemon itself never does.
#pragma once

/// The daemon's ends of its pipes to a helper: it sends packets on `requests` and takes
/// them from `answers`. Both are non-blocking on the daemon's side; -1 when unused (no
/// helper, or a helper that answers nothing).
struct Helper {
  int requests = -1;
  int answers = -1;
};

/// The helper's own code: reads packets from `requests`, writes any answer to `answers`
/// (-1 when it answers nothing), and returns when the daemon is done with it.
using HelperBody = void (*)(int requests, int answers);

/// Forks a helper process that runs `body` and then ends. Call it before opening the
/// device: the helper must not hold it. The helper dies with the daemon, even while it waits
/// for a stream or for storage. Returns {} (both -1) when it cannot be started; the caller
/// decides what that means.
Helper startHelper(HelperBody body, bool answers);

/// Closes the daemon's ends of a helper's pipes; the helper then sees end of file and ends.
void closeHelper(Helper& helper);
