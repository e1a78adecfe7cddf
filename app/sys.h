// Thin wrappers over the few system calls the daemon makes. Each is wrapped once, here,
// with its EINTR loop, and reports failure as an Error built from errno.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>

namespace sys {

/// Why a call failed: an errno value. std::error_code would say the same, but its category
/// pulls libstdc++'s exception and string machinery (some 40 KB) into a static binary.
struct Error {
  int code;
  int value() const { return code; }
  friend bool operator==(Error, Error) = default;
};

/// The current errno as an Error.
inline Error lastError() { return {errno}; }

/// open(2) with O_CLOEXEC always added. Returns the descriptor.
inline std::expected<int, Error> open(const char* path, int flags) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

/// Whether `fd` is an open descriptor (fcntl(2) F_GETFD does not fail with EBADF).
inline bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

/// A descriptor for the same open file at `lowest` or above (fcntl(2) F_DUPFD_CLOEXEC).
inline std::expected<int, Error> dupAtLeast(int fd, int lowest) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy >= 0) return copy;
  return std::unexpected(lastError());
}

/// Adds O_NONBLOCK to the file status flags of `fd`, keeping the others.
inline std::expected<void, Error> setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) return {};
  return std::unexpected(lastError());
}

/// pipe2(2) with O_CLOEXEC always added: `ends` gets the read end, then the write end.
inline std::expected<void, Error> pipe(int (&ends)[2], int flags) {
  if (::pipe2(ends, flags | O_CLOEXEC) == 0) return {};
  return std::unexpected(lastError());
}

/// fork(2). Returns the child's pid in the parent, 0 in the child.
inline std::expected<pid_t, Error> fork() {
  pid_t pid = ::fork();
  if (pid >= 0) return pid;
  return std::unexpected(lastError());
}

/// A fork whose child is a child of the caller's parent, not of the caller (CLONE_PARENT):
/// it outlives the caller. Returns the child's pid in the caller, 0 in the child. The child
/// must not rely on what the C library records of a thread (it calls no raise(), no
/// pthread_* function): the raw system call leaves that as the caller's.
inline std::expected<pid_t, Error> forkSibling() {
  long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
  if (pid >= 0) return static_cast<pid_t>(pid);
  return std::unexpected(lastError());
}

/// Names this process (PR_SET_NAME) as ps, top and killall show it; at most 15 bytes.
inline void nameProcess(const char* name) { (void)::prctl(PR_SET_NAME, name, 0, 0, 0); }

/// Has the kernel send SIGKILL to this process when its parent ends (PR_SET_PDEATHSIG).
inline bool dieWithParent() { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0; }

/// prctl(2) PR_SET_NO_NEW_PRIVS: no program this process or its children run may gain
/// privileges (set-user-ID bits, file capabilities).
inline std::expected<void, Error> noNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) return {};
  return std::unexpected(lastError());
}

/// prctl(2) PR_SET_SECCOMP with SECCOMP_MODE_FILTER (2): adds the classic BPF program
/// `filter` (a struct sock_fprog) to this process's system call filters, for good.
inline std::expected<void, Error> addSyscallFilter(const void* filter) {
  if (::prctl(PR_SET_SECCOMP, 2, filter, 0, 0) == 0) return {};
  return std::unexpected(lastError());
}

/// close(2). Not retried on EINTR: Linux has released the descriptor either way.
inline void close(int fd) { ::close(fd); }

/// Closes every descriptor from `first` to `last`, both included: close_range(2) where the
/// kernel (5.9 and later) and any system call filter allow it, else one by one up to the
/// descriptor limit.
inline void closeRange(int first, int last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0)
    return;
#endif
  struct rlimit files {};
  rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  for (rlim_t fd = static_cast<rlim_t>(first); fd <= static_cast<rlim_t>(last) && fd < limit; ++fd)
    ::close(static_cast<int>(fd));
}

/// Owns a descriptor and closes it when the scope is left.
struct ScopedFd {
  int fd;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { close(fd); }
};

/// socketpair(2) of packet sockets (SOCK_SEQPACKET) with SOCK_CLOEXEC always added.
inline std::expected<void, Error> seqpacketPair(int (&ends)[2]) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) return {};
  return std::unexpected(lastError());
}

/// Sends one packet on a socket, with descriptor `fd` passed along (SCM_RIGHTS) unless it is
/// -1. Never blocks and never raises SIGPIPE.
inline std::expected<void, Error> sendPacket(int socket, const void* data, size_t len, int fd) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
  iovec iov{const_cast<void*>(data), len};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    // The fields' types differ between C libraries (size_t in glibc, socklen_t in musl).
    message.msg_control = control;
    message.msg_controllen = static_cast<decltype(message.msg_controllen)>(sizeof control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = static_cast<decltype(header->cmsg_len)>(CMSG_LEN(sizeof fd));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  for (;;) {
    if (::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

/// Receives one packet into `data` and the descriptor passed along into `fd` (-1 where none
/// came), close-on-exec. Returns the packet's size: 0 when the peer has gone.
inline std::expected<size_t, Error> receivePacket(int socket, void* data, size_t len, int& fd) {
  fd = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
  iovec iov{data, len};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = static_cast<decltype(message.msg_controllen)>(sizeof control);
  for (;;) {
    ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(lastError());
    // One header at most: the peer sends no other, and room for no more than one descriptor.
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len >= CMSG_LEN(sizeof fd))
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return static_cast<size_t>(n);
  }
}

/// read(2) of at most `len` bytes. Returns the count; 0 at end of file.
inline std::expected<size_t, Error> read(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

/// Whether process `pid` is stopped (SIGSTOP, SIGTSTP, a tracer...), as its
/// /proc/PID/stat says. False when it runs, has ended or cannot be asked (no /proc).
inline bool isStopped(pid_t pid) {
  char path[32];
  char line[256];
  (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto n = read(fd, line, sizeof line - 1);
  ::close(fd);
  if (!n) return false;
  line[*n] = '\0';
  // "PID (NAME) STATE ...": the name may hold any character, so the state follows the last ')'.
  const char* end = std::strrchr(line, ')');
  return end != nullptr && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

/// fstat(2).
inline std::expected<struct stat, Error> fstat(int fd) {
  struct stat st;
  for (;;) {
    if (::fstat(fd, &st) == 0) return st;
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

/// The type of ioctl(2)'s request in this C library: unsigned long in glibc, int in musl
/// (as in POSIX). The kernel reads 32 bits of it either way.
template <typename Request>
Request ioctlRequestType(int (*)(int, Request, ...));
using IoctlRequest = decltype(ioctlRequestType(&::ioctl));

/// ioctl(2) with one argument, pointer or plain value.
template <typename Arg>
std::expected<void, Error> ioctl(int fd, unsigned long request, Arg arg) {
  for (;;) {
    if (::ioctl(fd, static_cast<IoctlRequest>(request), arg) != -1) return {};
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

/// poll(2) of one descriptor for `events`. Returns the events that came, none on timeout.
inline std::expected<short, Error> poll(int fd, short events, int timeoutMs) {
  struct pollfd p {
    fd, events, 0
  };
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n >= 0) return n == 0 ? short{0} : p.revents;
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

/// The CLOCK_MONOTONIC time in nanoseconds, the clock the pauses run on.
inline int64_t monotonicNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// Sets the disposition of `sig` to ignore (sigaction(2) with SIG_IGN): no handler runs.
inline std::expected<void, Error> ignoreSignal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  if (::sigaction(sig, &action, nullptr) == 0) return {};
  return std::unexpected(lastError());
}

/// One write(2) of the whole buffer. Returns the count written. The console lines are
/// short, so a partial write is not continued: a second write could interleave with another
/// writer on the same pipe.
inline std::expected<size_t, Error> writeOnce(int fd, const char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::write(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

/// Memory shared with every process forked after this call: mmap(2), MAP_SHARED and
/// anonymous, read and write.
inline std::expected<void*, Error> mapShared(size_t size) {
  // cppcheck-suppress invalidFunctionArg ; -1, as an anonymous mapping's descriptor should be
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (at != MAP_FAILED) return at;
  return std::unexpected(lastError());
}

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

/// Sleeps while `word`, in shared memory, holds `expected` (FUTEX_WAIT): returns once woken,
/// at once when it holds something else, or when a signal comes. The caller looks again.
/// Without a timeout, the 32-bit entry point is as good as the 64-bit one.
inline std::expected<void, Error> futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  if (::syscall(SYS_futex, &word, FUTEX_WAIT, expected, nullptr) == 0 || errno == EAGAIN ||
      errno == EINTR)
    return {};
  return std::unexpected(lastError());
}

/// Wakes every process sleeping on `word` (FUTEX_WAKE).
inline std::expected<void, Error> futexWake(std::atomic<uint32_t>& word) {
  if (::syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX) >= 0) return {};
  return std::unexpected(lastError());
}

/// Sleeps for `ns` nanoseconds on the monotonic clock. A signal that interrupts the pause
/// (a stop and continue, for instance) does not cut it short: the rest is slept. Fails only
/// when the kernel refuses the sleep itself (a seccomp filter, say), having slept nothing.
inline std::expected<void, Error> sleepFor(int64_t ns) {
  struct timespec req {
    static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)
  };
  struct timespec rem {};
  for (;;) {
    // clock_nanosleep returns the error instead of setting errno.
    int error = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem);
    if (error == 0) return {};
    if (error != EINTR) return std::unexpected(Error{error});
    req = rem;
  }
}

}  // namespace sys
