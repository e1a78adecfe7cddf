#include "console.h"

#include <csignal>
#include <cstring>

#include "helper.h"
#include "sys.h"

namespace {

/// The byte that starts a queued packet in place of a descriptor, asking the console to end.
constexpr char kFinish = 0;

/// The console process: one packet per line, its first byte the descriptor it goes to. Its
/// writes are plain blocking ones, on the stream's own open file description, which is
/// shared with other processes and keeps its flags.
void writeQueuedLines(int queue, int /*answers*/) {
  char packet[1 + kMaxLineBytes];
  for (;;) {
    auto n = sys::read(queue, packet, sizeof packet);
    if (!n || *n == 0 || packet[0] == kFinish) return;
    (void)sys::writeOnce(packet[0], packet + 1, *n - 1);
  }
}

}  // namespace

void reserveStandardStreams() {
  // open(2) takes the lowest free descriptor: going up from 0, that is the closed one.
  for (int fd = 0; fd <= 2; ++fd)
    if (!sys::isOpen(fd)) (void)sys::open("/dev/null", O_RDWR | O_NOCTTY);
}

void ignoreBrokenPipes() { (void)sys::ignoreSignal(SIGPIPE); }

Console startConsole() {
  // Only the write end of its queue is non-blocking: a full queue drops the line at once,
  // while the console process sleeps until one comes.
  return Console{startHelper(writeQueuedLines, false).requests};
}

void queueLine(const Console& console, int fd, const char* line, size_t len) {
  if (console.queue < 0) return;
  char packet[1 + kMaxLineBytes];
  if (len > kMaxLineBytes) len = kMaxLineBytes;
  packet[0] = static_cast<char>(fd);
  std::memcpy(packet + 1, line, len);
  // One packet, well under PIPE_BUF, so never written in part; EAGAIN when the queue is full.
  (void)sys::writeOnce(console.queue, packet, 1 + len);
}

void finishConsole(Console& console, int timeoutMs) {
  if (console.queue < 0) return;
  if (sys::writeOnce(console.queue, &kFinish, 1) == 1)
    (void)sys::poll(console.queue, 0, timeoutMs);  // POLLERR once the console process ended
  sys::close(console.queue);
  console.queue = -1;
}
