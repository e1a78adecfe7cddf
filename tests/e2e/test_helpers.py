"""The daemon's helper processes (a console process per stream, the settings reader) that
end, are stopped or cannot be started: each is replaced, never dropped, and none of it
decides whether the device is fed."""

import os
import signal
import time

import pytest

from harness import messages
from harness.daemon import pids_cgroup
from harness.messages import CONSOLE, READER, is_ping

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000
INTERVAL = 1
# The longest a cycle may wait for its settings is two graces of 0.1 s; the rest is the margin
# of a loaded machine (and of qemu-user).
MAX_GAP = INTERVAL + 1.5


def gaps(events):
    return [(b.ns - a.ns) / SECOND for a, b in zip(events, events[1:])]


def gone(pid):
    """True when no process `pid` is left, not even a zombie to reap."""
    return not os.path.exists(f"/proc/{pid}")


def start(daemon):
    daemon.set("ping-interval", str(INTERVAL))
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6"})
    assert daemon.startup_lines() == [messages.started(6, INTERVAL), messages.debug_mode(True)]
    assert is_ping(daemon.read_line().text)


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_helpers_that_end_are_replaced_and_storage_that_hangs_still_feeds(daemon, storage, sig):
    storage.set("ping-interval", str(INTERVAL))
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6"})
    daemon.startup_lines()
    daemon.lines_for(1.5)
    helpers = daemon.helpers()
    assert len(helpers["console"]) == 2 and len(helpers["reader"]) == 1, helpers
    before = daemon.descriptors()
    killed = time.monotonic_ns()
    for pid in helpers["console"] + helpers["reader"]:
        os.kill(pid, sig)
    # Each is found gone in the next cycle, said once, and replaced; DEBUG lines come again.
    said = sorted(line.text for line in daemon.lines_for(2.5, "stderr"))
    assert said == sorted([messages.helper_gone(CONSOLE, "ended")] * 2
                          + [messages.helper_gone(READER, "ended")]), said
    assert any(is_ping(line.text) for line in daemon.lines_for(1.5)), "no DEBUG line came back"
    assert all(gone(pid) for pid in helpers["console"] + helpers["reader"])
    # The new reader is the one that waits for storage that hangs: no setting is ever read in
    # the ping loop, so the keep-alives go on at their pace.
    storage.hang("read")
    daemon.lines_for(8)
    storage.release()
    assert any(is_ping(line.text) for line in daemon.lines_for(1.5))
    fed = [e for e in daemon.events("keepalive") if e.ns >= killed]
    assert max(gaps(fed)) < MAX_GAP, gaps(fed)
    now = daemon.helpers()
    assert len(now["console"]) == 2 and len(now["reader"]) == 1, now
    assert daemon.descriptors() == before
    assert daemon.drain("stderr") == []


def test_a_stopped_reader_is_replaced_and_a_change_still_lands(daemon):
    start(daemon)
    [reader] = daemon.helpers()["reader"]
    os.kill(reader, signal.SIGSTOP)
    try:
        daemon.set("disabled", "true")
        changed = time.monotonic_ns()
        line = daemon.read_line("stderr", 5)
        assert line is not None and line.text == messages.helper_gone(READER, "stopped"), line
        after = daemon.lines_for(2)
        assert after and after[-1].text == messages.DISABLED, after
        # The cycle after the change may have fed before the stop was noticed; none after it.
        late = [e for e in daemon.events("keepalive") if e.ns > changed + (INTERVAL + 0.5) * SECOND]
        assert late == [], late
    finally:
        os.kill(reader, signal.SIGCONT)


# A daemon that cannot fork: alone in a control group of one task (two under qemu-user, whose
# daemon has a thread of its own).
def fork_refused(build):
    return pids_cgroup(2 if build.emulator else 1)


def without_leak_check(build):
    """A sanitized daemon's environment without the leak check at exit, which needs a thread
    of its own, and so a task that the control group refuses."""
    if not build.preload_first:
        return {}
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


def test_without_a_fork_the_open_failure_is_still_said(daemon, build):
    with fork_refused(build) as group:
        daemon.start(fake=False, cgroup=group, env=without_leak_check(build))
        assert daemon.wait(30) == 1
        assert [line.text for line in daemon.lines_for(1, "stderr")] == [messages.open_failed("ENOENT")]
        daemon.close()


def test_without_a_fork_the_settings_are_read_in_line(daemon, build):
    with fork_refused(build) as group:
        daemon.set("ping-interval", str(INTERVAL))
        daemon.start(env={"DEBUG": "true", **without_leak_check(build)}, cgroup=group)
        time.sleep(3.5)
        assert len(daemon.events("keepalive")) >= 3
        daemon.set("disabled", "true")
        changed = time.monotonic_ns()
        time.sleep(3)
        late = [e for e in daemon.events("keepalive") if e.ns > changed + (INTERVAL + 0.5) * SECOND]
        assert late == [], late
        # No console process, and none can be started: once the device is open, no line may
        # wait for a stream, so none is written.
        assert daemon.drain() == [] and daemon.drain("stderr") == []
        assert daemon.helpers() == {"console": [], "reader": [], "spawner": []}
        daemon.close()


def test_a_reader_refused_at_start_takes_over_once_forks_are_allowed(daemon, storage, build):
    # Room for the daemon and its two spawners, which it starts before the device is opened,
    # and for nothing else: every helper they start is refused.
    with pids_cgroup(3 * (2 if build.emulator else 1)) as group:
        storage.set("ping-interval", str(INTERVAL))
        daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6", **without_leak_check(build)},
                     cgroup=group)
        time.sleep(2.5)
        helpers = daemon.helpers()
        assert not helpers["console"] and not helpers["reader"], helpers
        assert len(helpers["spawner"]) == 2, helpers
        assert len(daemon.events("keepalive")) >= 2
        (group / "pids.max").write_text("max")
        # A reader is tried again at most once a second, so it starts within about a second;
        # from then on no setting is read in the ping loop.
        deadline = time.monotonic() + 1 + INTERVAL + 1
        while not daemon.helpers()["reader"] and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(daemon.helpers()["reader"]) == 1, daemon.helpers()
        storage.hang("read")
        hung = time.monotonic_ns()
        time.sleep(8)
        storage.release()
        fed = [e for e in daemon.events("keepalive") if e.ns >= hung]
        assert len(fed) >= 6 and max(gaps(fed)) < MAX_GAP, gaps(fed)
        daemon.close()
