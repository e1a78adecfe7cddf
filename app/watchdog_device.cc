#include "watchdog_device.h"

#include <linux/watchdog.h>

#include <cstdio>
#include <cstring>

#include "sys.h"

std::expected<int, sys::Error> openWatchdog(const char* path) {
  return sys::open(path, O_RDWR | O_NOCTTY);
}

void describeOpenError(const char* path, sys::Error error, char* out, size_t outSize) {
  // strerrordesc_np gives the untranslated text without strerror's gettext machinery,
  // which would otherwise be linked into a static binary.
  const char* desc = strerrordesc_np(error.value());
  int n = desc != nullptr ? std::snprintf(out, outSize, "open %s: %s", path, desc)
                          : std::snprintf(out, outSize, "open %s: errno %d", path, error.value());
  if (n < 0 || outSize == 0) return;
  size_t prefix = std::strlen("open ") + std::strlen(path) + std::strlen(": ");
  for (size_t i = prefix; i < outSize && out[i] != '\0'; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

int32_t getWatchdogTimeout(int fd) {
  int timeout = 0;
  if (!sys::ioctl(fd, WDIOC_GETTIMEOUT, &timeout)) return kDefaultTimeoutSeconds;
  return timeout;
}

std::expected<void, sys::Error> pingWatchdog(int fd) { return sys::ioctl(fd, WDIOC_KEEPALIVE, 0); }
