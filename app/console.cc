#include "console.h"

#include <csignal>

#include "sys.h"

void reserveStandardStreams() {
  // open(2) takes the lowest free descriptor: going up from 0, that is the closed one.
  for (int fd = 0; fd <= 2; ++fd)
    if (!sys::isOpen(fd)) (void)sys::open("/dev/null", O_RDWR | O_NOCTTY);
}

void ignoreBrokenPipes() { (void)sys::ignoreSignal(SIGPIPE); }

bool writeLineNow(int fd, const char* line, size_t len) {
  // A zero-timeout poll instead of O_NONBLOCK: the stream's open file description is shared
  // with other processes (a shell, a log reader), and its flags are not ours to change.
  // POLLOUT on a pipe means a free buffer slot, on a terminal that a short line fits, on a
  // stream socket room for it; each of those takes a line this short without blocking.
  auto ready = sys::poll(fd, POLLOUT, 0);
  if (!ready || (*ready & POLLOUT) == 0 || (*ready & (POLLERR | POLLHUP | POLLNVAL)) != 0)
    return false;
  return sys::writeOnce(fd, line, len) == len;
}
