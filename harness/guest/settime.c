// Sets the guest's wall clock to a count of seconds since 1970. The armhf busybox has a 32-bit
// time_t and refuses any date past January 2038, and the armhf kernel will not take one from
// its RTC at boot either, so this is built with a 64-bit time_t.
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct timespec now = {.tv_sec = strtoll(argv[1], NULL, 10), .tv_nsec = 0};
  return clock_settime(CLOCK_REALTIME, &now) == 0 ? 0 : 1;
}
