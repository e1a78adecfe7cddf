#include "console.h"

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "sys.h"

namespace {

/// The byte that starts a queued packet in place of a descriptor, asking the thread to end.
constexpr char kFinish = 0;

/// The console thread: one packet per line, its first byte the descriptor it goes to. Its
/// writes are plain blocking ones, on the stream's own open file description, which is
/// shared with other processes and keeps its flags.
void* writeQueuedLines(void* arg) {
  int queue = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char packet[1 + kMaxLineBytes];
  for (;;) {
    auto n = sys::read(queue, packet, sizeof packet);
    if (!n || *n == 0 || packet[0] == kFinish) break;
    (void)sys::writeOnce(packet[0], packet + 1, *n - 1);
  }
  // The writer's end now polls POLLERR: everything before the finish was written.
  sys::close(queue);
  return nullptr;
}

bool startThread(int queue) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A few hundred bytes of stack are used: the default 8 MiB would only be address space.
  bool started = pthread_attr_setstacksize(&attr, 64 * 1024) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  pthread_t thread;
  started = started && pthread_create(&thread, &attr, writeQueuedLines,
                                      reinterpret_cast<void*>(static_cast<intptr_t>(queue))) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

void reserveStandardStreams() {
  // open(2) takes the lowest free descriptor: going up from 0, that is the closed one.
  for (int fd = 0; fd <= 2; ++fd)
    if (!sys::isOpen(fd)) (void)sys::open("/dev/null", O_RDWR | O_NOCTTY);
}

void ignoreBrokenPipes() { (void)sys::ignoreSignal(SIGPIPE); }

Console startConsole() {
  // A pipe in packet mode (O_DIRECT): each write is one packet and each read takes one, so
  // lines never merge or split. Only its write end is non-blocking: a full queue drops the
  // line at once, while the thread sleeps in its read until one comes. Both ends are ours:
  // unlike the console streams, nobody else shares them.
  int ends[2];
  if (!sys::pipe(ends, O_DIRECT)) return {};
  if (!sys::setNonBlocking(ends[1]) || !startThread(ends[0])) {
    sys::close(ends[0]);
    sys::close(ends[1]);
    return {};
  }
  return Console{ends[1]};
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
    (void)sys::poll(console.queue, 0, timeoutMs);  // POLLERR once the thread is done
  sys::close(console.queue);
  console.queue = -1;
}
