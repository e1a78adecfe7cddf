#include "memory_lock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The stand-in for mlockall: answers each call from a script, and notes the flags asked.
std::vector<int> script;  // per call: 0 for success, else the errno
std::vector<int> asked;
size_t rangesLocked = 0;

int scriptedLockAll(int flags) {
  int result = asked.size() < script.size() ? script[asked.size()] : EPERM;
  asked.push_back(flags);
  if (result == 0) return 0;
  errno = result;
  return -1;
}

int countedLockRange(const void* start, size_t size) {
  rangesLocked += start != nullptr && size > 0 ? 1 : 0;
  return 0;
}

const MemoryLocker kScripted{scriptedLockAll, countedLockRange};

#ifdef MCL_ONFAULT
TEST(LockMemory, FallsBackOnlyWhereTheFlagIsUnknown) {
  constexpr int kOnFault = MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT;
  constexpr int kAll = MCL_CURRENT | MCL_FUTURE;
  const struct {
    const char* name;
    std::vector<int> script;
    MemoryLock result;
    std::vector<int> asked;
    size_t codeLocked;  // the code read in on its own: only when the rest is locked on fault
  } cases[] = {
      {"locked on fault", {0}, MemoryLock::kOnFault, {kOnFault}, 1},
      {"old kernel: all", {EINVAL, 0}, MemoryLock::kAll, {kOnFault, kAll}, 0},
      {"old kernel, refused", {EINVAL, EPERM}, MemoryLock::kNone, {kOnFault, kAll}, 0},
      {"no privilege", {EPERM}, MemoryLock::kNone, {kOnFault}, 0},
      {"over RLIMIT_MEMLOCK", {ENOMEM}, MemoryLock::kNone, {kOnFault}, 0},
  };
  for (const auto& c : cases) {
    script = c.script;
    asked.clear();
    rangesLocked = 0;
    EXPECT_EQ(lockMemory(kScripted), c.result) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(rangesLocked, c.codeLocked) << c.name;
  }
}
#endif

// VmLck of /proc/self/status in kB, -1 when it cannot be read.
long lockedKb() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "VmLck:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  (void)std::fclose(status);
  return kb;
}

TEST(LockMemory, ShowsInVmLckUnlessRefused) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer answers mlockall with success and locks nothing";
#endif
  // In a child: a lock would outlive the test otherwise.
  pid_t pid = ::fork();
  if (pid == 0) {
    MemoryLock lock = lockMemory();
    long kb = lockedKb();
    ::_exit(lock == MemoryLock::kNone ? (kb == 0 ? 0 : 1) : (kb > 0 ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
