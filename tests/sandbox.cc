#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(f.good(), "write file");
}

// Splits the emulator prefix, which arrives as one string of words.
std::vector<std::string> splitWords(std::string_view words) {
  std::vector<std::string> out;
  while (!words.empty()) {
    size_t blank = words.find(' ');
    if (blank != 0) out.emplace_back(words.substr(0, blank));
    if (blank == std::string_view::npos) break;
    words.remove_prefix(blank + 1);
  }
  return out;
}

// A setting of the harness: from the environment when set there (a cross build's daemon),
// else the one it was built with.
std::string harnessSetting(const char* name, const char* builtIn) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : builtIn;
}

}  // namespace

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/vigilor-e2e-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  root_ = tmpl;
  metaDir_ = root_ + "/user-meta";
  fakeDir_ = root_ + "/fake";
  check(mkdir(metaDir_.c_str(), 0755) == 0, "mkdir meta");
  check(mkdir(fakeDir_.c_str(), 0755) == 0, "mkdir fake");
}

Sandbox::~Sandbox() {
  if (bwrap_ > 0) {
    if (daemon_ > 0) kill(daemon_, SIGKILL);
    kill(bwrap_, SIGKILL);
    waitpid(bwrap_, nullptr, 0);
  }
  for (int fd : out_)
    if (fd >= 0) close(fd);
  std::string rm = "rm -rf '" + root_ + "'";
  // NOLINTNEXTLINE(cert-env33-c,cert-err33-c): mkdtemp's own path; stderr is all there is.
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root_.c_str());
}

std::string Sandbox::settingPath(std::string_view key) const {
  return metaDir_ + "/tazu." + std::string(key);
}

void Sandbox::setSetting(std::string_view key, std::string_view content) const {
  std::string tmp = metaDir_ + "/.tmp";
  writeFile(tmp, content);
  check(rename(tmp.c_str(), settingPath(key).c_str()) == 0, "rename setting");
}

void Sandbox::removeSetting(std::string_view key) const {
  std::string rm = "rm -rf '" + settingPath(key) + "'";
  // NOLINTNEXTLINE(cert-env33-c): a path below mkdtemp's, quoted; rm -rf takes any file type.
  check(std::system(rm.c_str()) == 0, "remove setting");
}

void Sandbox::start(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  int outPipe[2];
  int errPipe[2];
  int infoPipe[2];
  check(pipe2(outPipe, O_CLOEXEC) == 0 && pipe2(errPipe, O_CLOEXEC) == 0 &&
            pipe2(infoPipe, O_CLOEXEC) == 0,
        "pipe");

  // The project's sandbox script gives the daemon this machine's files but a fresh /dev,
  // so no real watchdog is ever in reach, and metaDir_ as /corvelline/user-meta.
  std::vector<std::string> argv = {VIGILOR_SANDBOX, metaDir_, "--die-with-parent"};
  argv.insert(argv.end(),
              {"--info-fd", "3", "--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin",
               "--setenv", "LD_PRELOAD", harnessSetting("VIGILOR_TEST_FAKE_LIB", VIGILOR_FAKE_LIB),
               "--setenv", "VIGILOR_FAKE_DIR", fakeDir_});
  // The variables named in VIGILOR_TEST_PASS_ENV get through --clearenv unchanged: a
  // sanitizer build's ASAN_OPTIONS and UBSAN_OPTIONS, for instance.
  for (auto& name : splitWords(harnessSetting("VIGILOR_TEST_PASS_ENV", "")))
    if (const char* v = std::getenv(name.c_str())) argv.insert(argv.end(), {"--setenv", name, v});
  for (const auto& e : env) {
    size_t eq = e.find('=');
    argv.insert(argv.end(), {"--setenv", e.substr(0, eq), e.substr(eq + 1)});
  }
  argv.push_back("--");
  for (auto& a : splitWords(harnessSetting("VIGILOR_TEST_EMULATOR", ""))) argv.push_back(a);
  argv.push_back(harnessSetting("VIGILOR_TEST_BINARY", VIGILOR_BINARY));
  for (const auto& a : args) argv.push_back(a);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  bwrap_ = fork();
  check(bwrap_ >= 0, "fork");
  if (bwrap_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    dup2(infoPipe[1], 3);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(infoPipe[1]);
  out_[kStdout] = outPipe[0];
  out_[kStderr] = errPipe[0];

  // bwrap writes the child's pid in pieces and then closes the descriptor; it dies of
  // SIGPIPE if the read end goes first, so read to the end.
  std::string info;
  char buf[256];
  for (;;) {
    pollfd p{infoPipe[0], POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = read(infoPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    info.append(buf, static_cast<size_t>(n));
  }
  close(infoPipe[0]);
  size_t at = info.find("\"child-pid\":");
  if (at != std::string::npos)
    // NOLINTNEXTLINE(cert-err34-c): bwrap's own JSON; a garbled one gives 0, never signalled.
    daemon_ = std::atoi(info.c_str() + at + std::strlen("\"child-pid\":"));
}

std::optional<Line> Sandbox::readLine(Stream stream, double seconds) {
  int64_t deadline = monotonicNs() + static_cast<int64_t>(seconds * 1e9);
  std::string& pending = pending_[stream];
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      Line line{pending.substr(0, nl), monotonicNs()};
      pending.erase(0, nl + 1);
      return line;
    }
    int64_t left = deadline - monotonicNs();
    if (left <= 0 || out_[stream] < 0) return std::nullopt;
    pollfd p{out_[stream], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) continue;
    char buf[512];
    ssize_t n = read(out_[stream], buf, sizeof buf);
    if (n <= 0) {
      close(out_[stream]);
      out_[stream] = -1;
      return std::nullopt;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::vector<Line> Sandbox::readLinesFor(double seconds) {
  std::vector<Line> lines;
  int64_t deadline = monotonicNs() + static_cast<int64_t>(seconds * 1e9);
  for (;;) {
    double left = static_cast<double>(deadline - monotonicNs()) / 1e9;
    if (left <= 0) return lines;
    auto line = readLine(kStdout, left);
    if (!line) {
      if (out_[kStdout] < 0) return lines;
      continue;
    }
    lines.push_back(*line);
  }
}

void Sandbox::signal(int sig) const {
  if (daemon_ > 0) kill(daemon_, sig);
}

std::optional<int> Sandbox::wait(double seconds) {
  int64_t deadline = monotonicNs() + static_cast<int64_t>(seconds * 1e9);
  do {
    int status = 0;
    pid_t got = waitpid(bwrap_, &status, WNOHANG);
    if (got == bwrap_) {
      bwrap_ = -1;
      daemon_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    // cppcheck-suppress usleepCalled ; obsolescent in POSIX, kept by every libc: fine in a test
    usleep(10'000);
  } while (monotonicNs() < deadline);
  return std::nullopt;
}

std::vector<Event> Sandbox::events() const {
  std::vector<Event> out;
  std::ifstream log(fakeDir_ + "/log");
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream in(line);
    Event e;
    in >> e.ns >> e.name;
    std::getline(in >> std::ws, e.detail);
    out.push_back(e);
  }
  return out;
}

std::vector<Event> Sandbox::events(std::string_view name) const {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

std::string Sandbox::deviceContents() const {
  std::ifstream f(fakeDir_ + "/device", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
