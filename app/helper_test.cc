#include "helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <string>

#include "sys.h"

namespace {

// Where the helpers below answer: a page shared with every process this test program forks,
// mapped before any of them. Each answer is one slot, filled in order.
struct Answers {
  std::atomic<int> count;
  char slots[16][64];
};
Answers* const kAnswers = static_cast<Answers*>(
    ::mmap(nullptr, sizeof(Answers), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

void say(const std::string& text) {
  int slot = kAnswers->count.load();
  (void)std::snprintf(kAnswers->slots[slot % 16], 64, "%s", text.c_str());
  kAnswers->count.store(slot + 1);
}

// Answers each packet with the same bytes.
void echo(int requests) {
  char packet[63];
  for (;;) {
    ssize_t n = ::read(requests, packet, sizeof packet);
    if (n <= 0) return;
    say(std::string(packet, static_cast<size_t>(n)));
  }
}

// Waits for ever, as a helper stuck on a stream or on storage would.
void stuck(int /*requests*/) {
  for (;;) ::pause();
}

// Answers the first request with the descriptors above the standard streams that it holds
// besides its own end: "none", or their numbers.
void reportForeignDescriptors(int requests) {
  char request = 0;
  if (::read(requests, &request, 1) != 1) return;
  std::string foreign;
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != requests && ::fcntl(fd, F_GETFD) != -1) foreign += std::to_string(fd) + " ";
  say(foreign.empty() ? "none" : foreign);
}

void sleepMs(long ms) {
  struct timespec pause {
    ms / 1000, (ms % 1000) * 1'000'000
  };
  ::nanosleep(&pause, nullptr);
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

// The next answer of any helper, within 5 s.
std::string answer() {
  static int taken = 0;
  for (int i = 0; i < 250 && kAnswers->count.load() == taken; ++i) sleepMs(20);
  if (kAnswers->count.load() == taken) return "<none>";
  return kAnswers->slots[taken++ % 16];
}

// This process's spawners, started at the first call.
Spawners& spawnersHere() {
  static Spawners spawners = startSpawners();
  return spawners;
}

// The parent of process `pid`, from /proc.
pid_t parentOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  sys::ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char stat[256] = {};
  if (file.fd < 0 || ::read(file.fd, stat, sizeof stat - 1) <= 0) return -1;
  const char* end = std::strrchr(stat, ')');
  return end == nullptr ? -1 : static_cast<pid_t>(std::strtol(end + 4, nullptr, 10));  // ") S PPID"
}

// Whether process `pid` ends within 10 s: gone, or a zombie that its parent has yet to
// reap (a helper is the spawner's child under an emulator, the daemon's elsewhere).
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    sys::ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char stat[256] = {};
    if (file.fd < 0 || ::read(file.fd, stat, sizeof stat - 1) <= 0) return true;
    const char* end = std::strrchr(stat, ')');
    if (end != nullptr && end[2] == 'Z') return true;
    sleepMs(20);
  }
  return false;
}

TEST(Helper, PacketsKeepTheirBoundaries) {
  Helper helper = startHelper(spawnersHere(), echo);
  ASSERT_GE(helper.requests, 0);
  // Two packets written before either is read still arrive as two.
  ASSERT_EQ(::write(helper.requests, "one", 3), 3);
  ASSERT_EQ(::write(helper.requests, "second", 6), 6);
  EXPECT_EQ(answer(), "one");
  EXPECT_EQ(answer(), "second");
  closeHelper(helper);
  EXPECT_EQ(helper.requests, -1);
}

TEST(Helper, TheDaemonsEndNeverBlocks) {
  Helper helper = startHelper(spawnersHere(), stuck);
  ASSERT_GE(helper.requests, 0);
  // A helper that reads nothing: its queue fills, and the next packet is refused at once.
  ssize_t n = 0;
  while ((n = ::write(helper.requests, "x", 1)) == 1) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EAGAIN);
  closeHelper(helper);
}

TEST(Helper, HoldsNothingOfTheDaemonsButItsOwnPipes) {
  // What the daemon inherited before its spawners started (a descriptor left open by
  // whoever started it), and what it holds when it replaces a helper: the device (here, any
  // open file), another helper's pipes, and a descriptor high up.
  sys::ScopedFd inherited(::open("/dev/null", O_RDONLY));
  ASSERT_GE(inherited.fd, 0);
  Spawners spawners = startSpawners();
  sys::ScopedFd device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_GE(device.fd, 0);
  sys::ScopedFd high(::fcntl(device.fd, F_DUPFD_CLOEXEC, 900));
  ASSERT_GE(high.fd, 900);
  Helper other = startHelper(spawners, stuck);
  ASSERT_GE(other.pid, 0);
  Helper helper = startHelper(spawners, reportForeignDescriptors);
  ASSERT_GT(helper.pid, 0);
  ASSERT_EQ(::write(helper.requests, "?", 1), 1);
  EXPECT_EQ(answer(), "none");
  closeHelper(helper);
  closeHelper(other);
}

// A spawner that is killed or stopped is given up and replaced by the other, and the helper
// asked for still starts. Where the kernel lets a spawner start the daemon's own children,
// the helpers it started live on; under an emulator that refuses it (qemu-user) they end
// with it, and are replaced as any helper that ended.
TEST(Spawners, OneKilledOrStoppedIsReplacedByTheOther) {
  for (int sig : {SIGKILL, SIGSTOP}) {
    Spawners spawners = startSpawners();
    ASSERT_GT(spawners.two[0].pid, 0);
    ASSERT_GT(spawners.two[1].pid, 0);
    Helper before = startHelper(spawners, echo);
    ASSERT_GT(before.pid, 0);
    pid_t lost = spawners.two[0].pid;
    ASSERT_EQ(::kill(lost, sig), 0);
    if (sig == SIGSTOP) {
      for (int i = 0; i < 100 && !sys::isStopped(lost); ++i) sleepMs(20);
    } else {
      for (int i = 0; i < 100 && ::kill(lost, 0) == 0 && parentOf(lost) != -1; ++i) sleepMs(20);
    }
    Helper after = startHelper(spawners, echo);
    ASSERT_GT(after.pid, 0) << strsignal(sig);
    EXPECT_EQ(spawners.two[0].gone, sig == SIGKILL ? HelperGone::kEnded : HelperGone::kStopped);
    EXPECT_GT(spawners.two[0].pid, 0) << "replaced";
    EXPECT_NE(spawners.two[0].pid, lost);
    ASSERT_EQ(::write(after.requests, "x", 1), 1);
    EXPECT_EQ(answer(), "x");
    if (parentOf(before.pid) == ::getpid()) {
      ASSERT_EQ(::write(before.requests, "y", 1), 1);
      EXPECT_EQ(answer(), "y") << "a helper outlives the spawner that started it";
    }
    if (sig == SIGSTOP) ::kill(lost, SIGCONT);  // given up: it ends once continued
    closeHelper(before);
    closeHelper(after);
  }
}

TEST(Helper, AStoppedHelperIsToldFromOneThatWaits) {
  Helper helper = startHelper(spawnersHere(), stuck);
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
    Helper helper = startHelper(spawnersHere(), stuck);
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

TEST(Helper, EndsWhenTheDaemonClosesItsEnds) {
  Helper helper = startHelper(spawnersHere(), echo);
  ASSERT_GE(helper.requests, 0);
  pid_t pid = helper.pid;
  closeHelper(helper);
  EXPECT_TRUE(endsSoon(pid));
}

TEST(Helper, DiesWithTheDaemonEvenWhileItWaits) {
  // The "daemon" passes its helper's pid out, then ends: the helper, stuck, must end too.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t daemon = ::fork();
  if (daemon == 0) {
    Spawners spawners = startSpawners();
    Helper helper = startHelper(spawners, stuck);
    struct timespec pause {
      0, 200'000'000
    };  // time for the helper to ask to die with its parent
    ::nanosleep(&pause, nullptr);
    (void)::write(out[1], &helper.pid, sizeof helper.pid);
    ::_exit(helper.requests < 0 ? 1 : 0);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_t helper = -1;
  ASSERT_EQ(::read(out[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(out[0]);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(endsSoon(helper)) << "the helper outlived the daemon";
}

}  // namespace
