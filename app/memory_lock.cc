#include "memory_lock.h"

#include <sys/mman.h>

#include <cerrno>

// The bounds of the program's code, from the linker (GNU ld, gold and lld all define them):
// its headers and text, one mapped stretch. In a static binary that is the C library's code
// too; a dynamic one has the C library's pages locked as they are touched.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name.
extern "C" const char __executable_start[];
extern "C" const char etext[];

namespace {

int systemLockAll(int flags) { return ::mlockall(flags); }
int systemLockRange(const void* start, size_t size) { return ::mlock(start, size); }

}  // namespace

const MemoryLocker kSystemLocker{systemLockAll, systemLockRange};

MemoryLock lockMemory(const MemoryLocker& locker) {
#ifdef MCL_ONFAULT
  // Only what is touched: the stack's and data's untouched pages would otherwise cost some
  // 260 KB of RAM in each locked process of the static binary.
  if (locker.lockAll(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
    // Code is read in at once, all of it: the pages a rare path needs may otherwise have to
    // come from storage just when it stalls. It is mostly in RAM already (the kernel maps a
    // faulting page's neighbours too); a failure leaves it locked as touched.
    (void)locker.lockRange(__executable_start, static_cast<size_t>(etext - __executable_start));
    return MemoryLock::kOnFault;
  }
  // Linux before 4.4 refuses the flag it does not know with EINVAL; any other refusal
  // would only come again without it.
  if (errno != EINVAL) return MemoryLock::kNone;
#endif
  if (locker.lockAll(MCL_CURRENT | MCL_FUTURE) == 0) return MemoryLock::kAll;
  return MemoryLock::kNone;
}
