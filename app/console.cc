#include "console.h"

#include <csignal>
#include <cstring>

#include "sys.h"

namespace {

/// The byte that starts a queued packet in place of a descriptor, asking the console to end.
constexpr char kFinish = 0;

/// How long after a refused fork no console process is started again: the shortest pause
/// between two cycles, so at most one try a cycle.
constexpr int64_t kRetryStartNs = 100'000'000;

/// A console process: one packet per line, its first byte the descriptor it goes to. Its
/// writes are plain blocking ones, on the stream's own open file description, which is
/// shared with other processes and keeps its flags.
void writeQueuedLines(int queue) {
  sys::nameProcess("vigilor-console");
  char packet[1 + kMaxLineBytes];
  for (;;) {
    auto n = sys::read(queue, packet, sizeof packet);
    if (!n || *n == 0 || packet[0] == kFinish) return;
    (void)sys::writeOnce(packet[0], packet + 1, *n - 1);
  }
}

/// Starts the console process of one stream, unless a fork was refused a moment ago.
void startStream(Console& console, Helper& stream) {
  int64_t now = sys::monotonicNs();
  if (now < console.nextStart || console.spawners == nullptr) return;
  stream = startHelper(*console.spawners, writeQueuedLines);
  if (stream.pid < 0) console.nextStart = now + kRetryStartNs;
}

}  // namespace

void reserveStandardStreams() {
  // open(2) takes the lowest free descriptor: going up from 0, that is the closed one.
  for (int fd = 0; fd <= 2; ++fd)
    if (!sys::isOpen(fd)) (void)sys::open("/dev/null", O_RDWR | O_NOCTTY);
}

void ignoreBrokenPipes() { (void)sys::ignoreSignal(SIGPIPE); }

void ignoreTerminalStops() {
  (void)sys::ignoreSignal(SIGTTOU);
  (void)sys::ignoreSignal(SIGTTIN);
}

Console startConsole(Spawners& spawners) {
  Console console;
  console.spawners = &spawners;
  for (Helper& stream : console.streams) startStream(console, stream);
  return console;
}

HelperGone queueLine(Console& console, int fd, const char* line, size_t len) {
  char packet[1 + kMaxLineBytes];
  if (len > kMaxLineBytes) len = kMaxLineBytes;
  packet[0] = static_cast<char>(fd);
  std::memcpy(packet + 1, line, len);
  Helper& stream = console.streams[fd == STDERR_FILENO ? 1 : 0];
  HelperGone gone = HelperGone::kNo;
  // A standard-error line tells what went wrong, perhaps just before a reset: it must not
  // sit in the queue of a stopped process until someone continues it.
  if (stream.pid >= 0 && fd == STDERR_FILENO && helperStopped(stream)) {
    gone = HelperGone::kStopped;
    closeHelper(stream);
  }
  if (stream.pid >= 0) {
    // One packet, well under PIPE_BUF, so never written in part.
    auto sent = sys::writeOnce(stream.requests, packet, 1 + len);
    if (sent) return gone;
    // A full queue: the stream takes nothing, and the line is lost, unless the process is
    // stopped and will take nothing either until someone continues it. Any other failure
    // (EPIPE): the process is gone.
    if (sent.error() == sys::Error{EAGAIN}) {
      if (!helperStopped(stream)) return gone;
      gone = HelperGone::kStopped;
    } else {
      gone = HelperGone::kEnded;
    }
    closeHelper(stream);
  }
  startStream(console, stream);
  if (stream.pid >= 0) {
    (void)sys::writeOnce(stream.requests, packet, 1 + len);
  } else {
    // None can be started: the line is written here, once the device is open only where the
    // stream has room for it now (a pipe, a terminal or a socket that takes nothing is then
    // passed over; a file always has room).
    auto room = sys::poll(fd, POLLOUT, 0);
    if (console.direct || (room && (*room & POLLOUT) != 0)) (void)sys::writeOnce(fd, line, len);
  }
  return gone;
}

void finishConsole(Console& console, int timeoutMs) {
  int64_t deadline = sys::monotonicNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  for (Helper& stream : console.streams)
    if (stream.pid >= 0 && !sys::writeOnce(stream.requests, &kFinish, 1)) closeHelper(stream);
  for (Helper& stream : console.streams) {
    if (stream.pid < 0) continue;
    int64_t left = (deadline - sys::monotonicNs()) / 1'000'000;
    // POLLERR once the console process has ended.
    if (left > 0) (void)sys::poll(stream.requests, 0, static_cast<int>(left));
    closeHelper(stream);
  }
}
