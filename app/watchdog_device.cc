#include "watchdog_device.h"

#include <linux/watchdog.h>

#include <cstdio>

#include "error_text.h"
#include "sys.h"

std::expected<int, sys::Error> openWatchdog(const char* path) {
  return sys::open(path, O_RDWR | O_NOCTTY);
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
