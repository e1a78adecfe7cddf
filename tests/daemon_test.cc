// End-to-end tests of the built daemon against the fake watchdog, in a sandbox.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

// Events and lines carry their times as nanosecond counts, so this both turns differences into
// seconds and sets limits such as kSecond / 2.
constexpr int64_t kSecond = 1'000'000'000;
constexpr const char kPingedPrefix[] = "Watchdog pinged at ";

// With a start position of 0, rfind can match only at the very beginning, so this is a starts-with
// test that never scans the rest of the line.
bool isPingLine(const std::string& text) { return text.rfind(kPingedPrefix, 0) == 0; }

// Tests compare this count with lines.size(): equality shows that no other kind of line was mixed
// in.
int countPingLines(const std::vector<Line>& lines) {
  int n = 0;
  for (const auto& l : lines) n += isPingLine(l.text) ? 1 : 0;
  return n;
}

// Gaps between consecutive events, in seconds.
std::vector<double> gaps(const std::vector<Event>& events) {
  // n events give n - 1 gaps: times of 0, 1 s and 3 s give {1.0, 2.0}. None or one gives an empty
  // vector, so check the size before indexing the result.
  std::vector<double> out;
  for (size_t i = 1; i < events.size(); ++i)
    out.push_back(static_cast<double>(events[i].ns - events[i - 1].ns) / kSecond);
  return out;
}

// Reads the two start-up lines.
std::vector<std::string> startupLines(Sandbox& box) {
  std::vector<std::string> out;
  for (int i = 0; i < 2; ++i) {
    auto line = box.readLine(Sandbox::kStdout, 10);
    out.push_back(line ? line->text : "<none>");
  }
  return out;
}

TEST(Daemon, OpenFailureIsReportedOnStderrWithStatus1) {
  const struct {
    const char* errnoName;
    const char* reason;
  } cases[] = {
      {"ENOENT", "no such file or directory"},
      {"EACCES", "permission denied"},
      {"EBUSY", "device or resource busy"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.start({std::string("VIGILOR_FAKE_OPEN_ERRNO=") + c.errnoName});
    auto status = box.wait(20);
    ASSERT_TRUE(status.has_value()) << c.errnoName;
    EXPECT_EQ(*status, 1) << c.errnoName;
    auto err = box.readLine(Sandbox::kStderr, 1);
    ASSERT_TRUE(err.has_value()) << c.errnoName;
    EXPECT_EQ(err->text,
              std::string("Failed to open watchdog device: open /dev/watchdog: ") + c.reason);
    // The daemon has already ended here, so a short wait is enough to find leftover output.
    EXPECT_FALSE(box.readLine(Sandbox::kStderr, 0.1).has_value()) << "more than one line";
    EXPECT_FALSE(box.readLine(Sandbox::kStdout, 0.1).has_value()) << "stdout not empty";
  }
}

TEST(Daemon, NoDeviceAtAllIsReported) {
  // Without the fake, the sandbox's fresh /dev has no watchdog: the real open fails.
  Sandbox box;
  box.start({"LD_PRELOAD="});
  // An optional without a value never equals 1, so this also fails when wait gives no status.
  EXPECT_EQ(box.wait(20), 1);
  auto err = box.readLine(Sandbox::kStderr, 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text,
            "Failed to open watchdog device: open /dev/watchdog: no such file or directory");
}

TEST(Daemon, StartupLinesFollowTheTimeoutAndDebug) {
  // The default interval is half the timeout, cut toward zero: 15 gives 7, 1 gives 0 and -5 gives
  // -2. When the driver refuses the timeout request with ENOTTY, 10 is assumed, hence 5. DEBUG
  // counts only as exactly "true": other case, "1" or a trailing space leaves it off, although the
  // disabled setting does accept "True".
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> args;
    const char* first;
    const char* second;
  } cases[] = {
      {{"VIGILOR_FAKE_TIMEOUT=30"},
       {},
       "Timeout is 30 seconds. Pinging every 15 seconds.",
       "false"},
      {{"VIGILOR_FAKE_TIMEOUT=60"},
       {},
       "Timeout is 60 seconds. Pinging every 30 seconds.",
       "false"},
      {{"VIGILOR_FAKE_TIMEOUT=15"}, {}, "Timeout is 15 seconds. Pinging every 7 seconds.", "false"},
      {{"VIGILOR_FAKE_TIMEOUT=ENOTTY"},
       {},
       "Timeout is 10 seconds. Pinging every 5 seconds.",
       "false"},
      {{"VIGILOR_FAKE_TIMEOUT=1"}, {}, "Timeout is 1 seconds. Pinging every 0 seconds.", "false"},
      {{"VIGILOR_FAKE_TIMEOUT=-5"},
       {},
       "Timeout is -5 seconds. Pinging every -2 seconds.",
       "false"},
      {{"VIGILOR_FAKE_TIMEOUT=30", "DEBUG=true"},
       {},
       "Timeout is 30 seconds. Pinging every 15 seconds.",
       "true"},
      {{"VIGILOR_FAKE_TIMEOUT=30", "DEBUG=TRUE"},
       {},
       "Timeout is 30 seconds. Pinging every 15 seconds.",
       "false"},
      {{"VIGILOR_FAKE_TIMEOUT=30", "DEBUG=1"},
       {},
       "Timeout is 30 seconds. Pinging every 15 seconds.",
       "false"},
      {{"VIGILOR_FAKE_TIMEOUT=30", "DEBUG=true "},
       {},
       "Timeout is 30 seconds. Pinging every 15 seconds.",
       "false"},
      {{"VIGILOR_FAKE_TIMEOUT=30", "DEBUG="},
       {},
       "Timeout is 30 seconds. Pinging every 15 seconds.",
       "false"},
      // Arguments are ignored.
      {{"VIGILOR_FAKE_TIMEOUT=30"},
       {"--help", "-v"},
       "Timeout is 30 seconds. Pinging every 15 seconds.",
       "false"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.start(c.env, c.args);
    auto lines = startupLines(box);
    EXPECT_EQ(lines[0], std::string("Vigilor started. ") + c.first);
    EXPECT_EQ(lines[1], std::string("Debug mode if set to ") + c.second + ".");
    // Waiting for this line also orders the check below: it is printed after the keep-alive, so by
    // then the fake has logged all three events.
    auto ping = box.readLine(Sandbox::kStdout, 10);
    ASSERT_TRUE(ping.has_value());
    EXPECT_TRUE(isPingLine(ping->text)) << ping->text;
    // The device was opened read-write, close-on-exec, and asked its timeout once.
    auto events = box.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].name, "open");
    EXPECT_EQ(events[0].detail, "accmode=2 cloexec=1");
    EXPECT_EQ(events[1].name, "gettimeout");
    EXPECT_EQ(events[2].name, "keepalive");
    // The fake logs the third ioctl argument as a number, so arg=0 means the keep-alive passed a
    // null pointer.
    EXPECT_EQ(events[2].detail, "ok arg=0");
  }
}

TEST(Daemon, IntervalSettingShowsInTheStartupLine) {
  Sandbox box;
  // Written before the start, so the very first read finds it. The default for a timeout of 30
  // would be 15, so a 5 in the line can only come from the setting.
  box.setSetting("ping-interval", "5");
  box.start();
  EXPECT_EQ(startupLines(box)[0],
            "Vigilor started. Timeout is 30 seconds. Pinging every 5 seconds.");
}

TEST(Daemon, OnlyTheFirstKeepAliveIsLoggedWithoutDebug) {
  Sandbox box;
  box.setSetting("ping-interval", "1");
  box.start();
  startupLines(box);
  // At one cycle a second, 3.5 s holds about four keep-alives. The fake's log shows that they went
  // on while stdout stayed at a single line.
  auto lines = box.readLinesFor(3.5);
  EXPECT_GE(box.events("keepalive").size(), 3u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isPingLine(lines[0].text));
}

TEST(Daemon, DebugLogsEveryKeepAliveAsItHappens) {
  Sandbox box;
  box.setSetting("ping-interval", "1");
  box.start({"DEBUG=true"});
  startupLines(box);
  auto lines = box.readLinesFor(3.5);
  auto pings = box.events("keepalive");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(countPingLines(lines), static_cast<int>(lines.size()));
  // Each line reaches the pipe on its own, right after its keep-alive, not in a batch.
  ASSERT_GE(pings.size(), lines.size());
  // Line i belongs to keep-alive i, because with DEBUG each cycle prints one line and both lists
  // start at the first cycle. The log may be longer, as a keep-alive can happen after reading has
  // stopped.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].ns, pings[i].ns);
    EXPECT_LT(lines[i].ns - pings[i].ns, kSecond / 2) << "line " << i << " arrived late";
  }
  // "Watchdog pinged at YYYY-MM-DDTHH:MM:SSZ."
  const std::string& t = lines[0].text;
  // 21 is the 20 characters of the timestamp (10 for the date, T, 8 for the time, Z) plus the full
  // stop.
  ASSERT_EQ(t.size(), std::string(kPingedPrefix).size() + 21) << t;
  EXPECT_EQ(t.substr(t.size() - 2), "Z.");
  EXPECT_EQ(t[std::string(kPingedPrefix).size() + 10], 'T');
}

TEST(Daemon, IntervalChangesLiveWithoutANewStartupLine) {
  Sandbox box;
  box.setSetting("ping-interval", "1");
  box.start({"DEBUG=true"});
  startupLines(box);
  box.readLinesFor(2.5);
  // This lands in the middle of a pause, so the gap around it may have either length. Only the
  // first gap and the last two are checked below, which lie clear of the change.
  box.setSetting("ping-interval", "2");
  auto lines = box.readLinesFor(5.5);
  for (const auto& l : lines) EXPECT_TRUE(isPingLine(l.text)) << l.text;
  auto g = gaps(box.events("keepalive"));
  ASSERT_GE(g.size(), 4u);
  EXPECT_NEAR(g[0], 1.0, 0.3);
  EXPECT_NEAR(g.back(), 2.0, 0.3);
  EXPECT_NEAR(g[g.size() - 2], 2.0, 0.3);
}

TEST(Daemon, UnusableIntervalKeepsTheDefault) {
  // Timeout 2 gives a default interval of 1 s; each of these must leave it in force.
  const char* values[] = {"5\n", " 5", "5s", "", "+", "2147483648", "0x5"};
  for (const char* v : values) {
    Sandbox box;
    box.setSetting("ping-interval", v);
    box.start({"VIGILOR_FAKE_TIMEOUT=2"});
    EXPECT_EQ(startupLines(box)[0],
              "Vigilor started. Timeout is 2 seconds. Pinging every 1 seconds.")
        << '"' << v << '"';
  }
}

TEST(Daemon, DisableAndEnableLive) {
  Sandbox box;
  box.setSetting("ping-interval", "1");
  box.start();
  startupLines(box);
  box.readLinesFor(1.5);
  size_t before = box.events("keepalive").size();
  ASSERT_GE(before, 1u);
  box.setSetting("disabled", "true");
  auto lines = box.readLinesFor(3.2);
  ASSERT_GE(lines.size(), 2u);
  // Without DEBUG a late keep-alive prints nothing, so even the cycle under way at the change adds
  // no other line here.
  for (const auto& l : lines) EXPECT_EQ(l.text, "Vigilor disabled.");
  // Disabled cycles still pause for the interval.
  EXPECT_LE(lines.size(), 4u);
  size_t during = box.events("keepalive").size();
  EXPECT_LE(during, before + 1);  // at most the cycle that was already under way
  box.setSetting("disabled", "false");
  box.readLinesFor(2.5);
  // 2.5 s at one cycle a second has room for two new keep-alives even if the first cycle still saw
  // the old value.
  EXPECT_GE(box.events("keepalive").size(), during + 2);
}

TEST(Daemon, StartingDisabledLogsTheFirstKeepAliveAfterEnabling) {
  Sandbox box;
  box.setSetting("ping-interval", "1");
  box.setSetting("disabled", "True");
  box.start();
  auto start = startupLines(box);
  EXPECT_EQ(start[0], "Vigilor started. Timeout is 30 seconds. Pinging every 1 seconds.");
  auto lines = box.readLinesFor(2.5);
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.text, "Vigilor disabled.");
  EXPECT_TRUE(box.events("keepalive").empty());
  box.setSetting("disabled", "0");
  lines = box.readLinesFor(3.2);
  int pings = 0;
  for (const auto& l : lines) {
    // A cycle that read the setting before the change may still report itself disabled.
    if (l.text == "Vigilor disabled.") continue;
    EXPECT_TRUE(isPingLine(l.text)) << l.text;
    ++pings;
  }
  // Disabled cycles do not use up the one line printed without DEBUG: it waits for the first real
  // keep-alive, and the second one counted below prints nothing.
  EXPECT_EQ(pings, 1);
  EXPECT_GE(box.events("keepalive").size(), 2u);
}

TEST(Daemon, FailedKeepAlivesAreIgnored) {
  Sandbox box;
  box.setSetting("ping-interval", "1");
  box.start({"DEBUG=true", "VIGILOR_FAKE_PING_ERRNO=EIO"});
  startupLines(box);
  auto lines = box.readLinesFor(3.5);
  EXPECT_GE(lines.size(), 3u);
  // The line is printed even though the request failed with EIO, and the gaps below show that a
  // failure neither shortens nor lengthens the cycle.
  EXPECT_EQ(countPingLines(lines), static_cast<int>(lines.size()));
  auto pings = box.events("keepalive");
  ASSERT_GE(pings.size(), 3u);
  for (const auto& e : pings) EXPECT_EQ(e.detail, "EIO arg=0");
  for (double g : gaps(pings)) EXPECT_NEAR(g, 1.0, 0.3);
}

TEST(Daemon, SpecialFilesAtSettingPathsNeverStallTheLoop) {
  struct Special {
    const char* name;
    // Lambdas without captures convert to this plain pointer. They return void, as gtest's ASSERT
    // macros require.
    void (*make)(const Sandbox& box, const char* key);
  };
  // Each kind would trouble a simple reader differently: opening a FIFO blocks until a writer
  // comes, /dev/zero never ends, a directory opens but cannot be read, and a socket file cannot be
  // opened at all.
  const Special specials[] = {
      {"fifo", [](const Sandbox& box,
                  const char* key) { ASSERT_EQ(mkfifo(box.settingPath(key).c_str(), 0644), 0); }},
      {"link to /dev/zero",
       [](const Sandbox& box, const char* key) {
         ASSERT_EQ(symlink("/dev/zero", box.settingPath(key).c_str()), 0);
       }},
      {"directory",
       [](const Sandbox& box, const char* key) {
         ASSERT_EQ(mkdir(box.settingPath(key).c_str(), 0755), 0);
       }},
      {"huge file",
       [](const Sandbox& box, const char* key) {
         // Sparse, so it costs no disk; a reader without a bound would try to swallow it.
         box.setSetting(key, "");
         // 4 GiB. The shift is done in off_t because an int could not hold the result.
         ASSERT_EQ(truncate(box.settingPath(key).c_str(), off_t{1} << 32), 0);
       }},
      {"socket",
       [](const Sandbox& box, const char* key) {
         int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // copy adds no terminator, so the zeroed struct and the byte left out at the end provide
         // it.
         box.settingPath(key).copy(addr.sun_path, sizeof addr.sun_path - 1);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(s);  // the socket file stays behind
       }},
  };
  for (const auto& s : specials) {
    Sandbox box;
    for (const char* key : {"ping-interval", "disabled"}) s.make(box, key);
    box.start({"DEBUG=true", "VIGILOR_FAKE_TIMEOUT=2"});
    EXPECT_EQ(startupLines(box)[0],
              "Vigilor started. Timeout is 2 seconds. Pinging every 1 seconds.")
        << s.name;
    auto lines = box.readLinesFor(2.5);
    EXPECT_GE(countPingLines(lines), 2) << s.name;
    // Equality also rules out "Vigilor disabled." lines: an unusable disabled setting counts as
    // not disabled.
    EXPECT_EQ(countPingLines(lines), static_cast<int>(lines.size())) << s.name;
  }
}

TEST(Daemon, IntervalOfZeroOrLessPausesBriefly) {
  for (const char* v : {"0", "-3"}) {
    Sandbox box;
    box.setSetting("ping-interval", v);
    box.start();
    // The start-up line shows the value as it was set, even -3; the floor applies only to the
    // pause itself.
    EXPECT_EQ(
        startupLines(box)[0],
        std::string("Vigilor started. Timeout is 30 seconds. Pinging every ") + v + " seconds.");
    box.readLinesFor(1.5);
    // At a 100 ms floor that is about 15; a spinning loop would make thousands.
    size_t n = box.events("keepalive").size();
    // The bounds are wide so that a slow machine passes, yet a pause of a whole second, with about
    // two keep-alives, falls below them.
    EXPECT_GE(n, 5u) << v;
    EXPECT_LE(n, 40u) << v;
  }
}

TEST(Daemon, PauseResumesAfterStopAndContinue) {
  Sandbox box;
  box.setSetting("ping-interval", "2");
  box.start();
  startupLines(box);
  box.readLinesFor(0.5);
  box.signal(SIGSTOP);
  // cppcheck-suppress usleepCalled ; obsolescent in POSIX, kept by every libc: fine in a test
  usleep(100'000);
  box.signal(SIGCONT);
  box.readLinesFor(2.5);
  auto g = gaps(box.events("keepalive"));
  ASSERT_GE(g.size(), 1u);
  // The stop comes about 0.5 s into the pause and lasts 0.1 s. A pause cut short by the signal
  // would give a gap near 0.6, one started afresh about 2.6; only one that keeps its original end
  // gives 2.0.
  EXPECT_NEAR(g[0], 2.0, 0.3);
}

TEST(Daemon, TerminationWritesNothingToTheDevice) {
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    Sandbox box;
    box.setSetting("ping-interval", "1");
    box.start();
    startupLines(box);
    box.readLinesFor(1.5);
    box.signal(sig);
    auto status = box.wait(10);
    ASSERT_TRUE(status.has_value()) << sig;
    // A death by signal is reported as 128 plus its number, as shells do: 143 for SIGTERM, 130 for
    // SIGINT, 137 for SIGKILL.
    EXPECT_EQ(*status, 128 + sig);
    // The fake backs the device with a plain file, so any write would show up here, such as the V
    // that tells many Linux watchdog drivers to disarm on close.
    EXPECT_EQ(box.deviceContents(), "") << sig;
    // An explicit close or any other ioctl on the device would be logged under another name and
    // fail here. The kernel closing the descriptor at exit does not pass through the fake, so it
    // leaves no event.
    for (const auto& e : box.events())
      EXPECT_TRUE(e.name == "open" || e.name == "gettimeout" || e.name == "keepalive")
          << sig << ": " << e.name << " " << e.detail;
  }
}

}  // namespace
