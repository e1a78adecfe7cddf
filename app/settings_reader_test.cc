#include "settings_reader.h"

#include <gtest/gtest.h>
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
    0, ms * 1'000'000
  };
  ::nanosleep(&pause, nullptr);
}

void answerAfter(int requests, int answers, long delayMs) {
  char request = 0;
  for (int32_t n = 1; ::read(requests, &request, 1) == 1; ++n) {
    sleepMs(delayMs);
    Settings settings{true, n, n % 2 == 0};
    char packet[sizeof settings];
    std::memcpy(packet, &settings, sizeof settings);
    if (::write(answers, packet, sizeof packet) != static_cast<ssize_t>(sizeof packet)) return;
  }
}
void answerAtOnce(int requests, int answers) { answerAfter(requests, answers, 0); }
void answerIn600Ms(int requests, int answers) { answerAfter(requests, answers, 600); }
void neverAnswer(int /*requests*/, int /*answers*/) {
  for (;;) ::pause();
}
void endAtOnce(int /*requests*/, int /*answers*/) {}

struct Fetch {
  int graceMs;
  bool answered;
  int32_t interval;  // the interval in `out` afterwards: the request it answers, or as before
};

TEST(FetchSettings, WaitsOnlyTheGraceAndTakesALateAnswerLater) {
  const struct {
    const char* name;
    HelperBody reader;
    std::vector<Fetch> fetches;
  } cases[] = {
      {"healthy: each cycle gets its own read",
       answerAtOnce,
       {{1000, true, 1}, {1000, true, 2}, {1000, true, 3}}},
      // No second request while the first is under way: its late answer is the newest.
      {"slow: the late answer comes in the next cycle",
       answerIn600Ms,
       {{50, false, -7}, {50, false, -7}, {1000, true, 1}, {1000, true, 2}}},
      {"hung: the last values stay", neverAnswer, {{50, false, -7}, {50, false, -7}}},
  };
  for (const auto& c : cases) {
    SettingsReader reader{startHelper(c.reader, true)};
    ASSERT_GE(reader.helper.answers, 0) << c.name;
    Settings out{true, -7, false};
    for (size_t i = 0; i < c.fetches.size(); ++i) {
      const Fetch& f = c.fetches[i];
      EXPECT_EQ(fetchSettings(reader, f.graceMs, out), f.answered) << c.name << ", fetch " << i;
      EXPECT_EQ(out.interval, f.interval) << c.name << ", fetch " << i;
      if (f.answered) {
        EXPECT_EQ(out.disabled, f.interval % 2 == 0) << c.name << ", fetch " << i;
      }
    }
    closeHelper(reader.helper);
  }
}

TEST(FetchSettings, ReadsInLineWithoutAReaderProcess) {
  (void)::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a request to a reader that ended
  const struct {
    const char* name;
    HelperBody reader;  // nullptr: none could be started
  } cases[] = {{"never started", nullptr}, {"ended", endAtOnce}};
  for (const auto& c : cases) {
    SettingsReader reader{c.reader != nullptr ? startHelper(c.reader, true) : Helper{}};
    if (c.reader != nullptr) sleepMs(100);  // let it end
    Settings out{true, -7, true};
    Settings inLine = readSettings();
    EXPECT_TRUE(fetchSettings(reader, 1000, out)) << c.name;
    EXPECT_EQ(out.hasInterval, inLine.hasInterval) << c.name;
    EXPECT_EQ(out.interval, inLine.interval) << c.name;
    EXPECT_EQ(out.disabled, inLine.disabled) << c.name;
    EXPECT_EQ(reader.helper.requests, -1) << c.name << ": the ended reader is given up";
    EXPECT_TRUE(fetchSettings(reader, 1000, out)) << c.name;
  }
}

TEST(FetchSettings, TheRealReaderAnswersWithAnInLineRead) {
  SettingsReader reader = startSettingsReader();
  ASSERT_GE(reader.helper.answers, 0);
  Settings out{true, -7, true};
  Settings inLine = readSettings();
  ASSERT_TRUE(fetchSettings(reader, 5000, out));
  EXPECT_EQ(out.hasInterval, inLine.hasInterval);
  EXPECT_EQ(out.interval, inLine.interval);
  EXPECT_EQ(out.disabled, inLine.disabled);
  closeHelper(reader.helper);
}

}  // namespace
