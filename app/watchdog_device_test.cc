#include "watchdog_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

TEST(DescribeOpenError, NamesThePathAndTheLowerCaseReason) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "open /dev/watchdog: no such file or directory"},
      {EACCES, "open /dev/watchdog: permission denied"},
      {EBUSY, "open /dev/watchdog: device or resource busy"},
  };
  for (const auto& c : cases) {
    char out[160];
    describeOpenError(kWatchdogPath, sys::Error{c.error}, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
}

TEST(DescribeOpenError, TruncatesSafely) {
  char out[12];
  describeOpenError("/a/long/device/path", sys::Error{ENOENT}, out, sizeof out);
  EXPECT_STREQ(out, "open /a/lon");
}

TEST(WatchdogDevice, MissingDeviceFailsWithItsErrno) {
  auto got = openWatchdog("/nonexistent/watchdog");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().value(), ENOENT);
}

TEST(WatchdogDevice, NeverTakesAConsoleDescriptor) {
  // With 0, 1 and 2 all closed, and nothing to fill them (no /dev/null, say), a plain open
  // would return 0. A child, so that the test's own streams stay.
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    auto got = openWatchdog("/dev/null");
    // The low descriptors stay free: the device was moved, not copied.
    bool lowFree = ::fcntl(0, F_GETFD) == -1 && ::fcntl(1, F_GETFD) == -1;
    ::_exit(got && *got > 2 && lowFree ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WatchdogDevice, RefusedRequestsOnANonWatchdog) {
  // Any descriptor that is not a watchdog refuses both requests with ENOTTY: the timeout
  // falls back to its default and the keep-alive reports the failure.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(getWatchdogTimeout(fds[0]), kDefaultTimeoutSeconds);
  // The reason is ENOTTY from the kernel, ENOSYS from qemu-user, which does not know the
  // request; either way it must be reported.
  EXPECT_FALSE(pingWatchdog(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
