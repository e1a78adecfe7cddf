#include "helper.h"

#include <climits>
#include <csignal>

#include "sys.h"

namespace {

void closeBoth(int (&ends)[2]) {
  if (ends[0] >= 0) sys::close(ends[0]);
  if (ends[1] >= 0) sys::close(ends[1]);
}

/// Moves both ends of a pipe above the standard streams. Where those were closed and no
/// /dev/null could stand in, a pipe takes their descriptors: a helper that writes to
/// "standard output" would then write into a pipe of the daemon's.
bool aboveStreams(int (&ends)[2]) {
  for (int& end : ends) {
    if (end > STDERR_FILENO) continue;
    auto moved = sys::dupAtLeast(end, STDERR_FILENO + 1);
    sys::close(end);
    end = moved.value_or(-1);
    if (end < 0) return false;
  }
  return true;
}

bool openPipe(int (&ends)[2]) { return sys::pipe(ends, O_DIRECT) && aboveStreams(ends); }

/// Closes every descriptor above the standard streams but `a` and `b` (-1: none).
void closeAllBut(int a, int b) {
  int low = a < b ? a : b;
  int high = a < b ? b : a;
  if (low < 0) low = high;
  sys::closeRange(STDERR_FILENO + 1, low - 1);
  sys::closeRange(low + 1, high - 1);
  sys::closeRange(high + 1, INT_MAX);
}

}  // namespace

Helper startHelper(HelperBody body, bool answers) {
  // Pipes in packet mode (O_DIRECT): each write is one packet and each read takes one, so
  // packets never merge or split. Only the daemon's ends are non-blocking: the daemon never
  // waits on them, while the helper sleeps until a packet comes. Both pipes are private:
  // unlike the console streams, nobody else shares their open file descriptions.
  int requests[2] = {-1, -1};
  int replies[2] = {-1, -1};
  bool piped = openPipe(requests) && (!answers || openPipe(replies)) &&
               sys::setNonBlocking(requests[1]) && (!answers || sys::setNonBlocking(replies[0]));
  // A process rather than a thread: it shares no memory, so it needs no lock, and a static
  // binary is spared the thread machinery (some 76 KB against 4 KB for fork).
  pid_t daemon = ::getpid();
  std::expected<pid_t, sys::Error> child = piped ? sys::fork() : std::unexpected(sys::lastError());
  if (!child) {
    closeBoth(requests);
    closeBoth(replies);
    return {};
  }
  if (*child == 0) {
    // First let go of what the daemon holds: a helper started in the ping loop has the open
    // device, and a helper that held it would keep it open (so unfed and unreleased) after
    // the daemon's end. Only the daemon's ends keep the pipes open, so that the helper sees
    // their end.
    closeAllBut(requests[0], answers ? replies[1] : -1);
    // It ends with the daemon, even while it waits for a stream or for storage. A daemon
    // that ended before the request took effect has left the helper to another parent.
    if (sys::dieWithParent() && ::getppid() == daemon) body(requests[0], replies[1]);
    ::_exit(0);  // a forked child never returns into the daemon's code
  }
  sys::close(requests[0]);
  if (answers) sys::close(replies[1]);
  return Helper{requests[1], replies[0], *child};
}

void closeHelper(Helper& helper) {
  if (helper.requests >= 0) sys::close(helper.requests);
  if (helper.answers >= 0) sys::close(helper.answers);
  helper = {};
}

bool helperStopped(const Helper& helper) { return helper.pid > 0 && sys::isStopped(helper.pid); }

void reapHelpersWhenTheyEnd() { (void)sys::ignoreSignal(SIGCHLD); }
