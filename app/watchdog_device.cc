#include "watchdog_device.h"

#include <linux/watchdog.h>

#include <cstdio>

#include "error_text.h"
#include "sys.h"

std::expected<int, sys::Error> openWatchdog(const char* path) {
  auto fd = sys::open(path, O_RDWR | O_NOCTTY);
  if (!fd || *fd > STDERR_FILENO) return fd;
  // A closed console stream lent the device its descriptor: every console line would be
  // written into the device (each a keep-alive, and a 'V' arming the magic close). Moved
  // above them; closing the low copy keeps the device open through the other.
  auto moved = sys::dupAtLeast(*fd, STDERR_FILENO + 1);
  sys::close(*fd);
  return moved;
}

void describeOpenError(const char* path, sys::Error error, char* out, size_t outSize) {
  // NOLINTNEXTLINE(cert-err33-c): a cut text is the best that fits.
  std::snprintf(out, outSize, "open %s: %s", path, describeError(error).text);
}

int32_t getWatchdogTimeout(int fd) {
  int timeout = 0;
  if (!sys::ioctl(fd, WDIOC_GETTIMEOUT, &timeout)) return kDefaultTimeoutSeconds;
  return timeout;
}

std::expected<void, sys::Error> pingWatchdog(int fd) { return sys::ioctl(fd, WDIOC_KEEPALIVE, 0); }
