// Small helper processes of the daemon, each linked to it by private packet pipes: the
// console processes and the settings readers. Each does the one thing that may wait (a write
// to a stream, a read from storage) so that the daemon itself never does.
//
// The daemon forks no helper once it holds the device: a forked copy would hold the device
// too, until it let go of it, and if the daemon died meanwhile the device would stay open,
// unfed, and refuse the daemon's next start. Every helper is started by a spawner instead, a
// small process forked before the device is opened. So no helper ever holds the device, not
// for an instant, and starting one costs the daemon no fork: no page copied, no page fault.
// Only with no spawner left for a while does the daemon fork one itself.
#pragma once

#include <sys/types.h>

#include <cstdint>

/// The daemon's side of a helper: it sends packets on `requests`, non-blocking on its side.
struct Helper {
  int requests = -1;
  pid_t pid = -1;  // -1: no helper process
};

/// What became of a helper that the daemon found gone; it starts a new one either way.
enum class HelperGone {
  kNo,
  kEnded,    // it ended: killed, or it gave up on its pipes
  kStopped,  // it is stopped (SIGSTOP): it is left to end by itself once continued
  kSlow,     // a spawner that did not answer in time (held up, frozen): left like a stopped one
};

/// The helper's own code: reads packets from `requests`, and returns when the daemon is done
/// with it.
using HelperBody = void (*)(int requests);

/// The daemon's side of one spawner.
struct Spawner {
  int socket = -1;  // -1: none (it could not be started, or it was given up)
  pid_t pid = -1;
  HelperGone gone = HelperGone::kNo;  // what became of the one given up, until said
};

/// The daemon's two spawners. One found gone, stopped or slow is replaced by the other; with
/// neither left for 15 s, the daemon forks one itself.
struct Spawners {
  Spawner two[2];
  uint32_t sequence = 0;  // of the last request, so that an answer given up on is told apart
  int64_t selfForkAt = -1;  // with none left: when the daemon may fork one itself
};

/// Starts the two spawners. Call it before opening the device, and before any helper. Each
/// holds nothing of the daemon's but the standard streams, and dies with the daemon.
Spawners startSpawners();

/// Has a spawner start a helper process that runs `body` and then ends, and waits a little
/// for it to say so. The helper holds the standard streams and its own pipe ends, nothing
/// else, and dies with the daemon, even while it waits for a stream or for storage. A
/// spawner found gone or stopped is first given up and replaced by the other; one that does
/// not answer in time is given up, and the other asked. Returns {} (all -1) when no helper
/// could be started: no spawner, spawners slow to answer, or a fork they were refused.
Helper startHelper(Spawners& spawners, HelperBody body);

/// Closes the daemon's ends of a helper's pipes and forgets it: a running helper then sees
/// end of file and ends; a stopped one does once it is continued.
void closeHelper(Helper& helper);

/// Whether the helper has ended (it holds its end of `requests` no more) or is stopped.
HelperGone helperGone(const Helper& helper);

/// Whether the helper's process is stopped, and so will not answer until it is continued.
bool helperStopped(const Helper& helper);

/// Has the kernel reap every helper and spawner that ends, at once: the daemon never waits
/// for one, and none is left a zombie. (SIGCHLD ignored: a disposition, not a handler.)
void reapHelpersWhenTheyEnd();
