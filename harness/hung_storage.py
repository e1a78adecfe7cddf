"""Storage that stops answering, for the setting files: a FUSE file system (fusepy) that shows
a folder of ours and, while told to, never answers a request on a setting file, as storage
that hangs would not. The daemon's read then blocks in the kernel for as long as the test
wants, for good if need be: no fake or injected delay, a real read that waits.

    with HungStorage(mountpoint, backing) as storage:   # the test, as root
        storage.set("ping-interval", "1")
        storage.hang("read")     # or "lookup": a stat of the file never returns
        storage.release()

    python3 -m harness.hung_storage BACKING MOUNTPOINT CONTROL   (the server; run by the above)

Every request for a setting file ("tazu.*") first waits while CONTROL/<mode> or
CONTROL/<mode>.<file name> exists: "lookup" holds its status queries (a lookup, from the
kernel's side), "read" its opens and reads. Each
one answered is logged in CONTROL/log: when it came and when it was answered. The
kernel caches nothing (every timeout 0, direct I/O), so each of the daemon's reads reaches the
server. The server runs as root and dies with the test; the mount is always taken down.

Five more control words, each off until asked for: CONTROL/slow holds a delay in seconds that
every request on a setting file waits before it is answered (storage that answers, slowly);
CONTROL/coarse-times
holds a granularity in seconds, to which every file time is cut, as file systems with coarse
times keep them (1: ext2 with 128-byte inodes; 2: vfat, whose access time keeps only the day);
CONTROL/lease.<file name> makes every open of that file fail with EWOULDBLOCK, as it does while
another process holds a write lease on it (or a server an NFS delegation); CONTROL/symlinks
has symbolic links followed, where without it they read as missing (fusepy's default);
CONTROL/open-nonblock has the server open its backing files without waiting. The server opens
by name: a FIFO renamed over a file whose open was held would otherwise hold that open for
good, a hang that no test asked for.
"""

import ctypes
import errno
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from harness import messages
from harness.daemon import ROOT

MODES = ("lookup", "read")
COARSE = "coarse-times"
SLOW = "slow"
LEASE = "lease."
SYMLINKS = "symlinks"
OPEN_NONBLOCK = "open-nonblock"
DAY_NS = 86_400 * 1_000_000_000


def _coarse(attrs, control):
    """`attrs` with its times cut to the granularity CONTROL/coarse-times asks for, if any."""
    try:
        seconds = int((control / COARSE).read_text())
    except (FileNotFoundError, ValueError):
        return attrs
    step = seconds * 1_000_000_000
    cut = {"st_mtime": step, "st_ctime": step,
           # vfat keeps the access date only; ext2's small inodes keep whole seconds.
           "st_atime": DAY_NS if seconds >= 2 else step}
    for key, grain in cut.items():
        attrs[key] = attrs[key] // grain * grain
        attrs[key + "_ns"] = attrs[key]
    return attrs


def _serve(backing, mountpoint, control):
    import fusepy  # Debian's python3-fusepy; only the server needs it

    backing, control = Path(backing), Path(control)

    class Folder(fusepy.Operations):
        use_ns = True

        def _wait(self, path, mode):
            # Released by the test (or by the kernel, when the caller is killed: the reply
            # then goes nowhere).
            if Path(path).name.startswith(messages.SETTING_PREFIX):
                came = time.monotonic_ns()
                while (control / mode).exists() or (control / f"{mode}.{Path(path).name}").exists():
                    time.sleep(0.05)
                try:
                    time.sleep(float((control / SLOW).read_text()))
                except (FileNotFoundError, ValueError):
                    pass
                with open(control / "log", "a") as log:
                    log.write(f"{came} {time.monotonic_ns()} {mode} {Path(path).name}\n")

        def _real(self, path):
            return backing / path.lstrip("/")

        def getattr(self, path, fh=None):
            self._wait(path, "lookup")
            try:
                st = os.lstat(self._real(path))
            except FileNotFoundError:
                raise fusepy.FuseOSError(errno.ENOENT) from None
            attrs = {key: getattr(st, key) for key in (
                "st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime_ns",
                "st_mtime_ns", "st_ctime_ns")} | {
                "st_atime": st.st_atime_ns, "st_mtime": st.st_mtime_ns, "st_ctime": st.st_ctime_ns}
            return _coarse(attrs, control)

        def readdir(self, path, fh):
            return [".", "..", *os.listdir(self._real(path))]

        def open(self, path, flags):
            self._wait(path, "read")
            if (control / (LEASE + Path(path).name)).exists():
                # What open(2) answers a caller that may not wait while a lease is broken.
                raise fusepy.FuseOSError(errno.EWOULDBLOCK)
            if (control / OPEN_NONBLOCK).exists():
                return os.open(self._real(path), os.O_RDONLY | os.O_NONBLOCK)
            return os.open(self._real(path), os.O_RDONLY)

        def readlink(self, path):
            if not (control / SYMLINKS).exists():
                raise fusepy.FuseOSError(errno.ENOENT)  # fusepy's own answer
            return os.readlink(self._real(path))

        def read(self, path, size, offset, fh):
            self._wait(path, "read")
            return os.pread(fh, size, offset)

        def release(self, path, fh):
            os.close(fh)

    fusepy.FUSE(Folder(), str(mountpoint), foreground=True, nothreads=False, ro=True,
                direct_io=True, entry_timeout=0, attr_timeout=0, negative_timeout=0)


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class HungStorage:
    """The FUSE file system at `mountpoint` (an empty folder), showing `backing`."""

    def __init__(self, mountpoint, backing):
        self.mountpoint, self.backing = Path(mountpoint), Path(backing)
        self.control = self.backing.parent / (self.backing.name + ".control")
        self.backing.mkdir(parents=True, exist_ok=True)
        self.control.mkdir(exist_ok=True)
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "harness.hung_storage", str(self.backing),
             str(self.mountpoint), str(self.control)],
            cwd=ROOT, preexec_fn=_die_with_parent, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.ismount(self.mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("the FUSE file system did not come up: "
                                   + self.proc.stderr.read().decode(errors="replace")[-500:])
            time.sleep(0.05)
        return self

    def __exit__(self, *_):
        self.release()
        # Lazily: a request still in the kernel must not keep the mount up.
        subprocess.run(["umount", "-l", str(self.mountpoint)], stderr=subprocess.DEVNULL)
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=30)
            self.proc.stderr.close()

    def set(self, key, content):
        """Replaces setting `key` in the backing folder atomically (never through the mount,
        which may hang)."""
        tmp = self.backing / ".tmp"
        tmp.write_text(content)
        os.replace(tmp, self.backing / (messages.SETTING_PREFIX + key))

    def hang(self, mode, key=None):
        """From now on, requests of `mode` ("lookup" or "read") on a setting file (setting
        `key`'s alone, if given) never answer."""
        (self.control / (mode if key is None else f"{mode}.{messages.SETTING_PREFIX}{key}")).touch()

    def release(self):
        """Answers the requests held, and every later one."""
        for mode in MODES:
            for held in self.control.glob(f"{mode}*"):
                held.unlink(missing_ok=True)

    def _word(self, name, value):
        """CONTROL/name holds `value` from now on; None: it goes."""
        path = self.control / name
        if value is None:
            path.unlink(missing_ok=True)
        else:
            tmp = self.control / (name + ".tmp")
            tmp.write_text(str(value))
            os.replace(tmp, path)  # the server never reads it half-written

    def slow(self, seconds):
        """From now on every request on a setting file is answered `seconds` late; None: at once."""
        self._word(SLOW, seconds)

    def coarse_times(self, seconds):
        """From now on every file time is cut to `seconds` (1 or 2); None: full times again."""
        self._word(COARSE, seconds)

    def lease(self, key):
        """From now on opens of setting `key` fail with EWOULDBLOCK, as under a write lease."""
        (self.control / (LEASE + messages.SETTING_PREFIX + key)).touch()

    def end_lease(self, key):
        """Opens of setting `key` go through again."""
        (self.control / (LEASE + messages.SETTING_PREFIX + key)).unlink(missing_ok=True)

    def follow_symlinks(self, on=True):
        """Symbolic links are followed (on) or read as missing (off, as from the start)."""
        if on:
            (self.control / SYMLINKS).touch()
        else:
            (self.control / SYMLINKS).unlink(missing_ok=True)

    def open_without_waiting(self):
        """From now on the server's own opens never wait (for a FIFO's writer, say)."""
        (self.control / OPEN_NONBLOCK).touch()

    def requests(self):
        """The requests on setting files answered so far, in order: (came, answered, mode,
        file name), the times in CLOCK_MONOTONIC ns."""
        try:
            text = (self.control / "log").read_text()
        except FileNotFoundError:
            return []
        return [(int(c), int(a), mode, name)
                for c, a, mode, name in (line.split() for line in text.splitlines())]


if __name__ == "__main__":
    _serve(*sys.argv[1:4])
