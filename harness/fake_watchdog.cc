// Test-only LD_PRELOAD library: a fake /dev/watchdog for end-to-end tests of the real
// binary. Opens of "/dev/watchdog" get a plain file in $VIGILOR_FAKE_DIR instead (anything
// written to the device lands in it), and the two watchdog requests on that descriptor
// are answered here and logged with their CLOCK_MONOTONIC time. harness/daemon.py sets the
// VIGILOR_FAKE_* variables and reads the log back. The same variables can make a keep-alive
// or the pause between cycles fail, as a driver or a seccomp filter would.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kDevice[] = "/dev/watchdog";
int fakeFd = -1;
int logFd = -1;

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int realOpen(const char* path, int flags, mode_t mode) {
  static auto fn = real<int (*)(const char*, int, ...)>("open");
  return fn(path, flags, mode);
}

using FakePath = char[512];

// The path of the fake's file `name` in $VIGILOR_FAKE_DIR; false when that is not set.
bool fakeFile(const char* name, FakePath& out) {
  const char* dir = std::getenv("VIGILOR_FAKE_DIR");
  if (dir == nullptr) return false;
  // NOLINTNEXTLINE(cert-err33-c): the test's temp dir is far shorter than the buffer.
  std::snprintf(out, sizeof out, "%s/%s", dir, name);
  return true;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, as the lines it writes are.
void logEvent(const char* format, ...) {
  if (logFd < 0) {
    FakePath path;
    if (!fakeFile("log", path)) return;
    logFd = realOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) return;
  }
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[256];
  int n = std::snprintf(line, sizeof line, "%lld ",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  va_list args;
  va_start(args, format);
  n += std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
  va_end(args);
  line[n++] = '\n';
  if (write(logFd, line, static_cast<size_t>(n)) < 0) return;
}

struct ErrnoName {
  const char* name;
  int value;
};
constexpr ErrnoName kErrnos[] = {{"ENOENT", ENOENT},        {"EACCES", EACCES}, {"EBUSY", EBUSY},
                                 {"ENOTTY", ENOTTY},        {"EIO", EIO},       {"EINVAL", EINVAL},
                                 {"EPERM", EPERM},          {"ENODEV", ENODEV}, {"ENOSYS", ENOSYS},
                                 {"EOPNOTSUPP", EOPNOTSUPP}};

int errnoFromName(const char* v) {
  if (v == nullptr || *v == '\0') return 0;
  for (const auto& e : kErrnos)
    if (std::strcmp(v, e.name) == 0) return e.value;
  return EIO;
}

int errnoFromEnv(const char* var) { return errnoFromName(std::getenv(var)); }

// The keep-alive's failure: the errno named in $VIGILOR_FAKE_DIR/ping-errno while that file
// exists, so that a test can make keep-alives fail and recover while the daemon runs;
// else $VIGILOR_FAKE_PING_ERRNO.
int pingErrno() {
  FakePath path;
  int fd = fakeFile("ping-errno", path) ? realOpen(path, O_RDONLY | O_CLOEXEC, 0) : -1;
  if (fd < 0) return errnoFromEnv("VIGILOR_FAKE_PING_ERRNO");
  char name[32] = {};
  ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  return errnoFromName(n > 0 ? name : "EIO");
}

const char* errnoName(int value) {
  for (const auto& e : kErrnos)
    if (e.value == value) return e.name;
  return "E?";
}

// Returns -2 when `path` is not the watchdog, so the caller goes on to the real call.
int fakeOpen(const char* path, int flags) {
  if (path == nullptr || std::strcmp(path, kDevice) != 0) return -2;
  if (int e = errnoFromEnv("VIGILOR_FAKE_OPEN_ERRNO")) {
    logEvent("open-fail %s", errnoName(e));
    errno = e;
    return -1;
  }
  // A real watchdog allows one opener at a time.
  if (fakeFd >= 0) {
    errno = EBUSY;
    return -1;
  }
  FakePath device;
  if (!fakeFile("device", device)) {
    errno = ENOENT;
    return -1;
  }
  fakeFd = realOpen(device, (flags & (O_ACCMODE | O_CLOEXEC)) | O_CREAT, 0644);
  logEvent("open accmode=%d cloexec=%d", flags & O_ACCMODE, (flags & O_CLOEXEC) != 0 ? 1 : 0);
  return fakeFd;
}

int fakeIoctl(int fd, unsigned long request, void* arg) {
  if (request == WDIOC_GETTIMEOUT) {
    const char* t = std::getenv("VIGILOR_FAKE_TIMEOUT");
    if (t != nullptr && std::strcmp(t, "ENOTTY") == 0) {
      logEvent("gettimeout ENOTTY");
      errno = ENOTTY;
      return -1;
    }
    // NOLINTNEXTLINE(cert-err34-c): set by the test itself; any int is a valid answer.
    int timeout = t != nullptr ? std::atoi(t) : 30;
    *static_cast<int*>(arg) = timeout;
    logEvent("gettimeout %d", timeout);
    return 0;
  }
  if (request == WDIOC_KEEPALIVE) {
    if (int e = pingErrno()) {
      logEvent("keepalive %s arg=%lu", errnoName(e), reinterpret_cast<unsigned long>(arg));
      errno = e;
      return -1;
    }
    logEvent("keepalive ok arg=%lu", reinterpret_cast<unsigned long>(arg));
    return 0;
  }
  logEvent("other-ioctl %#lx fd=%d", request, fd);
  errno = ENOTTY;
  return -1;
}

mode_t modeArg(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

#define VIGILOR_FAKE_OPEN(name)                                   \
  int name(const char* path, int flags, ...) {                    \
    va_list args;                                                 \
    va_start(args, flags);                                        \
    mode_t mode = modeArg(flags, args);                           \
    va_end(args);                                                 \
    int fd = fakeOpen(path, flags);                               \
    if (fd != -2) return fd;                                      \
    static auto fn = real<int (*)(const char*, int, ...)>(#name); \
    return fn(path, flags, mode);                                 \
  }
#define VIGILOR_FAKE_OPENAT(name)                                      \
  int name(int dirfd, const char* path, int flags, ...) {              \
    va_list args;                                                      \
    va_start(args, flags);                                             \
    mode_t mode = modeArg(flags, args);                                \
    va_end(args);                                                      \
    int fd = fakeOpen(path, flags);                                    \
    if (fd != -2) return fd;                                           \
    static auto fn = real<int (*)(int, const char*, int, ...)>(#name); \
    return fn(dirfd, path, flags, mode);                               \
  }
// The fortified variants take no mode: they are used when the flags need none.
#define VIGILOR_FAKE_OPEN_2(name)                            \
  int name(const char* path, int flags) {                    \
    int fd = fakeOpen(path, flags);                          \
    if (fd != -2) return fd;                                 \
    static auto fn = real<int (*)(const char*, int)>(#name); \
    return fn(path, flags);                                  \
  }
#define VIGILOR_FAKE_OPENAT_2(name)                               \
  int name(int dirfd, const char* path, int flags) {              \
    int fd = fakeOpen(path, flags);                               \
    if (fd != -2) return fd;                                      \
    static auto fn = real<int (*)(int, const char*, int)>(#name); \
    return fn(dirfd, path, flags);                                \
  }

VIGILOR_FAKE_OPEN(open)
VIGILOR_FAKE_OPEN(open64)
VIGILOR_FAKE_OPENAT(openat)
VIGILOR_FAKE_OPENAT(openat64)
VIGILOR_FAKE_OPEN_2(__open_2)
VIGILOR_FAKE_OPEN_2(__open64_2)
VIGILOR_FAKE_OPENAT_2(__openat_2)
VIGILOR_FAKE_OPENAT_2(__openat64_2)

#define VIGILOR_FAKE_IOCTL(name)                                     \
  int name(int fd, unsigned long request, ...) {                     \
    va_list args;                                                    \
    va_start(args, request);                                         \
    void* arg = va_arg(args, void*);                                 \
    va_end(args);                                                    \
    if (fd >= 0 && fd == fakeFd) return fakeIoctl(fd, request, arg); \
    static auto fn = real<int (*)(int, unsigned long, ...)>(#name);  \
    return fn(fd, request, arg);                                     \
  }

VIGILOR_FAKE_IOCTL(ioctl)
#if defined(__arm__)
// A 32-bit build with 64-bit time links ioctl to this name instead.
VIGILOR_FAKE_IOCTL(__ioctl_time64)
#endif

// The daemon moves the device to another descriptor (F_DUPFD): the fake follows it.
#define VIGILOR_FAKE_FCNTL(name)                                                             \
  int name(int fd, int cmd, ...) {                                                           \
    va_list args;                                                                            \
    va_start(args, cmd);                                                                     \
    void* arg = va_arg(args, void*);                                                         \
    va_end(args);                                                                            \
    static auto fn = real<int (*)(int, int, ...)>(#name);                                    \
    int got = fn(fd, cmd, arg);                                                              \
    if (got >= 0 && fd >= 0 && fd == fakeFd && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) { \
      logEvent("moved %d to %d", fd, got);                                                   \
      fakeFd = got;                                                                          \
    }                                                                                        \
    return got;                                                                              \
  }

VIGILOR_FAKE_FCNTL(fcntl)
VIGILOR_FAKE_FCNTL(fcntl64)
#if defined(__arm__)
VIGILOR_FAKE_FCNTL(__fcntl_time64)
#endif

// $VIGILOR_FAKE_SLEEP_ERRNO makes every pause fail at once, as a seccomp filter that
// refuses the call would: the error to return (clock_nanosleep returns it rather than
// setting errno), or 0 to sleep.
static int sleepFailure() {
  int e = errnoFromEnv("VIGILOR_FAKE_SLEEP_ERRNO");
  if (e != 0) logEvent("sleep-fail %s", errnoName(e));
  return e;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  if (int e = sleepFailure()) return e;
  static auto fn =
      real<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
  return fn(clock, flags, req, rem);
}

#if defined(__arm__)
// A 32-bit build with 64-bit time calls this one. Its timespec is glibc's 64-bit one, which
// the fake never looks into: the pointers are only passed on.
int __clock_nanosleep_time64(clockid_t clock, int flags, const void* req, void* rem) {
  if (int e = sleepFailure()) return e;
  static auto fn = real<int (*)(clockid_t, int, const void*, void*)>("__clock_nanosleep_time64");
  return fn(clock, flags, req, rem);
}
#endif

int close(int fd) {
  if (fd >= 0 && fd == fakeFd) {
    logEvent("close");
    fakeFd = -1;
  }
  static auto fn = real<int (*)(int)>("close");
  return fn(fd);
}

}  // extern "C"
