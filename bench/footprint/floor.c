// The least a keep-alive loop can be: open the watchdog, then a keep-alive request and a
// pause, for ever. The benchmarks' floor for size, memory and cost per cycle.
// Usage: floor [PAUSE_MS] (default 1000).
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>

int main(int argc, char** argv) {
  long ms = argc > 1 ? atol(argv[1]) : 1000;
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  for (;;) {
    ioctl(fd, WDIOC_KEEPALIVE, 0);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
  }
}
