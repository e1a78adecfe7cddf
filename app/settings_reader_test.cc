#include "settings_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

void sleepMs(long ms) {
  struct timespec pause {
    ms / 1000, (ms % 1000) * 1'000'000
  };
  ::nanosleep(&pause, nullptr);
}

// This process's spawners, started at the first call.
Spawners& spawnersHere() {
  static Spawners spawners = startSpawners();
  return spawners;
}

// What a read here and now finds of this machine's settings, as a reader would answer.
Settings readHere() {
  SettingsReader none;
  Settings settings;
  Collected collected = collectSettings(none, settings);
  EXPECT_TRUE(collected.inLine[0] && collected.inLine[1]);
  return settings;
}

void expectSame(const Settings& a, const Settings& b, const char* what) {
  EXPECT_EQ(a.hasInterval, b.hasInterval) << what;
  EXPECT_EQ(a.interval, b.interval) << what;
  EXPECT_EQ(a.disabled, b.disabled) << what;
  EXPECT_TRUE(a.decided) << what;
}

bool answered(const SettingsReader& reader, int64_t since) {
  return reader.two[0].answeredAt > since && reader.two[1].answeredAt > since;
}

// Asks, then collects until both settings have answered (or 5 s have passed).
Collected askAndCollect(SettingsReader& reader, Settings& settings) {
  askSettings(reader);
  const int64_t asked = sys::monotonicNs();
  Collected all;
  for (int i = 0; i < 500 && !answered(reader, asked); ++i) {
    sleepMs(10);
    Collected got = collectSettings(reader, settings);
    for (int which = 0; which < 2; ++which) {
      all.inLine[which] = all.inLine[which] || got.inLine[which];
      if (got.gone[which] != HelperGone::kNo) all.gone[which] = got.gone[which];
    }
  }
  return all;
}

// Whether process `pid` ends within 2 s: reaped here if it is this process's child, else gone
// or a zombie that its parent has yet to reap (under an emulator, a reader is its spawner's).
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i, sleepMs(10)) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    char path[32];
    char stat[256] = {};
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    sys::ScopedFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0 || ::read(file.fd, stat, sizeof stat - 1) <= 0) return true;
    const char* end = std::strrchr(stat, ')');
    if (end != nullptr && end[2] == 'Z') return true;
  }
  return false;
}

struct Readers {
  SettingsReader reader = prepareSettingsReader();
  Readers() { startSettingsReaders(reader, spawnersHere()); }
  ~Readers() {
    for (Reading& reading : reader.two) {
      pid_t pid = reading.helper.pid;
      closeHelper(reading.helper);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
};

TEST(CollectSettings, EachReaderAnswersAsAnInLineReadWouldAndEachRequestAfresh) {
  Readers readers;
  ASSERT_NE(readers.reader.exchange, nullptr);
  for (int request = 0; request < 3; ++request) {
    Settings settings{true, -7, true, false};
    const int64_t asked = sys::monotonicNs();
    Collected collected = askAndCollect(readers.reader, settings);
    EXPECT_TRUE(answered(readers.reader, asked)) << request;
    EXPECT_FALSE(collected.inLine[0] || collected.inLine[1]) << request;
    expectSame(settings, readHere(), "reader");
  }
}

TEST(CollectSettings, WithoutAPageEverySettingIsReadInLine) {
  SettingsReader reader;  // as when no page could be mapped
  startSettingsReaders(reader, spawnersHere());
  EXPECT_LT(reader.two[0].helper.pid + reader.two[1].helper.pid, 0);
  Settings settings;
  askSettings(reader);
  Collected collected = collectSettings(reader, settings);
  EXPECT_TRUE(collected.inLine[0] && collected.inLine[1]);
  expectSame(settings, readHere(), "in-line");
}

// A reader found gone leaves its setting to an in-line read in that cycle, the other going on
// as it was, and is replaced for the next; one that is gone again at once is not replaced in
// a loop: its setting is read in-line until a second has passed.
TEST(CollectSettings, AReaderGoneLeavesItsSettingInLineAndIsReplacedOnceASecond) {
  (void)::signal(SIGPIPE, SIG_IGN);
  Readers readers;
  SettingsReader& reader = readers.reader;
  Settings settings;
  askAndCollect(reader, settings);
  ASSERT_TRUE(settings.decided);
  const pid_t other = reader.two[0].helper.pid;
  ::sleep(1);  // a reader started no less than a second ago is replaced at once
  for (bool replaced : {true, false}) {
    pid_t pid = reader.two[1].helper.pid;
    ASSERT_GT(pid, 0) << replaced;
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(endsSoon(pid)) << replaced;
    askSettings(reader);
    sleepMs(100);
    Collected collected = collectSettings(reader, settings);
    EXPECT_EQ(collected.gone[1], HelperGone::kEnded) << replaced;
    EXPECT_TRUE(collected.inLine[1]) << replaced;
    EXPECT_EQ(collected.gone[0], HelperGone::kNo) << replaced;
    EXPECT_FALSE(collected.inLine[0]) << replaced;
    EXPECT_EQ(reader.two[1].helper.pid > 0, replaced);
    EXPECT_EQ(reader.two[0].helper.pid, other) << replaced;
    expectSame(settings, readHere(), "in-line");
  }
  EXPECT_TRUE(askAndCollect(reader, settings).inLine[1]) << "not due yet";
  ::sleep(1);
  EXPECT_TRUE(askAndCollect(reader, settings).inLine[1]) << "started, for the next cycle";
  EXPECT_FALSE(askAndCollect(reader, settings).inLine[1]);
  EXPECT_GT(reader.two[1].helper.pid, 0);
}

// A stopped reader is given up at once; continued later, it never writes over its
// replacement's answers, and ends.
TEST(CollectSettings, AStoppedReaderIsReplacedAndOnceContinuedWritesNothingAndEnds) {
  Readers readers;
  SettingsReader& reader = readers.reader;
  Settings settings;
  askAndCollect(reader, settings);
  ASSERT_TRUE(settings.decided);
  ::sleep(1);  // a reader started no less than a second ago is replaced at once
  pid_t stopped = reader.two[0].helper.pid;
  ::kill(stopped, SIGSTOP);
  for (int i = 0; i < 100 && !sys::isStopped(stopped); ++i) sleepMs(10);
  askSettings(reader);
  sleepMs(100);
  Collected collected = collectSettings(reader, settings);
  EXPECT_EQ(collected.gone[0], HelperGone::kStopped);
  EXPECT_TRUE(collected.inLine[0]);
  ASSERT_GT(reader.two[0].helper.pid, 0);
  EXPECT_NE(reader.two[0].helper.pid, stopped);
  const uint64_t owner = reader.exchange->answers[0].load() >> 56;  // the new reader's
  ::kill(stopped, SIGCONT);
  askSettings(reader);  // wakes the old one too
  EXPECT_TRUE(endsSoon(stopped));
  EXPECT_EQ(reader.exchange->answers[0].load() >> 56, owner) << "written by the old one";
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
