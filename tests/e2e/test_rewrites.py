"""What a read of a setting decides. A value decides at once, and so does a missing file; anything
else (a value that does not parse, a call that fails) only once the reader has seen no usable
value for a second, on its own clock: never by a file's timestamps, never by a list of errors. A
rewrite in place (what `printf true > file` does) empties the file with its open, then writes: a
read in between sees an empty file, which would mean "not disabled"."""

import contextlib
import fcntl
import os
import signal
import subprocess
import sys
import time

import pytest

from harness import messages
from harness.messages import READER, is_ping

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000
# How long a setting must show no usable value before it takes its usual meaning.
LASTING = 1.0


# Rewrites argv[1] in place with "true" for argv[2] seconds: truncated by its open, written
# argv[3] seconds later, then left alone for a pause drawn from argv[4] to argv[5] seconds.
# Prints how many times it did, and the longest it left the file empty (seconds).
REWRITER = """
import os, random, sys, time
path, seconds, hold, low, high = sys.argv[1], *map(float, sys.argv[2:6])
end = time.monotonic() + seconds
n, longest = 0, 0
while time.monotonic() < end:
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    emptied = time.monotonic()
    if hold:
        time.sleep(hold)
    os.write(fd, b"true")
    longest = max(longest, time.monotonic() - emptied)
    os.close(fd)
    n += 1
    time.sleep(random.uniform(low, high))
print(n, longest)
"""


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


@contextlib.contextmanager
def settings_on(daemon, fs):
    """The settings folder on `fs`: a tmpfs, as the platform's would be, or an ext2 with 128-byte
    inodes on a loop device, which keeps whole-second timestamps (as vfat keeps two seconds,
    and some FUSE and network file systems cache or skew them)."""
    if fs == "tmpfs":
        mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", str(daemon.meta))
    else:
        image = daemon.dir / "ext2.img"
        subprocess.run(["mkfs.ext2", "-q", "-F", "-I", "128", str(image), "4M"], check=True)
        try:
            mount("-o", "loop", str(image), str(daemon.meta))
        except subprocess.CalledProcessError as e:
            pytest.skip(f"no loop-mounted ext2 here: {e.stderr.decode().strip()}")
    try:
        yield
    finally:
        daemon.close()
        subprocess.run(["umount", "-l", str(daemon.meta)], check=True)


WRITERS = {
    # A writer as fast as it goes: the file is empty for microseconds at a time.
    "every-ms": (0, 0.001, 0.001),
    # A writer held up between its open and its write (a busy machine, a journal commit):
    # empty for 150 ms out of every 250 to 420.
    "held-150ms": (0.15, 0.1, 0.27),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("fs", ["tmpfs", "ext2-128"])
def test_a_setting_rewritten_in_place_is_never_read_half_written(daemon, fs, writer):
    with settings_on(daemon, fs):
        daemon.set("ping-interval", "0")  # the 100 ms floor: ten reads a second
        daemon.set("disabled", "true")
        if fs != "tmpfs":
            changed = os.stat(daemon.setting_path("disabled")).st_ctime_ns
            assert changed % SECOND == 0, "this ext2 keeps finer timestamps than whole seconds"
        daemon.start()
        assert daemon.startup_lines()[1] == messages.debug_mode(False)
        assert daemon.read_line().text == messages.DISABLED
        # In a process of its own, as the platform's writer would be: a thread here would wait
        # for the interpreter's lock between the open and the write, for milliseconds at a time.
        began = time.monotonic_ns()
        hold, low, high = WRITERS[writer]
        rewriter = subprocess.Popen(
            [sys.executable, "-c", REWRITER, str(daemon.setting_path("disabled")), "20",
             str(hold), str(low), str(high)], stdout=subprocess.PIPE, text=True)
        try:
            lines = daemon.lines_for(20)
            rewrites, longest = rewriter.communicate(timeout=30)[0].split()
        finally:
            rewriter.kill()
        assert int(rewrites) > (2000 if hold == 0 else 20 / (hold + high) / 2), rewrites
        if float(longest) >= LASTING:
            pytest.skip(f"the rewriter was held up for {float(longest):.2f} s between its open "
                        "and its write: the file was left empty for a second, which counts")
        assert [e for e in daemon.events("keepalive") if e.ns >= began] == []
        assert len(lines) > 50 and all(line.text == messages.DISABLED for line in lines), lines[-3:]
        assert daemon.drain("stderr") == []


def rewrite_in_place(path, content):
    """The shell's `printf CONTENT > path`: truncated by the open, then written."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        if content:
            os.write(fd, content.encode())
    finally:
        os.close(fd)


@pytest.mark.parametrize("left", ["", "maybe"], ids=["empty", "garbage"])
def test_a_value_left_unusable_for_good_takes_its_meaning_soon(daemon, left):
    daemon.set("ping-interval", "1")
    daemon.set("disabled", "true")
    daemon.start(env={"DEBUG": "true"})
    daemon.startup_lines()
    assert daemon.read_line().text == messages.DISABLED
    rewrite_in_place(daemon.setting_path("disabled"), left)
    left_at = time.monotonic_ns()
    line = daemon.read_line(seconds=5)
    while line is not None and line.text == messages.DISABLED:
        line = daemon.read_line(seconds=5)
    assert line is not None and is_ping(line.text), line
    # Seen at the next cycle at the latest, then a second of it, then the next cycle: within
    # the second and one interval, the lead and a margin for a loaded machine.
    resumed = (daemon.events("keepalive")[0].ns - left_at) / SECOND
    assert 0.9 <= resumed <= 1 + 1 + 0.1 + 0.5, resumed
    assert daemon.drain("stderr") == []


def test_readers_out_of_descriptors_decide_nothing_and_are_replaced(daemon):
    daemon.set("ping-interval", "1")
    daemon.set("disabled", "true")
    daemon.start()
    daemon.startup_lines()
    assert daemon.read_line().text == messages.DISABLED
    # Every open of the readers' fails with EMFILE from now on: a status query still answers,
    # the read does not. After a second of it, each is replaced, since a new process starts
    # with descriptors of its own; the new ones read "true" again.
    readers = daemon.helpers()["reader"]
    for reader in readers:
        subprocess.run(["prlimit", f"--pid={reader}", "--nofile=3:"], check=True)
    cut = time.monotonic_ns()
    lines = daemon.lines_for(4)
    assert [e for e in daemon.events("keepalive") if e.ns >= cut] == []
    assert len(lines) >= 3 and all(line.text == messages.DISABLED for line in lines), lines
    assert [line.text for line in daemon.drain("stderr")] == [messages.helper_gone(READER, "ended")] * 2
    assert not set(daemon.helpers()["reader"]) & set(readers)
    daemon.set("disabled", "false")
    after = daemon.lines_for(3)
    assert any(is_ping(line.text) for line in after), after
    assert daemon.drain("stderr") == []


# Holds a write lease on argv[1], as an NFS write delegation or an SMB oplock does, for argv[2]
# seconds without giving it up when the daemon's open breaks it (a server that is slow to flush);
# then writes argv[3] into the file and lets go.
LEASE_HOLDER = """
import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)  # the break: noted, not acted on
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("leased", flush=True)
time.sleep(float(sys.argv[2]))
os.ftruncate(fd, 0)
os.pwrite(fd, sys.argv[3].encode(), 0)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
print("released", time.monotonic_ns(), flush=True)
"""


def test_a_setting_under_a_write_lease_is_waited_for(daemon):
    daemon.set("ping-interval", "0")
    daemon.set("disabled", "true")
    daemon.start(env={"DEBUG": "true"})
    daemon.startup_lines()
    assert daemon.read_line().text == messages.DISABLED
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER,
                               str(daemon.setting_path("disabled")), "6", "false"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "leased"
        leased = time.monotonic_ns()
        during = daemon.lines_for(5)
        released = int(holder.stdout.readline().split()[1])
    finally:
        holder.kill()
    # The reads wait for the holder: the value in force stays, and the cycles go on with it.
    assert [e for e in daemon.events("keepalive") if leased <= e.ns <= released] == []
    assert len(during) > 20 and all(line.text == messages.DISABLED for line in during), during[-3:]
    # What the holder wrote lands as soon as it lets go.
    after = daemon.lines_for(1.5)
    assert any(is_ping(line.text) for line in after), after
    resumed = (daemon.events("keepalive")[0].ns - released) / SECOND
    assert resumed <= 0.1 + 0.2 + 0.5, resumed
    assert daemon.drain("stderr") == []


# Rewrites argv[1] with argv[2] for argv[3] seconds, argv[4] times a second: in place, or by
# renaming a new file over it.
BUSY_WRITER = """
import os, sys, time
path, value, seconds, rate, how = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
end = time.monotonic() + seconds
while time.monotonic() < end:
    if how == "in-place":
        with open(path, "w") as f:
            f.write(value)
    else:
        with open(path + ".new", "w") as f:
            f.write(value)
        os.replace(path + ".new", path)
    time.sleep(1 / rate)
"""


@pytest.mark.slow
@pytest.mark.parametrize("setting, value, how", [
    ("ping-interval", "5\n", "in-place"),  # `echo 5 > tazu.ping-interval`: the line feed
    ("disabled", "", "rename"),
], ids=["echo-in-place", "empty-by-rename"])
def test_a_busy_writer_of_unusable_values_is_not_hung_storage(daemon, setting, value, how):
    # max(3 timeouts, 30 s) with the fake's 2 s timeout; the default interval is 1 s.
    bound = 30
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "2"})
    daemon.startup_lines()
    began = time.monotonic_ns()
    writer = subprocess.Popen([sys.executable, "-c", BUSY_WRITER,
                               str(daemon.setting_path(setting)), value, str(bound + 10), "2",
                               how])
    try:
        daemon.lines_for(bound + 8)
        assert writer.poll() is None, "the writer stopped early"
    finally:
        writer.kill()
    # Every read came back, so storage answered: the values took their usual meaning, and
    # the keep-alives went on at the default interval, for longer than the bound.
    fed = [e.ns for e in daemon.events("keepalive") if e.ns >= began]
    gaps = [(b - a) / SECOND for a, b in zip(fed, fed[1:])]
    assert len(fed) >= bound and max(gaps) <= 1 + 1.5, (len(fed), max(gaps))
    assert daemon.drain("stderr") == []
