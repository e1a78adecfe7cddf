"""A setting read while the platform rewrites it in place, or by a reader that fails for a
reason of its own: such a read decides nothing. A rewrite in place (what `printf true > file`
does) empties the file with its open, then writes: a read in between sees an empty file, which
would mean "not disabled"."""

import os
import subprocess
import sys
import time

import pytest

from harness import messages
from harness.messages import is_ping

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000


# Rewrites argv[1] in place with "true" every millisecond for argv[2] seconds, then prints how
# many times it did, and the longest it left the file empty (seconds).
REWRITER = """
import os, sys, time
end = time.monotonic() + float(sys.argv[2])
n, longest = 0, 0
while time.monotonic() < end:
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC)
    emptied = time.monotonic()
    os.write(fd, b"true")
    longest = max(longest, time.monotonic() - emptied)
    os.close(fd)
    n += 1
    time.sleep(0.001)
print(n, longest)
"""
# How long after its last change an unusable value is taken for a rewrite under way.
REWRITE_WINDOW = 1.0


@pytest.fixture
def meta_in_ram(daemon):
    """The settings folder on a tmpfs, as the platform's would be: a rewrite on a journalled
    disk that other work keeps busy can wait a second for the journal between its open and
    its write."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(daemon.meta)], check=True)
    yield
    daemon.close()
    subprocess.run(["umount", "-l", str(daemon.meta)], check=True)


def rewrite_in_place(path, content):
    """The shell's `printf CONTENT > path`: truncated by the open, then written."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        if content:
            os.write(fd, content.encode())
    finally:
        os.close(fd)


def test_a_setting_rewritten_in_place_is_never_read_half_written(daemon, meta_in_ram):
    daemon.set("ping-interval", "0")  # the 100 ms floor: ten reads a second
    daemon.set("disabled", "true")
    daemon.start()
    assert daemon.startup_lines()[1] == messages.debug_mode(False)
    assert daemon.read_line().text == messages.DISABLED
    # In a process of its own, as the platform's writer would be: a thread here would wait
    # for the interpreter's lock between the open and the write, for milliseconds at a time.
    began = time.monotonic_ns()
    rewriter = subprocess.Popen(
        [sys.executable, "-c", REWRITER, str(daemon.setting_path("disabled")), "20"],
        stdout=subprocess.PIPE, text=True)
    try:
        lines = daemon.lines_for(20)
        rewrites, longest = rewriter.communicate(timeout=30)[0].split()
    finally:
        rewriter.kill()
    assert int(rewrites) > 2000, rewrites
    if float(longest) >= REWRITE_WINDOW:
        pytest.skip(f"the rewriter was held up for {float(longest):.2f} s between its open and "
                    "its write: longer than the window, so its empty file counted")
    assert [e for e in daemon.events("keepalive") if e.ns >= began] == []
    assert len(lines) > 50 and all(line.text == messages.DISABLED for line in lines), lines[-3:]
    assert daemon.drain("stderr") == []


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
    # Once the file has not changed for a second, at the next cycle: within the second, one
    # interval and a grace, with a margin for a loaded machine.
    resumed = (daemon.events("keepalive")[0].ns - left_at) / SECOND
    assert 0.9 <= resumed <= 1 + 1 + 0.1 + 0.5, resumed
    assert daemon.drain("stderr") == []


def reader_of(daemon):
    [pid] = daemon.helpers()["reader"]
    return pid


def test_a_reader_out_of_descriptors_decides_nothing(daemon):
    daemon.set("ping-interval", "1")
    daemon.set("disabled", "true")
    daemon.start()
    daemon.startup_lines()
    assert daemon.read_line().text == messages.DISABLED
    # Every open of the reader's fails with EMFILE from now on: a status query still answers,
    # the read does not.
    reader = reader_of(daemon)
    subprocess.run(["prlimit", f"--pid={reader}", "--nofile=3:"], check=True)
    cut = time.monotonic_ns()
    lines = daemon.lines_for(4)
    assert [e for e in daemon.events("keepalive") if e.ns >= cut] == []
    assert len(lines) >= 3 and all(line.text == messages.DISABLED for line in lines), lines
    # Given its descriptors back, it reads again, and a change lands.
    subprocess.run(["prlimit", f"--pid={reader}", "--nofile=1024:"], check=True)
    daemon.set("disabled", "false")
    after = daemon.lines_for(3)
    assert any(is_ping(line.text) for line in after), after
    assert daemon.drain("stderr") == []
