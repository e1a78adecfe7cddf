// Small helper processes of the daemon, each linked to it by private packet pipes: the
// console processes and the settings reader. Each does the one thing that may wait (a write
// to a stream, a read from storage) so that the daemon itself never does.
#pragma once

#include <sys/types.h>

/// The daemon's side of a helper: it sends packets on `requests` and takes them from
/// `answers`. Both are non-blocking on the daemon's side; -1 when unused (no helper, or a
/// helper that answers nothing).
struct Helper {
  int requests = -1;
  int answers = -1;
  pid_t pid = -1;  // -1: no helper process
};

/// What became of a helper that the daemon found gone; it starts a new one either way.
enum class HelperGone {
  kNo,
  kEnded,    // it ended: killed, or it gave up on its pipes
  kStopped,  // it is stopped (SIGSTOP): it is left to end by itself once continued
};

/// The helper's own code: reads packets from `requests`, writes any answer to `answers`
/// (-1 when it answers nothing), and returns when the daemon is done with it.
using HelperBody = void (*)(int requests, int answers);

/// Forks a helper process that runs `body` and then ends. The helper holds nothing of the
/// daemon's but the standard streams and its own pipe ends: not the device, not another
/// helper's pipes, whenever it is started. It dies with the daemon, even while it waits for
/// a stream or for storage. Returns {} (all -1) when it cannot be started; the caller decides
/// what that means.
Helper startHelper(HelperBody body, bool answers);

/// Closes the daemon's ends of a helper's pipes and forgets it: a running helper then sees
/// end of file and ends; a stopped one does once it is continued.
void closeHelper(Helper& helper);

/// Whether the helper's process is stopped, and so will not answer until it is continued.
bool helperStopped(const Helper& helper);

/// Has the kernel reap every helper that ends, at once: the daemon never waits for one, and
/// no ended helper is left a zombie. (SIGCHLD ignored: a disposition, not a handler.)
void reapHelpersWhenTheyEnd();
