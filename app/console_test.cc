#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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

TEST(WriteLineNow, WritesTheWholeLineWhenThereIsRoom) {
  Pipe p;
  EXPECT_TRUE(writeLineNow(p.write, kLine, kLineLen));
  char got[128];
  ASSERT_EQ(::read(p.read, got, sizeof got), static_cast<ssize_t>(kLineLen));
  EXPECT_EQ(std::string(got, kLineLen), kLine);
}

TEST(WriteLineNow, DropsTheLineInsteadOfWaiting) {
  // Each of these would block a plain write for ever, or end the process with SIGPIPE.
  ignoreBrokenPipes();
  {
    Pipe full;
    full.fill();
    EXPECT_FALSE(writeLineNow(full.write, kLine, kLineLen)) << "full pipe";
  }
  {
    Pipe orphan;
    orphan.closeReadEnd();
    EXPECT_FALSE(writeLineNow(orphan.write, kLine, kLineLen)) << "reader gone";
  }
  EXPECT_FALSE(writeLineNow(-1, kLine, kLineLen)) << "no descriptor";
}

// Runs `body` in a child whose descriptors in `closed` are closed; the child's exit status
// is the test's verdict (0 for success).
int inChildWithClosed(std::initializer_list<int> closed, int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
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
    EXPECT_EQ(inChildWithClosed(closed, reservedThenOpen), 0) << closed.size() << " closed";
}

TEST(ReserveStandardStreams, AClosedStdoutBecomesDevNull) {
  EXPECT_EQ(inChildWithClosed({1},
                              [] {
                                reserveStandardStreams();
                                struct stat out {};
                                struct stat null {};
                                if (::fstat(1, &out) != 0 || ::stat("/dev/null", &null) != 0)
                                  return 1;
                                return out.st_rdev == null.st_rdev ? 0 : 2;
                              }),
            0);
}

}  // namespace
