// Keeping the daemon's memory in RAM, so that a keep-alive never waits for a page to come
// back from storage: under memory pressure the kernel drops the code pages of a program
// that sleeps between keep-alives, and reading them back from slow flash took seconds.
#pragma once

#include <cstddef>

/// How far the memory is locked.
enum class MemoryLock {
  kOnFault,  // the program's code, and every page the process touches from its first touch
  kAll,      // every page mapped, now and later, is read in at once and stays in RAM
  kNone,     // locking was refused: the process runs as before, its pages may be dropped
};

/// The system calls lockMemory makes, replaceable by a test's stand-ins.
struct MemoryLocker {
  int (*lockAll)(int flags);                         // mlockall(2)
  int (*lockRange)(const void* start, size_t size);  // mlock(2)
};

/// The real mlockall(2) and mlock(2).
extern const MemoryLocker kSystemLocker;

/// Locks the calling process's memory: every page it has touched or touches later
/// (MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT), and the whole of the program's own code, read
/// in now, so that a path first taken later (when storage stalls, say) never waits for its
/// code either. Where the kernel or the C library does not know MCL_ONFAULT (before Linux
/// 4.4), all its pages. Refusal (no privilege, RLIMIT_MEMLOCK too low, a seccomp filter) is
/// not an error: the process runs on unlocked. A lock is not inherited by a forked child.
MemoryLock lockMemory(const MemoryLocker& locker = kSystemLocker);
