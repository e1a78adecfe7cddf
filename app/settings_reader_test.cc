#include "settings_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Stand-ins for the reader process, each answering the nth request (from 1) with an
// interval of n and disabled when n is even, after a delay of its own.
void sleepMs(long ms) {
  struct timespec pause {
    ms / 1000, (ms % 1000) * 1'000'000
  };
  ::nanosleep(&pause, nullptr);
}

void answerAfter(int requests, int answers, long (*delayMs)(int32_t n)) {
  char request = 0;
  for (int32_t n = 1; ::read(requests, &request, 1) == 1; ++n) {
    long delay = delayMs(n);
    if (delay < 0) {
      for (;;) ::pause();  // hung for good
    }
    sleepMs(delay);
    SettingsRead read{{true, n, n % 2 == 0}, true, true};
    char packet[sizeof read];
    std::memcpy(packet, &read, sizeof read);
    if (::write(answers, packet, sizeof packet) != static_cast<ssize_t>(sizeof packet)) return;
  }
}
void answerAtOnce(int requests, int answers) {
  answerAfter(requests, answers, [](int32_t) { return 0L; });
}
void answerIn600Ms(int requests, int answers) {
  answerAfter(requests, answers, [](int32_t) { return 600L; });
}
void answerSlowlyThenAtOnce(int requests, int answers) {
  answerAfter(requests, answers, [](int32_t n) { return n == 1 ? 300L : 0L; });
}
void answerSlowlyThenHang(int requests, int answers) {
  answerAfter(requests, answers, [](int32_t n) { return n == 1 ? 300L : -1L; });
}
void neverAnswer(int requests, int answers) {
  answerAfter(requests, answers, [](int32_t) { return -1L; });
}
void endAtOnce(int /*requests*/, int /*answers*/) {}

struct Fetch {
  int graceMs;
  bool complete;
  int32_t interval;  // the interval in force afterwards: the request it answers, or as before
  long thenSleepMs = 0;
};

TEST(FetchSettings, WaitsOnlyTheGraceAndNeverTakesALateAnswerForAFreshOne) {
  const struct {
    const char* name;
    HelperBody reader;
    std::vector<Fetch> fetches;
  } cases[] = {
      {"healthy: each fetch gets its own read",
       answerAtOnce,
       {{1000, true, 1}, {1000, true, 2}, {1000, true, 3}}},
      // No second request while the first is under way. Its late answer only stands in
      // until the fresh read asked for at once answers.
      {"slow: a late answer, then the fresh one",
       answerIn600Ms,
       {{50, false, -7}, {50, false, -7}, {1000, true, 2}, {1000, true, 3}}},
      {"a late answer waiting gives way to a fresh read",
       answerSlowlyThenAtOnce,
       {{50, false, -7, 400}, {50, true, 2}}},
      {"a late answer waiting applies when the fresh read does not come",
       answerSlowlyThenHang,
       {{50, false, -7, 400}, {50, true, 1}, {50, false, 1}}},
      {"hung: the values in force stay", neverAnswer, {{50, false, -7}, {50, false, -7}}},
  };
  for (const auto& c : cases) {
    SettingsReader reader{startHelper(c.reader, true)};
    ASSERT_GE(reader.helper.answers, 0) << c.name;
    Settings settings{true, -7, false};
    for (size_t i = 0; i < c.fetches.size(); ++i) {
      const Fetch& f = c.fetches[i];
      Fetched fetched = fetchSettings(reader, f.graceMs, settings);
      EXPECT_EQ(fetched.complete, f.complete) << c.name << ", fetch " << i;
      EXPECT_EQ(fetched.gone, HelperGone::kNo) << c.name << ", fetch " << i;
      EXPECT_EQ(settings.interval, f.interval) << c.name << ", fetch " << i;
      if (f.complete) {
        EXPECT_EQ(settings.disabled, f.interval % 2 == 0) << c.name << ", fetch " << i;
      }
      sleepMs(f.thenSleepMs);
    }
    pid_t pid = reader.helper.pid;
    closeHelper(reader.helper);
    ::kill(pid, SIGKILL);
  }
}

TEST(FetchSettings, AReaderThatIsGoneIsReplacedNeverReadInLine) {
  (void)::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a request to a reader that ended
  const struct {
    const char* name;
    HelperBody reader;
    int sig;  // sent to it before the fetch, 0 for none
    HelperGone gone;
  } cases[] = {
      {"ended by itself", endAtOnce, 0, HelperGone::kEnded},
      {"killed", neverAnswer, SIGKILL, HelperGone::kEnded},
      {"ended by SIGTERM", neverAnswer, SIGTERM, HelperGone::kEnded},
      {"stopped", answerAtOnce, SIGSTOP, HelperGone::kStopped},
  };
  for (const auto& c : cases) {
    SettingsReader reader{startHelper(c.reader, true)};
    pid_t old = reader.helper.pid;
    ASSERT_GT(old, 0) << c.name;
    if (c.sig != 0) ::kill(old, c.sig);
    sleepMs(100);  // let it end, or stop
    Settings settings{true, -7, true};
    // The new reader is a real one: what it answers is an in-line read of this machine's
    // settings, read in another process.
    Fetched fetched = fetchSettings(reader, 1000, settings);
    EXPECT_EQ(fetched.gone, c.gone) << c.name;
    EXPECT_TRUE(fetched.complete) << c.name;
    Settings inLine;
    applySettings(readSettings(), inLine);
    EXPECT_EQ(settings.hasInterval, inLine.hasInterval) << c.name;
    EXPECT_EQ(settings.disabled, inLine.disabled) << c.name;
    EXPECT_GT(reader.helper.pid, 0) << c.name;
    EXPECT_NE(reader.helper.pid, old) << c.name;
    EXPECT_FALSE(reader.inLine) << c.name;
    EXPECT_EQ(fetchSettings(reader, 1000, settings).gone, HelperGone::kNo) << c.name;
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    closeHelper(reader.helper);
  }
}

TEST(FetchSettings, ReadsInLineOnlyWhenNoReaderCouldBeStartedAtAll) {
  SettingsReader reader;
  reader.inLine = true;
  Settings settings{true, -7, true};
  Fetched fetched = fetchSettings(reader, 1000, settings);
  EXPECT_TRUE(fetched.complete);
  EXPECT_EQ(reader.helper.pid, -1) << "no reader is started";
  Settings inLine;
  applySettings(readSettings(), inLine);
  EXPECT_EQ(settings.hasInterval, inLine.hasInterval);
  EXPECT_EQ(settings.disabled, inLine.disabled);
}

TEST(ApplySettings, ASettingWithoutAnAnswerKeepsTheValueInForce) {
  const Settings before{true, 5, true};
  const Settings read{false, 0, false};
  const struct {
    bool intervalAnswered, disabledAnswered;
    Settings after;
    bool complete;
  } cases[] = {
      {true, true, read, true},
      {true, false, {false, 0, true}, false},
      {false, true, {true, 5, false}, false},
      {false, false, before, false},
  };
  for (const auto& c : cases) {
    Settings settings = before;
    EXPECT_EQ(applySettings({read, c.intervalAnswered, c.disabledAnswered}, settings), c.complete);
    EXPECT_EQ(settings.hasInterval, c.after.hasInterval);
    EXPECT_EQ(settings.interval, c.after.interval);
    EXPECT_EQ(settings.disabled, c.after.disabled);
  }
}

TEST(FetchSettings, TheRealReaderAnswersWithAnInLineRead) {
  SettingsReader reader = startSettingsReader();
  ASSERT_GE(reader.helper.answers, 0);
  ASSERT_FALSE(reader.inLine);
  Settings settings{true, -7, true};
  Settings inLine;
  applySettings(readSettings(), inLine);
  ASSERT_TRUE(fetchSettings(reader, 5000, settings).complete);
  EXPECT_EQ(settings.hasInterval, inLine.hasInterval);
  EXPECT_EQ(settings.interval, inLine.interval);
  EXPECT_EQ(settings.disabled, inLine.disabled);
  closeHelper(reader.helper);
}

}  // namespace
