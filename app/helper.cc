#include "helper.h"

#include "sys.h"

namespace {

void closeBoth(int (&ends)[2]) {
  if (ends[0] >= 0) sys::close(ends[0]);
  if (ends[1] >= 0) sys::close(ends[1]);
}

}  // namespace

Helper startHelper(HelperBody body, bool answers) {
  // Pipes in packet mode (O_DIRECT): each write is one packet and each read takes one, so
  // packets never merge or split. Only the daemon's ends are non-blocking: the daemon never
  // waits on them, while the helper sleeps until a packet comes. Both pipes are private:
  // unlike the console streams, nobody else shares their open file descriptions.
  int requests[2] = {-1, -1};
  int replies[2] = {-1, -1};
  bool piped = sys::pipe(requests, O_DIRECT) && (!answers || sys::pipe(replies, O_DIRECT)) &&
               sys::setNonBlocking(requests[1]) && (!answers || sys::setNonBlocking(replies[0]));
  // A process rather than a thread: it shares no memory, so it needs no lock, and a static
  // binary is spared the thread machinery (some 76 KB against 4 KB for fork).
  pid_t daemon = ::getpid();
  std::expected<pid_t, sys::Error> child = piped ? sys::fork() : std::unexpected(sys::lastError());
  if (!child) {
    closeBoth(requests);
    closeBoth(replies);
    return {};
  }
  if (*child == 0) {
    // Only the daemon's ends keep the pipes open, so that the helper sees their end.
    sys::close(requests[1]);
    if (answers) sys::close(replies[0]);
    // It ends with the daemon, even while it waits for a stream or for storage. A daemon
    // that ended before the request took effect has left the helper to another parent.
    if (sys::dieWithParent() && ::getppid() == daemon) body(requests[0], replies[1]);
    ::_exit(0);  // a forked child never returns into the daemon's code
  }
  sys::close(requests[0]);
  if (answers) sys::close(replies[1]);
  return Helper{requests[1], replies[0]};
}

void closeHelper(Helper& helper) {
  if (helper.requests >= 0) sys::close(helper.requests);
  if (helper.answers >= 0) sys::close(helper.answers);
  helper = {};
}
