#include "helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include "sys.h"

namespace {

// Answers each packet with the same bytes.
void echo(int requests, int answers) {
  char packet[64];
  for (;;) {
    ssize_t n = ::read(requests, packet, sizeof packet);
    if (n <= 0) return;
    if (::write(answers, packet, static_cast<size_t>(n)) != n) return;
  }
}

// Waits for ever, as a helper stuck on a stream or on storage would.
void stuck(int /*requests*/, int /*answers*/) {
  for (;;) ::pause();
}

// Answers the first request with the descriptors above the standard streams that it holds
// besides its own two ends: "none", or their numbers.
void reportForeignDescriptors(int requests, int answers) {
  char request = 0;
  if (::read(requests, &request, 1) != 1) return;
  std::string foreign;
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != requests && fd != answers && ::fcntl(fd, F_GETFD) != -1)
      foreign += std::to_string(fd) + " ";
  if (foreign.empty()) foreign = "none";
  (void)::write(answers, foreign.data(), foreign.size());
}

bool sleepUntil(bool (*condition)(const Helper&), const Helper& helper) {
  for (int i = 0; i < 100; ++i) {
    if (condition(helper)) return true;
    struct timespec pause {
      0, 20'000'000
    };
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

std::string answer(const Helper& helper) {
  pollfd p{helper.answers, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return "<none>";
  char packet[64];
  ssize_t n = ::read(helper.answers, packet, sizeof packet);
  return n < 0 ? "<error>" : std::string(packet, static_cast<size_t>(n));
}

TEST(Helper, PacketsKeepTheirBoundariesBothWays) {
  Helper helper = startHelper(echo, true);
  ASSERT_GE(helper.requests, 0);
  ASSERT_GE(helper.answers, 0);
  // Two packets written before either is read still come back as two.
  ASSERT_EQ(::write(helper.requests, "one", 3), 3);
  ASSERT_EQ(::write(helper.requests, "second", 6), 6);
  EXPECT_EQ(answer(helper), "one");
  EXPECT_EQ(answer(helper), "second");
  closeHelper(helper);
  EXPECT_EQ(helper.requests, -1);
  EXPECT_EQ(helper.answers, -1);
}

TEST(Helper, TheDaemonsEndsNeverBlock) {
  Helper helper = startHelper(stuck, true);
  ASSERT_GE(helper.answers, 0);
  char byte = 0;
  EXPECT_EQ(::read(helper.answers, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  // A helper that reads nothing: its queue fills, and the next packet is refused at once.
  ssize_t n = 0;
  while ((n = ::write(helper.requests, "x", 1)) == 1) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EAGAIN);
  closeHelper(helper);
}

TEST(Helper, HoldsNothingOfTheDaemonsButItsOwnPipes) {
  // What a daemon holds when it replaces a helper: the device (here, any open file), another
  // helper's pipes, and a descriptor high up.
  sys::ScopedFd device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_GE(device.fd, 0);
  sys::ScopedFd high(::fcntl(device.fd, F_DUPFD_CLOEXEC, 900));
  ASSERT_GE(high.fd, 900);
  Helper other = startHelper(stuck, true);
  ASSERT_GE(other.pid, 0);
  Helper helper = startHelper(reportForeignDescriptors, true);
  ASSERT_GT(helper.pid, 0);
  ASSERT_EQ(::write(helper.requests, "?", 1), 1);
  EXPECT_EQ(answer(helper), "none");
  closeHelper(helper);
  closeHelper(other);
}

TEST(Helper, AStoppedHelperIsToldFromOneThatWaits) {
  Helper helper = startHelper(stuck, false);
  ASSERT_GT(helper.pid, 0);
  EXPECT_FALSE(helperStopped(helper)) << "waiting, not stopped";
  ASSERT_EQ(::kill(helper.pid, SIGSTOP), 0);
  EXPECT_TRUE(sleepUntil(helperStopped, helper));
  // Asking does not consume the news.
  EXPECT_TRUE(helperStopped(helper));
  ASSERT_EQ(::kill(helper.pid, SIGCONT), 0);
  EXPECT_TRUE(sleepUntil([](const Helper& h) { return !helperStopped(h); }, helper));
  EXPECT_FALSE(helperStopped(Helper{})) << "no helper at all";
  pid_t pid = helper.pid;
  closeHelper(helper);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Helper, AnEndedHelperIsReapedAtOnce) {
  // In a child of its own: the disposition would outlive the test.
  pid_t daemon = ::fork();
  if (daemon == 0) {
    reapHelpersWhenTheyEnd();
    Helper helper = startHelper(stuck, false);
    if (helper.pid < 0) ::_exit(1);
    ::kill(helper.pid, SIGKILL);
    for (int i = 0; i < 100; ++i) {
      // Gone without a trace: no zombie to wait for.
      if (::kill(helper.pid, 0) == -1 && errno == ESRCH) ::_exit(0);
      struct timespec pause {
        0, 20'000'000
      };
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Helper, WithoutAnswersOnlyTheRequestsAreOpen) {
  Helper helper = startHelper(echo, false);
  EXPECT_GE(helper.requests, 0);
  EXPECT_EQ(helper.answers, -1);
  closeHelper(helper);
}

TEST(Helper, EndsWhenTheDaemonClosesItsEnds) {
  Helper helper = startHelper(echo, true);
  ASSERT_GE(helper.requests, 0);
  closeHelper(helper);
  int status = 0;
  ASSERT_GT(::wait(&status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Helper, DiesWithTheDaemonEvenWhileItWaits) {
  // The helper inherits the write end of this pipe and holds it until it ends: the read end
  // sees end of file then, whoever reaps it.
  int alive[2];
  ASSERT_EQ(::pipe2(alive, O_CLOEXEC), 0);
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::close(alive[0]);
    Helper helper = startHelper(stuck, false);
    struct timespec pause {
      0, 200'000'000
    };  // time for the helper to ask to die with its parent
    ::nanosleep(&pause, nullptr);
    ::_exit(helper.requests < 0 ? 1 : 0);
  }
  ::close(alive[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pollfd p{alive[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the helper outlived the daemon";
  char byte = 0;
  EXPECT_EQ(::read(alive[0], &byte, 1), 0);
  ::close(alive[0]);
}

}  // namespace
