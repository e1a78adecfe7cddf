"""Runs the built daemon from outside: the one way to do it on this machine.

The daemon runs in a bubblewrap sandbox that sees this machine's files, but a fresh /dev and
/proc (so no real watchdog is ever in reach) and a folder of ours as /corvelline/user-meta.
The LD_PRELOAD fake device (harness/fake_watchdog.cc) stands in for /dev/watchdog: it logs
every request with its CLOCK_MONOTONIC time, which is Python's time.monotonic_ns(), so the
times of the lines read here and of the fake's events compare directly.

    python3 -m harness.daemon run --build build/host --meta DIR --fake-dir DIR [--env K=V]...
    python3 -m harness.daemon smoke --binary BIN [--fake LIB] [--emulator armhf|arm64]
"""

import argparse
import contextlib
import itertools
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from harness import messages

ROOT = Path(__file__).resolve().parent.parent
# An armhf daemon on this machine: qemu-user, with the cross toolchain's sysroot for its libc.
ARMHF_EMULATOR = ("qemu-arm-static", "-L", "/usr/arm-linux-gnueabihf")
EMULATORS = {"armhf": ARMHF_EMULATOR,
             "arm64": ("qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu")}
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# How to hand the daemon a standard stream, besides an open descriptor of the caller's.
PIPE = "pipe"  # read here, line by line, with the time each line came
DEVNULL = "devnull"
CLOSED = "closed"  # closed inside the sandbox, just before the daemon starts
STREAMS = ("stdin", "stdout", "stderr")


def sandbox_argv(meta, options=(), command=(), empty_dev=False):
    """The bwrap command line that runs `command` with `meta` as /corvelline/user-meta.

    The root is a tmpfs holding each top-level entry of / (never / itself: the bind below
    /corvelline would then create /corvelline on this machine); /dev and /proc are fresh, /tmp
    is shared. `options` are further bwrap options, put before the command. empty_dev: /dev
    is an empty folder, without even /dev/null (a static /dev, a bare chroot)."""
    root = ["--tmpfs", "/"]
    for entry in sorted(os.listdir("/")):
        path = "/" + entry
        if path in ("/dev", "/proc", "/tmp", "/corvelline"):
            continue
        if os.path.islink(path):
            root += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            root += ["--bind", path, path]
    dev = ["--tmpfs", "/dev"] if empty_dev else ["--dev", "/dev"]
    return ["bwrap", *root, "--bind", "/tmp", "/tmp", *dev, "--proc", "/proc",
            "--bind", str(meta), messages.SETTINGS_DIR, *options, "--", *command]


def child_pid(info_fd):
    """The pid of bwrap's child, read from the --info-fd pipe's read end (which it closes).

    bwrap writes the JSON in pieces and dies of SIGPIPE if the read end goes first, so it is
    read until it parses, or to its end: a launcher around bwrap may hold the write end for
    as long as it runs."""
    text = b""
    with os.fdopen(info_fd, "rb", buffering=0) as info:
        while chunk := info.read(4096):
            text += chunk
            try:
                return json.loads(text)["child-pid"]
            except ValueError:
                continue
    raise RuntimeError(f"bwrap did not start its child: {text!r}")


_groups = itertools.count()


@contextlib.contextmanager
def pids_cgroup(limit):
    """A control group of its own whose members may be `limit` tasks (processes and threads)
    at most: a fork beyond that fails with EAGAIN. Yields its folder; the group goes when its
    members have. cgroup v1's pids hierarchy, or v2's pids controller."""
    base = Path("/sys/fs/cgroup/pids")
    if not base.is_dir():
        base = Path("/sys/fs/cgroup")
        (base / "cgroup.subtree_control").write_text("+pids")
    group = base / f"vigilor-test-{os.getpid()}-{next(_groups)}"
    group.mkdir()
    try:
        (group / "pids.max").write_text(str(limit))
        yield group
    finally:
        for _ in range(100):
            try:
                group.rmdir()
                break
            except OSError:  # busy until its last member has gone
                time.sleep(0.1)


@dataclass(frozen=True)
class Build:
    """A built daemon and the fake device built for its architecture (None: no fake).

    emulator: the command prefix that runs it here (empty for this machine's own builds).
    preload_first: libraries that must precede the fake in LD_PRELOAD (a sanitizer runtime).
    pass_env: names of this process's variables that get through the sandbox's --clearenv."""
    binary: Path
    fake: Path
    emulator: tuple = ()
    preload_first: tuple = ()
    pass_env: tuple = ()

    @classmethod
    def from_dir(cls, build_dir, arch=None, **kw):
        """The daemon and the fake of a CMake build directory; arch names the emulator."""
        d = Path(build_dir)
        return cls(d / "app" / "vigilor", d / "harness" / "libfakewatchdog.so",
                   EMULATORS[arch] if arch else (), **kw)

    def missing(self):
        """The files of this build that are not there."""
        return [str(p) for p in (self.binary, self.fake) if p and not p.exists()]


def daemon_argv(build, meta, fake_dir, env=None, args=(), fake=True, closed=(), info_fd=None,
                empty_dev=False, cgroup=None):
    """The whole command line that runs the daemon of `build` in the sandbox.

    fake: preload the fake device, whose files go to fake_dir; without it the fresh /dev has
    no watchdog at all. closed: the standard streams ("stdin", ...) to close just before the
    daemon starts, inside the sandbox, so that bwrap itself never runs without them.
    empty_dev: see sandbox_argv. cgroup: a control group folder the daemon joins just before it
    starts (its limits then hold from the daemon's first instruction on)."""
    options = ["--die-with-parent", "--clearenv", "--setenv", "PATH", PATH]
    if info_fd is not None:
        options += ["--info-fd", str(info_fd)]
    preload = [*build.preload_first, *([str(build.fake)] if fake and build.fake else [])]
    if preload and build.emulator:
        # Into the emulated program's environment only: a shell of this machine's that runs
        # before it (to close a stream, say) would refuse the foreign library, and say so.
        options += ["--setenv", "QEMU_SET_ENV", "LD_PRELOAD=" + " ".join(preload)]
    elif preload:
        options += ["--setenv", "LD_PRELOAD", " ".join(preload)]
    options += ["--setenv", "VIGILOR_FAKE_DIR", str(fake_dir)]
    for name in build.pass_env:
        if name in os.environ:
            options += ["--setenv", name, os.environ[name]]
    for name, value in (env or {}).items():
        options += ["--setenv", name, value]
    command = [*build.emulator, str(build.binary), *args]
    if closed or cgroup:
        shut = " ".join(f"{STREAMS.index(s)}>&-" for s in closed)
        join = f"echo $$ >{cgroup}/cgroup.procs && " if cgroup else ""
        command = ["/bin/sh", "-c", f'{join}exec {shut} "$@"', "sh", *command]
    return sandbox_argv(meta, options, command, empty_dev)


@dataclass(frozen=True)
class Line:
    """A line the daemon printed, without its newline, with the CLOCK_MONOTONIC (ns) and wall
    clock (s) times at which it arrived here."""
    text: str
    ns: int
    wall: float


@dataclass(frozen=True)
class Event:
    """A request the fake device saw: its CLOCK_MONOTONIC time (ns), its name ("open",
    "gettimeout", "keepalive", "close", ...) and the rest of its log line."""
    ns: int
    name: str
    detail: str


def _read_lines(stream, out):
    for raw in iter(stream.readline, b""):
        out.put(Line(raw.decode("latin-1").rstrip("\n"), time.monotonic_ns(), time.time()))
    stream.close()
    out.put(None)


class Daemon:
    """One run of the daemon in the sandbox, with its own settings folder and fake device.

    Use as a context manager, or call close(): it kills what is still running."""

    def __init__(self, build, workdir):
        self.build = build
        self.dir = Path(workdir)
        self.meta = self.dir / "user-meta"
        self.fake_dir = self.dir / "fake"
        self.meta.mkdir(parents=True)
        self.fake_dir.mkdir()
        self.proc = None
        self.pid = None
        self._queues = {}
        self._eof = set()
        self._threads = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    # --- settings ---------------------------------------------------------------------------

    def setting_path(self, key):
        """The path on this machine of /corvelline/user-meta/tazu.<key>."""
        return self.meta / (messages.SETTING_PREFIX + key)

    def set(self, key, content):
        """Replaces a setting file atomically (str or bytes), so it is never read half-written."""
        tmp = self.meta / ".tmp"
        tmp.write_bytes(content.encode() if isinstance(content, str) else content)
        os.replace(tmp, self.setting_path(key))

    def remove(self, key):
        """Removes whatever is at a setting path."""
        path = self.setting_path(key)
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        elif os.path.lexists(path):
            path.unlink()

    def special(self, key, kind):
        """Puts a file that is not a plain setting at a setting path: "fifo", "devlink" (a
        symlink to /dev/zero), "dir", "huge" (a sparse 4 GiB file) or "socket"."""
        path = self.setting_path(key)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "devlink":
            os.symlink("/dev/zero", path)
        elif kind == "dir":
            path.mkdir()
        elif kind == "huge":
            # Sparse, so it costs no disk; a reader without a bound would try to swallow it.
            self.set(key, "")
            os.truncate(path, 1 << 32)
        elif kind == "socket":
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(str(path))  # the socket file stays behind
        else:
            raise ValueError(kind)

    # --- running ----------------------------------------------------------------------------

    def start(self, env=None, args=(), fake=True, stdin=DEVNULL, stdout=PIPE, stderr=PIPE,
              empty_dev=False, cgroup=None, ignored=(), launcher=()):
        """Starts the daemon with extra environment variables and arguments.

        Each stream is PIPE (read here: read_line, lines_for), DEVNULL, CLOSED or an open
        descriptor of the caller's (a pty, a small pipe), which the caller still owns.
        empty_dev: the sandbox's /dev is empty, without /dev/null. cgroup: see daemon_argv.
        The daemon starts with every signal's default disposition and none blocked, whatever
        this process has (pytest run under nohup ignores SIGHUP), but for the signals named
        in `ignored` ("HUP", ...). launcher: a command that runs the sandbox as its
        arguments (a shell that makes it a background job, say)."""
        streams = {"stdin": stdin, "stdout": stdout, "stderr": stderr}
        closed = [name for name, how in streams.items() if how == CLOSED]
        info_read, info_write = os.pipe()
        argv = daemon_argv(self.build, self.meta, self.fake_dir, env, args, fake, closed,
                           info_write, empty_dev, cgroup)
        dispositions = ["env", "--default-signal",
                        *([f"--ignore-signal={','.join(ignored)}"] if ignored else [])]
        popen = {name: subprocess.PIPE if how == PIPE else
                 subprocess.DEVNULL if how in (DEVNULL, CLOSED) else how
                 for name, how in streams.items()}
        # The child's mask is the calling thread's: this one's, emptied.
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        try:
            self.proc = subprocess.Popen([*dispositions, *launcher, *argv],
                                         pass_fds=(info_write,), **popen)
        finally:
            os.close(info_write)
        self.pid = child_pid(info_read)
        for name in ("stdout", "stderr"):
            if streams[name] == PIPE:
                self._queues[name] = queue.Queue()
                t = threading.Thread(target=_read_lines, daemon=True,
                                     args=(getattr(self.proc, name), self._queues[name]))
                t.start()
                self._threads.append(t)
        return self

    def read_line(self, stream="stdout", seconds=10.0):
        """The next line on a piped stream, or None when none comes within `seconds` or the
        stream has ended."""
        if stream in self._eof:
            return None
        try:
            line = self._queues[stream].get(timeout=max(seconds, 0))
        except queue.Empty:
            return None
        if line is None:
            self._eof.add(stream)
        return line

    def lines_for(self, seconds, stream="stdout"):
        """Every line that arrives on a piped stream within `seconds` (fewer if it ends)."""
        deadline = time.monotonic() + seconds
        lines = []
        while (left := deadline - time.monotonic()) > 0:
            line = self.read_line(stream, left)
            if line is None and stream in self._eof:
                break
            if line is not None:
                lines.append(line)
        return lines

    def drain(self, stream="stdout"):
        """Every line that has come on a piped stream and was not read yet, without waiting."""
        lines = []
        while (line := self.read_line(stream, 0)) is not None:
            lines.append(line)
        return lines

    def startup_lines(self):
        """The texts of the two start-up lines ("<none>" for one that does not come in 10 s)."""
        return [line.text if (line := self.read_line()) else "<none>" for _ in range(2)]

    def signal(self, sig):
        """Sends a signal to the daemon itself (not to bwrap)."""
        os.kill(self.pid, sig)

    def wait(self, seconds):
        """The sandbox's exit status (128 + signal when the daemon was killed), or None when it
        still runs after `seconds`."""
        try:
            status = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        return 128 - status if status < 0 else status

    def helpers(self):
        """The pids of the daemon's helper processes: its console processes, its settings
        readers and its spawners, told apart by the names they give themselves. Under an
        emulator the helpers are the spawners' children, so the daemon's descendants are
        searched, not only its children."""
        found = {"console": [], "reader": [], "spawner": []}
        parents = [self.pid]
        while parents:
            parent = parents.pop()
            try:
                kids = Path(f"/proc/{parent}/task/{parent}/children").read_text().split()
            except (FileNotFoundError, ProcessLookupError):
                continue  # ended meanwhile
            for kid in map(int, kids):
                try:
                    name = Path(f"/proc/{kid}/comm").read_text().strip()
                except (FileNotFoundError, ProcessLookupError):
                    continue
                found.setdefault(name.removeprefix("vigilor-"), []).append(kid)
                parents.append(kid)
        return found

    def descriptors(self):
        """How many descriptors the daemon and its helpers hold in all."""
        pids = [self.pid, *(p for kind in self.helpers().values() for p in kind)]
        return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)

    def alive(self):
        """True while the sandbox (so the daemon) still runs."""
        return self.proc.poll() is None

    def close(self):
        """Kills the daemon and bwrap if they still run, and reaps them."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            for pid in (self.pid, self.proc.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.proc.wait()
        for t in self._threads:
            t.join(timeout=5)

    # --- the fake device --------------------------------------------------------------------

    def events(self, name=None):
        """The fake device's log so far; only the events called `name` when given."""
        try:
            text = (self.fake_dir / "log").read_text()
        except FileNotFoundError:
            return []
        out = []
        for line in text.splitlines():
            ns, event, *rest = line.split(" ", 2)
            if name in (None, event):
                out.append(Event(int(ns), event, rest[0] if rest else ""))
        return out

    def device_contents(self):
        """What was written to the fake device: it must stay empty."""
        try:
            return (self.fake_dir / "device").read_bytes()
        except FileNotFoundError:
            return b""


# --- command line ---------------------------------------------------------------------------

def smoke(build, workdir):
    """Runs `build` twice, without a device and (when it has a fake) with one: the one error
    line and status 1, then the start-up lines and a keep-alive every second, nothing on
    standard error and nothing written to the device. Returns the faults found, an empty list
    when it behaved. A quick check of a packaged daemon."""
    faults = []

    def expect(what, got, want):
        if got != want:
            faults.append(f"{what}: got {got!r}, expected {want!r}")

    with Daemon(build, Path(workdir) / "nodevice").start(fake=False) as d:
        expect("exit status without a device", d.wait(30), 1)
        expect("stderr", [l.text for l in d.lines_for(1, "stderr")],
               [messages.open_failed("ENOENT")])
        expect("stdout", [l.text for l in d.lines_for(0.1)], [])
    if build.fake is None:
        return faults
    with Daemon(build, Path(workdir) / "device") as d:
        d.set("ping-interval", "1")
        d.start(env={"DEBUG": "true"})
        expect("start-up lines", d.startup_lines(),
               [messages.started(30, 1), messages.debug_mode(True)])
        pings = [d.read_line(seconds=10) for _ in range(2)]
        expect("keep-alive lines", [p is not None and messages.is_ping(p.text) for p in pings],
               [True, True])
        if d.alive():
            d.signal(signal.SIGTERM)
        expect("still running before SIGTERM, then status", d.wait(10), 128 + signal.SIGTERM)
        expect("stderr", [l.text for l in d.lines_for(0.5, "stderr")], [])
        expect("keep-alives the device saw (2 at least)",
               len([e for e in d.events("keepalive") if e.detail.startswith("ok")]) >= 2, True)
        expect("written to the device", d.device_contents(), b"")
    return faults


def main(argv=None):
    """The command line: `run` (the daemon in the sandbox, in the foreground) and `smoke`."""
    ap = argparse.ArgumentParser(prog="python3 -m harness.daemon", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    for name in ("run", "smoke"):
        p = sub.add_parser(name)
        p.add_argument("--build", help="a CMake build dir: its app/vigilor and fake")
        p.add_argument("--binary", help="the daemon (instead of --build's)")
        p.add_argument("--fake", help="the fake device library (instead of --build's)")
        p.add_argument("--emulator", choices=sorted(EMULATORS), help="the binary's arch")
    run = sub.choices["run"]
    run.add_argument("--meta", required=True, help="folder seen as /corvelline/user-meta")
    run.add_argument("--fake-dir", required=True, help="where the fake logs its requests")
    run.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    run.add_argument("args", nargs="*", help="the daemon's arguments")
    o = ap.parse_args(argv)
    base = Build.from_dir(o.build or ".", o.emulator)
    fake = Path(o.fake) if o.fake else base.fake if o.build else None
    build = Build(Path(o.binary) if o.binary else base.binary, fake, base.emulator)
    if o.command == "run":
        env = dict(e.split("=", 1) for e in o.env)
        argv = daemon_argv(build, o.meta, o.fake_dir, env, o.args)
        os.execvp(argv[0], argv)
    import tempfile
    with tempfile.TemporaryDirectory(prefix="vigilor-smoke-") as tmp:
        faults = smoke(build, tmp)
    for f in faults:
        print(f"FAIL: {f}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
