// Takes memory until the kernel's OOM killer ends it: 1 MiB at a time, a byte written in every
// page so that each one is really backed by RAM (an untouched allocation costs nothing, and
// the kernel hands it out freely under its default overcommit). The writes are volatile: the
// memory is never read, and the compiler could otherwise drop the allocation altogether.
#include <stdlib.h>

int main(void) {
  enum { chunk = 1 << 20, page = 4096 };
  for (;;) {
    volatile char* p = malloc(chunk);
    if (p == NULL) return 1;  // out of address space, not of RAM: the guest starts it again
    for (int i = 0; i < chunk; i += page) p[i] = 1;
  }
}
