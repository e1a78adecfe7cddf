"""Whatever the console streams are, they never touch the device or stop the keep-alives.

Each case starts the daemon with DEBUG=true at the 100 ms floor pause (so it writes a line
every cycle), on a console that cannot take lines, then holds it to the same rules: the
keep-alives go on, unbroken, for the hold time after the console stalled; the daemon stays
alive; `disabled` still stops the keep-alives; and nothing is ever written to the device.
"""

import fcntl
import os
import socket
import struct
import termios
import time

import pytest

from harness.daemon import CLOSED

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000
PIPE_SIZE = 4096


def pipe_bytes(fd):
    """How many bytes wait in a pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def closed_streams(*names, empty_dev=False):
    """Streams closed; with empty_dev, in a sandbox whose /dev has no null to fill them."""
    def setup(daemon, fds):
        return {name: CLOSED for name in names} | ({"empty_dev": True} if empty_dev else {})
    return setup


def stall_at_start(daemon, fds):
    """A console stalled from the start: the gaps count from the first keep-alive, which must
    come, however long the start-up takes on a loaded machine (its helper processes' forks)."""
    deadline = time.monotonic() + 10
    while not (pinged := daemon.events("keepalive")):
        assert time.monotonic() < deadline, "no keep-alive within 10 s of the start"
        time.sleep(0.05)
    return pinged[0].ns


def small_pipe(daemon, fds):
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    fds += [read_end, write_end]
    return {"stdout": write_end}


def until_pipe_full(daemon, fds):
    """Waits until the unread pipe is full as far as the daemon is concerned: it cannot take
    another line, or three keep-alives went by without a byte more in it (lines dropped)."""
    read_end = fds[0]
    deadline = time.monotonic() + 30  # about 100 lines fill 4 KiB at 10 a second
    size, pings_then = -1, 0
    while True:
        now, pings, grown = time.monotonic_ns(), len(daemon.events("keepalive")), pipe_bytes(read_end)
        if grown > size:
            size, pings_then = grown, pings
        if size > PIPE_SIZE - 64 or pings >= pings_then + 3:
            return now
        assert time.monotonic() < deadline, f"pipe at {size} bytes after {pings} keep-alives"
        time.sleep(0.05)


def until_reader_gone(daemon, fds):
    daemon_lines = os.read(fds[0], PIPE_SIZE)  # the start-up lines, at least part of them
    assert daemon_lines, "no line before the reader went"
    os.close(fds.pop(0))
    return time.monotonic_ns()


def reader_pipe(daemon, fds):
    read_end, write_end = os.pipe()
    fds += [read_end, write_end]
    return {"stdout": write_end}


def pty(stopped):
    """A terminal nobody reads: its master is never read. stopped: output stopped too, as
    on a serial console after XOFF."""
    def setup(daemon, fds):
        master, slave = os.openpty()
        if stopped:
            termios.tcflow(slave, termios.TCOOFF)
        fds += [master, slave]
        return {"stdout": slave}
    return setup


def unread_socket(kind):
    """A socket nobody reads, with the smallest buffers, so it is full after a few lines:
    journald's stream socket, or a datagram log socket, when its reader stalls."""
    def setup(daemon, fds):
        ours, daemons = socket.socketpair(socket.AF_UNIX, kind)
        ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        daemons.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1)
        theirs = daemons.detach()
        fds += [ours.detach(), theirs]
        return {"stdout": theirs}
    return setup


def regular_file(daemon, fds):
    fd = os.open(daemon.dir / "console.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    fds.append(fd)
    return {"stdout": fd}


def dev_null(daemon, fds):
    fd = os.open(os.devnull, os.O_WRONLY)
    fds.append(fd)
    return {"stdout": fd}


# (console, what stalls it, seconds the keep-alives must go on after the stall)
CONSOLES = {
    "stdout-closed": (closed_streams("stdout"), stall_at_start, 2),
    "all-closed": (closed_streams("stdin", "stdout", "stderr"), stall_at_start, 2),
    "stdout-closed-no-dev-null": (closed_streams("stdout", empty_dev=True), stall_at_start, 2),
    "all-closed-no-dev-null": (closed_streams("stdin", "stdout", "stderr", empty_dev=True),
                               stall_at_start, 2),
    "unread-4k-pipe": (small_pipe, until_pipe_full, 20),
    "pipe-reader-gone": (reader_pipe, until_reader_gone, 2),
    "stopped-pty": (pty(stopped=True), stall_at_start, 2),
    # About 25 KB offered in 60 s: past the 19 KB or so that an unread pty takes in.
    "unread-pty": (pty(stopped=False), stall_at_start, 60),
    "unread-stream-socket": (unread_socket(socket.SOCK_STREAM), stall_at_start, 5),
    "unread-datagram-socket": (unread_socket(socket.SOCK_DGRAM), stall_at_start, 5),
    "regular-file": (regular_file, stall_at_start, 2),
    "dev-null": (dev_null, stall_at_start, 2),
}


SLOW = {"unread-pty"}  # left out of scripts/test --fast


@pytest.mark.parametrize("case", [pytest.param(c, marks=pytest.mark.slow) if c in SLOW else c
                                  for c in CONSOLES])
def test_console_never_touches_the_device_or_stops_the_keepalives(daemon, case):
    console, stall, hold = CONSOLES[case]
    fds = []
    try:
        daemon.set("ping-interval", "0")
        streams = console(daemon, fds)
        daemon.start(env={"DEBUG": "true"}, **streams)
        # The daemon has its own copies; the write ends here would hide a vanished reader.
        for fd in [fd for fd in fds if fd in streams.values()]:
            os.close(fd)
            fds.remove(fd)
        stalled = stall(daemon, fds)
        time.sleep(hold + 0.3)
        end = time.monotonic_ns()

        assert daemon.alive(), f"the daemon ended with status {daemon.wait(0)}"
        times = [stalled] + [e.ns for e in daemon.events("keepalive") if stalled < e.ns < end]
        largest = max(b - a for a, b in zip(times, times[1:] + [end]))
        assert largest < SECOND, f"no keep-alive for {largest / SECOND:.1f} s after the stall"

        daemon.set("disabled", "true")
        disabled = time.monotonic_ns()
        time.sleep(1.5)
        # At most the cycle under way when the setting changed still pings.
        late = [e for e in daemon.events("keepalive") if e.ns > disabled + SECOND // 2]
        assert late == [], "keep-alives went on while disabled"
        assert daemon.alive()
        assert daemon.device_contents() == b""
    finally:
        for fd in fds:
            os.close(fd)
