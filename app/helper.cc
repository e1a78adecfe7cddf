#include "helper.h"

#include <climits>
#include <csignal>

#include "sys.h"

namespace {

/// How long the daemon waits for a spawner to say that it started a helper. A fork of the
/// small spawner takes well under a millisecond, a few under an emulator.
constexpr int kStartWaitMs = 100;

/// How long no spawner must have been left before the daemon forks one itself, while it holds
/// the device: longer than a shutdown's kill rounds (sysvinit's sendsigs ends every process
/// not spared, then waits up to 10 s for them to go), so that nothing of the daemon's is ever
/// left for its final SIGKILL. Until then the settings are read in the daemon.
constexpr int64_t kSelfForkDelayNs = 15'000'000'000;

/// A request to a spawner, with the new process's end passed along: its request pipe, or
/// without a body (the new process is a spawner) its socket.
struct Request {
  uint32_t sequence;
  HelperBody body;
};

/// A spawner's answer: the new process's pid, or minus the errno of the fork refused.
struct Reply {
  uint32_t sequence;
  pid_t pid;
};

void closeEach(const int (&ends)[2]) {
  for (int end : ends)
    if (end >= 0) sys::close(end);
}

/// Moves both ends of a pipe above the standard streams. Where those were closed and no
/// /dev/null could stand in, a pipe takes their descriptors: a helper that writes to
/// "standard output" would then write into a pipe of the daemon's.
bool aboveStreams(int (&ends)[2]) {
  for (int& end : ends) {
    if (end < 0 || end > STDERR_FILENO) continue;
    auto moved = sys::dupAtLeast(end, STDERR_FILENO + 1);
    sys::close(end);
    end = moved.value_or(-1);
    if (end < 0) return false;
  }
  return true;
}

void serve(int socket);

/// Runs `body` in a new process whose parent is `parent`, once it is sure to die with it: a
/// parent that ended before the request took effect has left it to another.
[[noreturn]] void runAsChild(pid_t parent, HelperBody body, int requests) {
  if (sys::dieWithParent() && ::getppid() == parent) (body != nullptr ? body : serve)(requests);
  ::_exit(0);  // a forked child never returns into the caller's code
}

/// The spawner: a request in, a new process started, its pid out. It holds nothing but the
/// standard streams and its socket, so a new process holds nothing else either but its own
/// pipe ends: its start costs the same whatever the descriptor limit.
void serve(int socket) {
  // The spawner reaps what it starts where they are its own children (see below).
  (void)sys::ignoreSignal(SIGCHLD);
  sys::nameProcess("vigilor-spawner");
  const pid_t parent = ::getppid();  // the daemon, or a spawner the daemon lost
  const pid_t self = ::getpid();
  for (;;) {
    Request request{};
    int ends[2] = {-1, -1};
    auto n = sys::receivePacket(socket, &request, sizeof request, ends[0]);
    if (!n || *n == 0) return;  // the daemon has gone, or given this spawner up
    Reply reply{request.sequence, -EINVAL};
    if (*n == sizeof request && ends[0] >= 0 && aboveStreams(ends)) {
      // A child of the daemon where the kernel allows, so that it outlives this spawner.
      // Where that is refused (qemu-user says EINVAL; a system call filter may say EPERM),
      // a child of the spawner's own, which dies with the spawner and is then replaced as
      // any helper that ended. A fork refused for want of resources is refused again here.
      pid_t dieWith = parent;
      auto child = sys::forkSibling();
      if (!child) {
        dieWith = self;
        child = sys::fork();
      }
      if (child && *child == 0) {
        sys::close(socket);
        runAsChild(dieWith, request.body, ends[0]);
      }
      reply.pid = child ? *child : -child.error().code;
    }
    closeEach(ends);
    (void)sys::sendPacket(socket, &reply, sizeof reply, -1);
  }
}

/// Whether the peer of `socket` has closed its end.
bool peerGone(int socket) {
  auto events = sys::poll(socket, 0, 0);
  return events && (*events & (POLLHUP | POLLERR)) != 0;
}

/// Gives a spawner up as `how`: a running one then sees end of file and ends; a stopped one
/// does once it is continued.
void giveUp(Spawner& spawner, HelperGone how) {
  if (spawner.socket >= 0) sys::close(spawner.socket);
  spawner = Spawner{-1, -1, how};
}

/// Sends `request` with `end` to `spawner` and waits for its answer. Returns the new
/// process's pid, or -1.
pid_t ask(Spawner& spawner, const Request& request, int end) {
  if (!sys::sendPacket(spawner.socket, &request, sizeof request, end)) {
    if (peerGone(spawner.socket)) giveUp(spawner, HelperGone::kEnded);
    return -1;
  }
  const int64_t deadline = sys::monotonicNs() + int64_t{kStartWaitMs} * 1'000'000;
  for (;;) {
    int64_t left = (deadline - sys::monotonicNs()) / 1'000'000;
    auto ready = sys::poll(spawner.socket, POLLIN, left > 0 ? static_cast<int>(left) : 0);
    // Slow (held up, frozen): given up, so that the other is asked. A process it starts later
    // finds its pipes closed, and ends.
    if (!ready || *ready == 0) {
      giveUp(spawner, HelperGone::kSlow);
      return -1;
    }
    Reply reply{};
    int passed = -1;
    auto n = sys::receivePacket(spawner.socket, &reply, sizeof reply, passed);
    if (passed >= 0) sys::close(passed);
    if (!n && n.error() == sys::Error{EAGAIN}) continue;
    if (!n || *n == 0) {
      giveUp(spawner, HelperGone::kEnded);
      return -1;
    }
    // An answer to a request given up on is passed over.
    if (*n == sizeof reply && reply.sequence == request.sequence) return reply.pid > 0 ? reply.pid : -1;
  }
}

/// Starts a spawner as the daemon's own child: before the device is opened, or once none has
/// been left for a while. Its first step lets go of every descriptor, the device's too.
Spawner forkSpawner() {
  int ends[2] = {-1, -1};
  if (!sys::seqpacketPair(ends) || !aboveStreams(ends)) {
    closeEach(ends);
    return {};
  }
  const pid_t daemon = ::getpid();
  auto child = sys::fork();
  if (!child) {
    closeEach(ends);
    return {};
  }
  if (*child == 0) {
    // Let go of whatever the daemon inherited: nothing but the standard streams is passed on.
    sys::closeRange(STDERR_FILENO + 1, ends[1] - 1);
    sys::closeRange(ends[1] + 1, INT_MAX);
    runAsChild(daemon, nullptr, ends[1]);
  }
  sys::close(ends[1]);
  if (!sys::setNonBlocking(ends[0])) {
    sys::close(ends[0]);
    return {};
  }
  return Spawner{ends[0], *child};
}

/// Gives up a spawner found gone or stopped, and has the other start its replacement. With
/// none left for kSelfForkDelayNs, the daemon forks one itself.
void tend(Spawners& spawners) {
  for (Spawner& spawner : spawners.two) {
    if (spawner.socket < 0) continue;
    if (peerGone(spawner.socket))
      giveUp(spawner, HelperGone::kEnded);
    else if (sys::isStopped(spawner.pid))
      giveUp(spawner, HelperGone::kStopped);
  }
  const int64_t now = sys::monotonicNs();
  if (spawners.two[0].socket >= 0 || spawners.two[1].socket >= 0) {
    spawners.selfForkAt = -1;
  } else if (spawners.selfForkAt < 0) {
    spawners.selfForkAt = now + kSelfForkDelayNs;
  } else if (now >= spawners.selfForkAt) {
    spawners.selfForkAt = now + kSelfForkDelayNs;  // refused: tried again as late
    HelperGone said = spawners.two[0].gone;
    spawners.two[0] = forkSpawner();
    spawners.two[0].gone = said;
  }
  for (int i = 0; i < 2; ++i) {
    Spawner& lost = spawners.two[i];
    Spawner& other = spawners.two[1 - i];
    if (lost.socket >= 0 || other.socket < 0) continue;
    int ends[2] = {-1, -1};
    if (!sys::seqpacketPair(ends) || !aboveStreams(ends) || !sys::setNonBlocking(ends[0])) {
      closeEach(ends);
      continue;
    }
    pid_t pid = ask(other, Request{++spawners.sequence, nullptr}, ends[1]);
    sys::close(ends[1]);
    if (pid > 0) {
      lost.socket = ends[0];
      lost.pid = pid;
    } else {
      sys::close(ends[0]);
    }
  }
}

}  // namespace

Spawners startSpawners() {
  Spawners spawners;
  for (Spawner& spawner : spawners.two) spawner = forkSpawner();
  return spawners;
}

Helper startHelper(Spawners& spawners, HelperBody body) {
  tend(spawners);
  // Each spawner in turn, each with pipes of its own: one that did not answer in time may
  // still start a helper on the pipes it was given, which then finds them closed and ends.
  Helper started;
  for (Spawner& spawner : spawners.two) {
    if (spawner.socket < 0 || started.pid > 0) continue;
    // A pipe in packet mode (O_DIRECT): each write is one packet and each read takes one, so
    // packets never merge or split. Only the daemon's end is non-blocking: the daemon never
    // waits on it, while the helper sleeps until a packet comes. The pipe is private: unlike
    // the console streams, nobody else shares its open file descriptions.
    int requests[2] = {-1, -1};
    if (!sys::pipe(requests, O_DIRECT) || !aboveStreams(requests) ||
        !sys::setNonBlocking(requests[1])) {
      closeEach(requests);
      break;
    }
    started = Helper{requests[1], ask(spawner, Request{++spawners.sequence, body}, requests[0])};
    sys::close(requests[0]);  // it went along with the request: the daemon keeps its own end
    if (started.pid < 0) closeHelper(started);
  }
  tend(spawners);  // one given up on the way is replaced now, not at the next start
  return started;
}

void closeHelper(Helper& helper) {
  if (helper.requests >= 0) sys::close(helper.requests);
  helper = {};
}

HelperGone helperGone(const Helper& helper) {
  if (peerGone(helper.requests)) return HelperGone::kEnded;  // never for -1: poll skips it
  return helperStopped(helper) ? HelperGone::kStopped : HelperGone::kNo;
}

bool helperStopped(const Helper& helper) { return helper.pid > 0 && sys::isStopped(helper.pid); }

void reapHelpersWhenTheyEnd() { (void)sys::ignoreSignal(SIGCHLD); }
