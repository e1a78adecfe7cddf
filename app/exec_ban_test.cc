#include "exec_ban.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The child's answers, as exit statuses.
constexpr int kHeld = 0, kRan = 1, kWrongError = 2, kRefused = 77;

// Runs `body` in a forked child after forbidPrograms and returns what it says: kRefused
// when the filter could not be set (no seccomp: qemu-user, say).
template <typename Body>
int inBannedChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!forbidPrograms()) _exit(kRefused);
    _exit(body());
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  return WEXITSTATUS(status);
}

// How a call that must be refused came out.
int refusedWithEperm(long result) {
  if (result != -1) return kRan;
  return errno == EPERM ? kHeld : kWrongError;
}

char* const kArgv[] = {const_cast<char*>("false"), nullptr};
char* const kEnvp[] = {nullptr};

TEST(ForbidPrograms, NoWayToRunAProgramIsLeft) {
  const struct {
    const char* name;
    int (*body)();
  } cases[] = {
      {"execve", [] { return refusedWithEperm(execve("/bin/false", kArgv, kEnvp)); }},
      {"execveat",
       [] {
         return refusedWithEperm(
             syscall(SYS_execveat, AT_FDCWD, "/bin/false", kArgv, kEnvp, 0));
       }},
      // A program written into memory, the way that needs no writable file system.
      {"memfd",
       [] {
         int fd = memfd_create("probe", MFD_CLOEXEC);
         if (fd < 0) return kWrongError;
         return refusedWithEperm(syscall(SYS_execveat, fd, "", kArgv, kEnvp, AT_EMPTY_PATH));
       }},
      // Children forked later are bound too: the daemon's helpers.
      {"forked child",
       [] {
         pid_t pid = fork();
         if (pid == 0) _exit(refusedWithEperm(execve("/bin/false", kArgv, kEnvp)));
         int status = 0;
         if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kWrongError;
         return WEXITSTATUS(status);
       }},
#if defined(__x86_64__) && !defined(__ILP32__)
      // x32's calls carry a bit in their numbers: another ABI, refused whole.
      {"x32 call", [] { return refusedWithEperm(syscall(0x40000000 | SYS_getpid)); }},
#endif
  };
  for (const auto& c : cases) {
    int got = inBannedChild(c.body);
    if (got == kRefused) GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(got, kHeld) << c.name;
  }
}

TEST(ForbidPrograms, EverythingElseStillWorks) {
  int got = inBannedChild([] {
    int ends[2];
    char byte = 'x';
    bool fine = getpid() > 0 && pipe(ends) == 0 && write(ends[1], &byte, 1) == 1 &&
                read(ends[0], &byte, 1) == 1;
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 1;
    fine = fine && waitpid(pid, &status, 0) == pid && status == 0;
    return fine ? kHeld : kRan;
  });
  if (got == kRefused) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(got, kHeld);
}

}  // namespace
