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

// This process's spawners, started at the first call.
Spawners& spawnersHere() {
  static Spawners spawners = startSpawners();
  return spawners;
}

SettingsReader readerOf(HelperBody body) {
  SettingsReader reader;
  reader.spawners = &spawnersHere();
  reader.helper = startHelper(spawnersHere(), body, true);
  return reader;
}

// What a read here and now finds of this machine's settings, as the reader would answer.
Settings readHere() {
  Watches watches;
  SettingsRead read;
  readSettings(watches, true, read);
  Settings settings;
  applySettings(read, settings);
  return settings;
}

struct Fetch {
  int graceMs;
  bool answered;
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
    SettingsReader reader = readerOf(c.reader);
    ASSERT_GE(reader.helper.answers, 0) << c.name;
    Settings settings{true, -7, false};
    for (size_t i = 0; i < c.fetches.size(); ++i) {
      const Fetch& f = c.fetches[i];
      Fetched fetched = fetchSettings(reader, f.graceMs, settings);
      EXPECT_EQ(fetched.answered, f.answered) << c.name << ", fetch " << i;
      EXPECT_EQ(fetched.gone, HelperGone::kNo) << c.name << ", fetch " << i;
      EXPECT_EQ(settings.interval, f.interval) << c.name << ", fetch " << i;
      if (f.answered) {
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
    SettingsReader reader = readerOf(c.reader);
    pid_t old = reader.helper.pid;
    ASSERT_GT(old, 0) << c.name;
    if (c.sig != 0) ::kill(old, c.sig);
    sleepMs(100);  // let it end, or stop
    Settings settings{true, -7, true};
    // The new reader is a real one: what it answers is an in-line read of this machine's
    // settings, read in another process.
    Fetched fetched = fetchSettings(reader, 1000, settings);
    EXPECT_EQ(fetched.gone, c.gone) << c.name;
    EXPECT_TRUE(fetched.answered) << c.name;
    Settings inLine = readHere();
    EXPECT_EQ(settings.hasInterval, inLine.hasInterval) << c.name;
    EXPECT_EQ(settings.disabled, inLine.disabled) << c.name;
    EXPECT_GT(reader.helper.pid, 0) << c.name;
    EXPECT_NE(reader.helper.pid, old) << c.name;
    EXPECT_FALSE(fetched.inLine) << c.name;
    EXPECT_EQ(fetchSettings(reader, 1000, settings).gone, HelperGone::kNo) << c.name;
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    closeHelper(reader.helper);
  }
}

TEST(FetchSettings, WithoutAReaderReadsInLineAndTriesOneOnceASecond) {
  SettingsReader reader;
  reader.spawners = &spawnersHere();
  reader.nextStart = INT64_MAX;  // as if a second had not passed since the last try
  Settings settings{true, -7, true};
  Fetched fetched = fetchSettings(reader, 1000, settings);
  EXPECT_TRUE(fetched.answered);
  EXPECT_TRUE(fetched.inLine);
  EXPECT_EQ(reader.helper.pid, -1) << "no reader is started within the second";
  Settings inLine = readHere();
  EXPECT_EQ(settings.hasInterval, inLine.hasInterval);
  EXPECT_EQ(settings.disabled, inLine.disabled);

  reader.nextStart = 0;  // the second has passed: a reader starts, and reads from then on
  settings = {true, -7, true};
  fetched = fetchSettings(reader, 5000, settings);
  EXPECT_TRUE(fetched.answered);
  EXPECT_FALSE(fetched.inLine);
  EXPECT_GT(reader.helper.pid, 0);
  EXPECT_EQ(settings.disabled, inLine.disabled);
  closeHelper(reader.helper);
}

// A reader that ends before it answers (failing its first read, say), with no new one to be
// had, never leaves the values in force, nor the defaults, standing for a read: the fetch
// reads in-line, then and in every later fetch.
TEST(FetchSettings, AReaderThatEndsBeforeAnsweringLeavesTheReadInLine) {
  (void)::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a request to a reader that ended
  SettingsReader reader = readerOf(endAtOnce);
  ASSERT_GT(reader.helper.pid, 0);
  reader.nextStart = INT64_MAX;  // every later start refused, or ending as this one
  Settings inLine = readHere();
  for (int i = 0; i < 3; ++i) {
    Settings settings{true, -7, !inLine.disabled};
    Fetched fetched = fetchSettings(reader, 1000, settings);
    EXPECT_TRUE(fetched.answered) << i;
    EXPECT_TRUE(fetched.inLine) << i;
    EXPECT_EQ(fetched.gone, i == 0 ? HelperGone::kEnded : HelperGone::kNo) << i;
    EXPECT_EQ(settings.disabled, inLine.disabled) << i;
    EXPECT_EQ(settings.hasInterval, inLine.hasInterval) << i;
  }
}

TEST(ApplySettings, ASettingWithoutAnAnswerKeepsTheValueInForce) {
  const Settings before{true, 5, true};
  const Settings read{false, 0, false};
  const struct {
    bool intervalAnswered, disabledAnswered;
    Settings after;
  } cases[] = {
      {true, true, read},
      {true, false, {false, 0, true}},
      {false, true, {true, 5, false}},
      {false, false, before},
  };
  for (const auto& c : cases) {
    Settings settings = before;
    applySettings({read, c.intervalAnswered, c.disabledAnswered}, settings);
    EXPECT_EQ(settings.hasInterval, c.after.hasInterval);
    EXPECT_EQ(settings.interval, c.after.interval);
    EXPECT_EQ(settings.disabled, c.after.disabled);
  }
}

TEST(FetchSettings, TheRealReaderAnswersWithAnInLineRead) {
  SettingsReader reader = startSettingsReader(spawnersHere());
  ASSERT_GE(reader.helper.answers, 0);
  Settings settings{true, -7, true};
  Settings inLine = readHere();
  ASSERT_TRUE(fetchSettings(reader, 5000, settings).answered);
  EXPECT_EQ(settings.hasInterval, inLine.hasInterval);
  EXPECT_EQ(settings.interval, inLine.interval);
  EXPECT_EQ(settings.disabled, inLine.disabled);
  closeHelper(reader.helper);
}

// What one read decides, given what the reader saw before. The clock is the reader's own.
TEST(Decide, AValueOrAMissingFileAtOnceAnythingElseOnlyOnceItLasted) {
  constexpr int64_t kT = 1'000'000'000'000;
  constexpr int64_t kMs = 1'000'000;
  // Each watch as it stands just before a read at kT + 1 s (or as the case says): the setting
  // was last read 10 ms earlier, as the reader's watch does.
  const int64_t seen = kT + 990 * kMs;
  const Watch fresh;                                   // a new reader
  const Watch wasWell{-1, -1, seen, false, true};      // has read this setting well before
  const Watch unusable{kT, -1, seen, false, true};     // no usable value since kT
  const Watch failingNew{kT, kT, seen, false, false};  // a new reader whose calls failed from kT
  const Watch failingOld{kT, kT, seen, false, true};   // ...where it had read well before
  const Watch unusableThenFailing{kT - 1000 * kMs, kT + 700 * kMs, seen, true, true};
  const Watch lasted{kT, -1, seen, true, true};        // decided: the usual meaning in force
  const Watch unread{kT, -1, kT + 500 * kMs, false, true};  // unread for half a second
  const struct {
    const char* name;
    Watch before;
    Found found;
    int64_t at;
    bool watched;
    Decision decision;
    bool giveUp;
    int64_t since;  // afterwards
  } cases[] = {
      {"a value", unusable, Found::kValue, kT + 1000 * kMs, true, Decision::kValue, false, -1},
      {"a missing file", unusable, Found::kMissing, kT + 1000 * kMs, true, Decision::kUsual,
       false, -1},
      {"unusable, first seen", wasWell, Found::kUnusable, kT, true, Decision::kNothing, false, kT},
      {"unusable, not yet a second", unusable, Found::kUnusable, kT + 999 * kMs, true,
       Decision::kNothing, false, kT},
      {"unusable for a second", unusable, Found::kUnusable, kT + 1000 * kMs, true,
       Decision::kUsual, false, kT},
      // The daemon's own reads, one a cycle, count however far apart.
      {"unusable for a second, unwatched (in-line)", unread, Found::kUnusable, kT + 1000 * kMs,
       false, Decision::kUsual, false, kT},
      {"unusable, but unread for half a second: the second starts over", unread, Found::kUnusable,
       kT + 1000 * kMs, true, Decision::kNothing, false, kT + 1000 * kMs},
      {"still unusable once decided, however long unread", lasted, Found::kUnusable,
       kT + 60'000 * kMs, true, Decision::kUsual, false, kT},
      {"a failed call, first seen", fresh, Found::kFailed, kT, true, Decision::kNothing, false, kT},
      {"calls failing for a second, in a new reader", failingNew, Found::kFailed, kT + 1000 * kMs,
       true, Decision::kUsual, false, kT},
      {"calls failing for a second, where it read well", failingOld, Found::kFailed,
       kT + 1000 * kMs, true, Decision::kNothing, true, kT},
      {"unusable for a while, then calls failing for less than a second", unusableThenFailing,
       Found::kFailed, kT + 1000 * kMs, true, Decision::kUsual, false, kT - 1000 * kMs},
      {"a lease holder writes: the watch starts over", unusable, Found::kBusy, kT + 2000 * kMs,
       true, Decision::kNothing, false, -1},
  };
  for (const auto& c : cases) {
    Watch watch = c.before;
    bool giveUp = false;
    EXPECT_EQ(decide(watch, c.found, c.at, c.watched, giveUp), c.decision) << c.name;
    EXPECT_EQ(giveUp, c.giveUp) << c.name;
    EXPECT_EQ(watch.since, c.since) << c.name;
  }
}

}  // namespace
