// Runs the built daemon for end-to-end tests: inside a bubblewrap sandbox whose
// /corvelline/user-meta is a temp dir of the test's and whose /dev is fresh (so no real
// watchdog is ever in reach), with the fake watchdog preloaded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A line the daemon printed, with the CLOCK_MONOTONIC time at which the test read it.
struct Line {
  std::string text;
  int64_t ns;
};

/// A request the fake device saw: its time, its name ("open", "keepalive", ...) and the rest.
struct Event {
  int64_t ns;
  std::string name;
  std::string detail;
};

/// CLOCK_MONOTONIC now, in nanoseconds; the fake device logs on the same clock.
int64_t monotonicNs();

class Sandbox {
 public:
  enum Stream { kStdout, kStderr };

  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// The host path of a setting file, as the daemon sees /corvelline/user-meta/tazu.KEY.
  std::string settingPath(std::string_view key) const;
  /// Replaces a setting file atomically, so the daemon never reads it half-written.
  void setSetting(std::string_view key, std::string_view content) const;
  /// Removes whatever is at a setting path.
  void removeSetting(std::string_view key) const;

  /// Starts the daemon with extra environment entries ("NAME=value") and arguments.
  void start(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {});
  /// The next full line on a stream, or nothing when none comes within `seconds` or the
  /// stream ends.
  std::optional<Line> readLine(Stream stream, double seconds);
  /// Every stdout line that arrives within `seconds`.
  std::vector<Line> readLinesFor(double seconds);
  /// Sends a signal to the daemon itself (not to bubblewrap).
  void signal(int sig) const;
  /// Waits for the sandbox to end; its exit code (128 + signal when the daemon was killed),
  /// or nothing when it is still running after `seconds`.
  std::optional<int> wait(double seconds);

  /// The fake device's log so far.
  std::vector<Event> events() const;
  /// The events named `name` (for instance "keepalive").
  std::vector<Event> events(std::string_view name) const;
  /// What was written to the fake device: must stay empty.
  std::string deviceContents() const;

 private:
  std::string root_;
  std::string metaDir_;
  std::string fakeDir_;
  pid_t bwrap_ = -1;
  pid_t daemon_ = -1;
  int out_[2] = {-1, -1};  // stdout, stderr read ends
  std::string pending_[2];
};
