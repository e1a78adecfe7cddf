"""The daemon's own machinery (its helpers, their spawners, the reads it asks for) never decides
whether the device is fed: only the settings' values and storage that stops answering do.
Helpers that are all killed (as sysvinit's sendsigs does at every shutdown), spawners stopped,
frozen or refused a fork, storage that answers slowly, a lease on one setting, special files
swapped in under a setting's name, helpers that fail their first call: the keep-alives go on
as the settings say, with a line that tells what happens instead."""

import contextlib
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness import messages
from harness.daemon import pids_cgroup
from harness.messages import CONSOLE, READER, SPAWNER, is_ping
from test_rewrites import LEASE_HOLDER

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000
INTERVAL = 1
# A cycle asks for its settings a lead of 0.1 s before its keep-alive; the rest is the margin of a
# loaded machine (and of qemu-user).
MAX_GAP = INTERVAL + 1.5
# With no spawner left, the daemon forks one itself after this long.
SELF_FORK = 15


def gaps(ns):
    return [(b - a) / SECOND for a, b in zip(ns, ns[1:])]


def fed_between(daemon, start, end):
    return [e.ns for e in daemon.events("keepalive") if start <= e.ns <= end]


def start(daemon, **options):
    daemon.set("ping-interval", str(INTERVAL))
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6"}, **options)
    assert daemon.startup_lines() == [messages.started(6, INTERVAL), messages.debug_mode(True)]
    assert is_ping(daemon.read_line().text)


def every_helper(daemon):
    return [pid for kind in daemon.helpers().values() for pid in kind]


def wait_for_helpers(daemon, seconds):
    """Waits until a spawner and both readers run again; the helpers' pids. (A console process
    comes back with the next line for its stream.)"""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        helpers = daemon.helpers()
        if helpers["spawner"] and len(helpers["reader"]) == 2:
            return helpers
        time.sleep(0.2)
    return daemon.helpers()


@pytest.mark.slow
def test_every_helper_ended_as_at_a_shutdown_the_daemon_feeds_and_reads_on(daemon):
    start(daemon)
    helpers = every_helper(daemon)
    assert len(helpers) == 6, daemon.helpers()
    killed = time.monotonic_ns()
    # What sendsigs does: SIGTERM to every process that is not spared, the daemon alone spared.
    for pid in helpers:
        os.kill(pid, signal.SIGTERM)
    # Nothing is left to start a helper: the settings are read in the daemon, and its lines
    # written there, into a stream that has room for them. Said once for each.
    said = sorted(line.text for line in daemon.lines_for(2 * INTERVAL + 1, "stderr"))
    assert said == sorted([messages.helper_gone(SPAWNER, "ended", False)] * 2
                          + [messages.helper_gone(CONSOLE, "ended", False)] * 2
                          + [messages.helper_gone(READER, "ended", False)] * 2), said
    assert any(is_ping(line.text) for line in daemon.lines_for(1.5))
    # Longer than the storage bound (30 s): every cycle reads, so it never trips.
    time.sleep(SELF_FORK - 5)
    daemon.set("disabled", "true")
    changed = time.monotonic_ns()
    time.sleep(2 * INTERVAL + 1)
    assert daemon.drain()[-1].text == messages.DISABLED
    assert fed_between(daemon, changed + (INTERVAL + 0.5) * SECOND, time.monotonic_ns()) == []
    fed = fed_between(daemon, killed, changed)
    assert max(gaps(fed)) < MAX_GAP, gaps(fed)
    # Once none has been left for a while, the daemon forks a spawner itself, and every helper
    # comes back: a storage hang no longer holds up a keep-alive.
    daemon.set("disabled", "false")
    enabled = time.monotonic_ns()
    back = wait_for_helpers(daemon, SELF_FORK + 5)
    assert back["spawner"] and len(back["reader"]) == 2 and back["console"], back  # stdout's, at least
    assert daemon.drain("stderr") == []
    time.sleep(max(0, 35 - (time.monotonic_ns() - killed) / SECOND))
    fed = fed_between(daemon, enabled, time.monotonic_ns())
    assert (time.monotonic_ns() - fed[-1]) / SECOND < MAX_GAP
    assert (fed[0] - enabled) / SECOND < MAX_GAP and max(gaps(fed)) < MAX_GAP, gaps(fed)


def stop_spawners_while_a_reader_is_replaced(daemon):
    spawners = daemon.helpers()["spawner"]
    reader = daemon.helpers()["reader"][0]
    for pid in spawners:
        os.kill(pid, signal.SIGSTOP)
    os.kill(reader, signal.SIGKILL)
    time.sleep(1.5)
    for pid in spawners:
        os.kill(pid, signal.SIGCONT)


@pytest.mark.slow
@pytest.mark.parametrize("fault", ["spawners-stopped", "forks-refused-at-start"])
def test_no_spawner_left_for_a_while_the_daemon_forks_one(daemon, storage, build, fault):
    storage.set("ping-interval", str(INTERVAL))
    env = {"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6"}
    # A control group that refuses every fork (qemu-user has a thread of its own), or none.
    with pids_cgroup((2 if build.emulator else 1) if fault == "forks-refused-at-start" else "max") as group:
        if build.preload_first:  # a sanitizer's leak check at exit needs a thread of its own
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        daemon.start(env=env, cgroup=group)
        if fault == "forks-refused-at-start":
            time.sleep(1.5)
            (group / "pids.max").write_text("max")
        else:
            daemon.lines_for(1.5)
            stop_spawners_while_a_reader_is_replaced(daemon)
            said = [line.text for line in daemon.lines_for(1, "stderr")]
            assert said.count(messages.helper_gone(SPAWNER, "stopped", False)) == 2, said
            assert messages.helper_gone(READER, "ended", False) in said, said
        check_the_daemon_forks_a_spawner(daemon, storage)
        daemon.close()


def check_the_daemon_forks_a_spawner(daemon, storage):
    back = wait_for_helpers(daemon, SELF_FORK + 5)
    assert back["spawner"] and len(back["reader"]) == 2, back
    # The readers wait for storage that hangs, not the daemon.
    storage.hang("read")
    hung = time.monotonic_ns()
    time.sleep(8)
    storage.release()
    fed = fed_between(daemon, hung, time.monotonic_ns())
    assert len(fed) >= 6 and max(gaps(fed)) < MAX_GAP, gaps(fed)


@contextlib.contextmanager
def frozen(pid):
    """`pid` frozen by the cgroup freezer (v1's leaves it in D state: neither gone nor
    stopped) until the block ends."""
    v1 = Path("/sys/fs/cgroup/freezer")
    base = v1 if v1.is_dir() else Path("/sys/fs/cgroup")
    group = base / f"vigilor-freeze-{os.getpid()}-{pid}"
    group.mkdir()
    (group / "cgroup.procs").write_text(str(pid))
    state, on, off = (("freezer.state", "FROZEN", "THAWED") if base == v1
                      else ("cgroup.freeze", "1", "0"))
    (group / state).write_text(on)
    try:
        yield
    finally:
        (group / state).write_text(off)
        for _ in range(100):
            try:
                group.rmdir()
                break
            except OSError:  # busy until its member has gone
                time.sleep(0.1)


def test_a_frozen_spawner_gives_way_to_the_other(daemon):
    start(daemon)
    first, _ = daemon.helpers()["spawner"]
    reader = daemon.helpers()["reader"][0]
    with frozen(first):
        os.kill(reader, signal.SIGKILL)
        killed = time.monotonic_ns()
        said = sorted(line.text for line in daemon.lines_for(INTERVAL + 1.5, "stderr"))
        assert said == sorted([messages.helper_gone(READER, "ended"),
                               messages.helper_gone(SPAWNER, "not answering")]), said
        helpers = wait_for_helpers(daemon, 2)
        assert len(helpers["reader"]) == 2, helpers
        daemon.set("disabled", "true")
        changed = time.monotonic_ns()
        time.sleep(INTERVAL + 1)
        assert fed_between(daemon, changed + (INTERVAL + 0.5) * SECOND, time.monotonic_ns()) == []
        fed = fed_between(daemon, killed, changed)
        assert max(gaps(fed)) < MAX_GAP, gaps(fed)


@pytest.mark.slow
def test_slow_storage_and_an_unusable_value_never_trip_the_bound(daemon, storage):
    # `echo 5 > tazu.ping-interval`: the line feed makes it unusable, so the reader watches it,
    # and every request on a setting file is answered a second late.
    storage.set("ping-interval", "5\n")
    storage.set("disabled", "false")
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6"})
    assert daemon.startup_lines()[0] == messages.started(6, 3)
    storage.slow(1)
    began = time.monotonic_ns()
    daemon.lines_for(40)
    # Storage answers all along: the keep-alives go on at the default interval, past the bound.
    fed = fed_between(daemon, began, time.monotonic_ns())
    assert len(fed) >= 12 and max(gaps(fed)) <= 3 + 1.5, gaps(fed)
    assert daemon.drain("stderr") == []


def test_a_lease_on_one_setting_never_holds_back_the_other(daemon):
    start(daemon)
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER,
                               str(daemon.setting_path("ping-interval")), "20", str(INTERVAL)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "leased"
        time.sleep(1)
        daemon.set("disabled", "true")
        changed = time.monotonic_ns()
        lines = daemon.lines_for(4)
        assert holder.poll() is None, "the holder let go early"
    finally:
        holder.kill()
    assert fed_between(daemon, changed + (INTERVAL + 0.5) * SECOND, time.monotonic_ns()) == []
    assert lines and lines[-1].text == messages.DISABLED, lines[-3:]
    assert daemon.drain("stderr") == []


@pytest.mark.parametrize("key, mode", [("ping-interval", "lookup"), ("ping-interval", "read"),
                                       ("disabled", "read")])
def test_a_hang_in_one_file_never_delays_the_other(daemon, storage, key, mode):
    # Storage that stops answering for one file alone: the other's changes still land at the
    # next cycle, both ways. (The interval held keeps its value: the pace stays.)
    other = "disabled" if key == "ping-interval" else "ping-interval"
    storage.set("ping-interval", str(INTERVAL))
    storage.set("disabled", "false")
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6"})
    daemon.startup_lines()
    storage.hang(mode, key)
    try:
        time.sleep(2)
        if other == "disabled":
            storage.set("disabled", "true")
            changed = time.monotonic_ns()
            lines = daemon.lines_for(2 * INTERVAL + 1)
            assert fed_between(daemon, changed + (INTERVAL + 0.5) * SECOND, time.monotonic_ns()) == []
            assert lines and lines[-1].text == messages.DISABLED, lines[-3:]
            storage.set("disabled", "false")
            changed = time.monotonic_ns()
            time.sleep(INTERVAL + 1)
            assert fed_between(daemon, changed, time.monotonic_ns()), "not fed again"
        else:
            storage.set("ping-interval", "3")
            changed = time.monotonic_ns()
            time.sleep(8)
            fed = fed_between(daemon, changed + (INTERVAL + 0.5) * SECOND, time.monotonic_ns())
            assert len(fed) >= 2 and min(gaps(fed)) > 2.5, gaps(fed)
    finally:
        storage.release()
    assert daemon.drain("stderr") == []


# Swaps argv[1] between a regular file holding "true" and a symbolic link to /dev/zero, by
# rename, for argv[2] seconds.
SWAPPER = """
import itertools, os, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + seconds
for n in itertools.count():
    if time.monotonic() >= end:
        break
    new = path + ".new"
    if n % 2:
        os.symlink("/dev/zero", new)
    else:
        with open(new, "w") as f:
            f.write("true")
    os.replace(new, path)
    time.sleep(0.0005)
"""

# An open for reading in strace's -y output: not O_PATH, and what it opened, or its error.
OPENED = re.compile(r'openat\([^,]+, "[^"]*", (?P<flags>[A-Z_|]+)[^)]*\) = (?P<result>.*)$')


def test_only_a_regular_file_is_ever_opened_for_reading(daemon, build):
    daemon.set("disabled", "true")
    daemon.set("ping-interval", "0")  # the 100 ms floor: a read every cycle
    daemon.start()
    daemon.startup_lines()
    assert daemon.read_line().text == messages.DISABLED
    trace = daemon.dir / "opens.trace"
    # Every helper and the daemon itself, each open with the file it opened (-y).
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-o", str(trace), "-e", "trace=openat",
                               *(f"-p{pid}" for pid in [daemon.pid, *every_helper(daemon)])])
    try:
        time.sleep(1)  # attached
        subprocess.run([sys.executable, "-c", SWAPPER, str(daemon.setting_path("disabled")), "8"],
                       check=True)
    finally:
        tracer.terminate()
        tracer.wait()
    opens = [m for line in trace.read_text().splitlines() if (m := OPENED.search(line))]
    reads = [m for m in opens if "O_PATH" not in m["flags"]]
    assert len(opens) > 20 and reads, opens[:3]  # the swaps were read, and files opened
    assert [m[0] for m in reads if "/dev/zero" in m["result"]] == []
    assert daemon.events("keepalive") == []  # "true" all along, whatever was swapped in
    assert daemon.drain("stderr") == []


def test_helpers_that_fail_their_first_read_leave_the_settings_to_the_daemon(daemon):
    start(daemon)
    # From now on every process a spawner starts fails its first read (of its request pipe or
    # of its queue) with EIO, and ends at once.
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=read",
                               "-e", "inject=read:error=EIO:when=1",
                               *(f"-p{pid}" for pid in daemon.helpers()["spawner"])])
    try:
        time.sleep(1)  # attached
        for pid in daemon.helpers()["reader"] + daemon.helpers()["console"]:
            os.kill(pid, signal.SIGKILL)
        time.sleep(2 * INTERVAL)
        daemon.set("disabled", "true")
        changed = time.monotonic_ns()
        time.sleep(3 * INTERVAL)
        assert fed_between(daemon, changed + (INTERVAL + 0.5) * SECOND, time.monotonic_ns()) == []
        daemon.set("disabled", "false")
        changed = time.monotonic_ns()
        time.sleep(2 * INTERVAL + 1)
        fed = fed_between(daemon, changed, time.monotonic_ns())
        assert fed and (fed[0] - changed) / SECOND < INTERVAL + 0.5, fed
    finally:
        tracer.kill()
        tracer.wait()
