#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

constexpr char kLine[] = "Watchdog pinged at 2026-12-15T03:18:29Z.\n";
constexpr size_t kLineLen = sizeof kLine - 1;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void closeReadEnd() {
    ::close(read);
    read = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  /// Fills the pipe to the brim through a non-blocking write end of the test's own.
  void fill() const {
    ASSERT_EQ(::fcntl(write, F_SETFL, O_NONBLOCK), 0);
    char block[512] = {};
    while (::write(write, block, sizeof block) > 0) {
    }
    ASSERT_EQ(::fcntl(write, F_SETFL, 0), 0);
  }
};

// Runs `body` in a child whose descriptors in `closed` are closed; the child's exit status
// is the test's verdict (0 for success). A child still running after 20 s has waited for a
// stream, and dies of SIGALRM.
int inChild(int (*body)(), std::initializer_list<int> closed = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    for (int fd : closed) ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// This process's spawners, started at the first call: after the test has set up the
// standard streams that the console processes are to write to.
Spawners& spawnersHere() {
  static Spawners spawners = startSpawners();
  return spawners;
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Console, LinesReachTheirStreamsInOrder) {
  Pipe out;
  Pipe err;
  // The child's standard output and error are the pipes; the parent keeps only read ends.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    if (::dup2(out.write, 1) != 1 || ::dup2(err.write, 2) != 2) ::_exit(1);
    Console console = startConsole(spawnersHere());
    if (console.streams[0].pid < 0 || console.streams[1].pid < 0) ::_exit(2);
    queueLine(console, 1, "one\n", 4);
    queueLine(console, 2, "oops\n", 5);
    queueLine(console, 1, kLine, kLineLen);
    finishConsole(console, 5000);  // the lines are out when it returns
    ::_exit(console.streams[0].pid == -1 && console.streams[1].pid == -1 ? 0 : 3);
  }
  ::close(out.write);
  ::close(err.write);
  out.write = err.write = -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readAll(out.read), std::string("one\n") + kLine);
  EXPECT_EQ(readAll(err.read), "oops\n");
}

TEST(Console, AStreamThatTakesNothingNeverHoldsUpTheCaller) {
  // Standard output is a full pipe nobody reads: the console process blocks in its first
  // write, the queue fills, and every later line is dropped at once. finishConsole gives up
  // after its timeout. A caller that waited would die of the alarm.
  EXPECT_EQ(inChild([] {
              ignoreBrokenPipes();  // as the daemon does
              Pipe full;
              full.fill();
              if (::dup2(full.write, 1) != 1) return 1;
              Console console = startConsole(spawnersHere());
              if (console.streams[0].pid < 0) return 2;
              for (int i = 0; i < 10000; ++i) queueLine(console, 1, kLine, kLineLen);
              finishConsole(console, 100);
              return 0;
            }),
            0);
}

// The next line on `fd` within 5 s, or "<none>".
std::string nextLine(int fd) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') return line;
  }
  return "<none>";
}

TEST(Console, AStuckStandardOutputNeverHoldsBackAnErrorLine) {
  EXPECT_EQ(inChild([] {
              ignoreBrokenPipes();
              Pipe full;
              full.fill();
              Pipe err;
              if (::dup2(full.write, 1) != 1 || ::dup2(err.write, 2) != 2) return 1;
              Console console = startConsole(spawnersHere());
              for (int i = 0; i < 100; ++i) queueLine(console, 1, kLine, kLineLen);
              queueLine(console, 2, "oops\n", 5);
              return nextLine(err.read) == "oops\n" ? 0 : 2;
            }),
            0);
}

// A console whose standard output is a pipe read here, in a child of its own (the test ends
// console processes). Returns the child's verdict.
int withConsoleOnAPipe(int (*body)(Console&, int out, int arg), int arg = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ignoreBrokenPipes();
    reapHelpersWhenTheyEnd();
    Pipe out;
    if (::dup2(out.write, 1) != 1) ::_exit(1);
    Console console = startConsole(spawnersHere());
    if (console.streams[0].pid < 0) ::_exit(2);
    ::_exit(body(console, out.read, arg));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Console, AConsoleProcessThatEndsIsReplacedAndTakesTheLine) {
  for (int ending : {SIGKILL, SIGTERM, SIGHUP}) {
    EXPECT_EQ(withConsoleOnAPipe(
                  [](Console& console, int out, int sig) {
                    pid_t old = console.streams[0].pid;
                    ::kill(old, sig);
                    // Gone once its end of the queue is: POLLERR on ours.
                    pollfd p{console.streams[0].requests, 0, 0};
                    if (::poll(&p, 1, 5000) != 1) return 10;
                    if (queueLine(console, 1, "one\n", 4) != HelperGone::kEnded) return 11;
                    if (console.streams[0].pid <= 0 || console.streams[0].pid == old) return 12;
                    if (nextLine(out) != "one\n") return 13;
                    if (queueLine(console, 1, "two\n", 4) != HelperGone::kNo) return 14;
                    return nextLine(out) == "two\n" ? 0 : 15;
                  },
                  ending),
              0)
        << strsignal(ending);
  }
}

TEST(Console, AStoppedConsoleProcessIsReplacedOnceItsQueueIsFull) {
  EXPECT_EQ(withConsoleOnAPipe([](Console& console, int out, int /*arg*/) {
              pid_t old = console.streams[0].pid;
              ::kill(old, SIGSTOP);
              struct timespec pause {
                0, 20'000'000
              };
              for (int i = 0; i < 100 && !helperStopped(console.streams[0]); ++i)
                ::nanosleep(&pause, nullptr);
              for (int i = 0; i < 100; ++i) {
                HelperGone gone = queueLine(console, 1, "one\n", 4);
                if (gone == HelperGone::kNo) continue;
                if (gone != HelperGone::kStopped) return 10;
                // The line that found it stopped reaches the stream through the new process.
                int verdict = nextLine(out) == "one\n" ? 0 : 11;
                ::kill(old, SIGKILL);
                return verdict;
              }
              return 12;
            }),
            0);
}

TEST(Console, AStoppedConsoleProcessNeverHoldsAnErrorLine) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    Pipe err;
    if (::dup2(err.write, 2) != 2) ::_exit(1);
    Console console = startConsole(spawnersHere());
    pid_t old = console.streams[1].pid;
    if (old <= 0 || ::kill(old, SIGSTOP) != 0) ::_exit(2);
    struct timespec pause {
      0, 20'000'000
    };
    for (int i = 0; i < 100 && !helperStopped(console.streams[1]); ++i) ::nanosleep(&pause, nullptr);
    // Its queue is far from full: the stop is seen before the line is queued, all the same.
    if (queueLine(console, 2, "oops\n", 5) != HelperGone::kStopped) ::_exit(3);
    int verdict = nextLine(err.read) == "oops\n" ? 0 : 4;
    ::kill(old, SIGKILL);
    ::_exit(verdict);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With no console process to be had, a line is written here: before the device is open, come
// what may; after, only into a stream that has room for it now, so that it never waits.
TEST(Console, WithoutAConsoleProcessLinesAreWrittenOnlyWhereTheyCannotWait) {
  const struct {
    bool direct, full, written;
  } cases[] = {{true, false, true}, {false, false, true}, {false, true, false}};
  for (const auto& c : cases) {
    Pipe out;
    Console console;  // none running, and none may start: as if every fork were refused
    console.nextStart = INT64_MAX;
    console.direct = c.direct;
    if (c.full) out.fill();  // a write now would block
    EXPECT_EQ(queueLine(console, out.write, "one\n", 4), HelperGone::kNo);
    ::close(out.write);
    out.write = -1;
    EXPECT_EQ(readAll(out.read).ends_with("one\n"), c.written) << c.direct << c.full;
  }
}

// After reserveStandardStreams, 0 to 2 are open and the next open lands above them.
int reservedThenOpen() {
  reserveStandardStreams();
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) return 10;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 20 + fd;
  }
  int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return next > 2 ? 0 : 30;
}

TEST(ReserveStandardStreams, ClosedStreamsNeverLendTheirDescriptor) {
  const std::initializer_list<int> cases[] = {{}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases)
    EXPECT_EQ(inChild(reservedThenOpen, closed), 0) << closed.size() << " closed";
}

TEST(ReserveStandardStreams, AClosedStdoutBecomesDevNull) {
  EXPECT_EQ(inChild(
                [] {
                  reserveStandardStreams();
                  struct stat out {};
                  struct stat null {};
                  if (::fstat(1, &out) != 0 || ::stat("/dev/null", &null) != 0) return 1;
                  return out.st_rdev == null.st_rdev ? 0 : 2;
                },
                {1}),
            0);
}

}  // namespace
