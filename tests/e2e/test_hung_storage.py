"""Setting files on storage that stops answering: a read that blocks, for good if need be,
never holds up a keep-alive that the last values read call for, and storage that stays hung
still ends the keep-alives after a bound. The files are served by harness/hung_storage.py, a
FUSE file system mounted as the daemon's settings folder."""

import time

import pytest

from harness import messages
from harness.messages import is_ping

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000
# A stalled cycle waits up to 0.1 s for its read before it goes on; the rest is the margin of
# a loaded machine (and of qemu-user).
MAX_GAP = 1.0 + 0.1 + 0.5
# max(3 timeouts, 30 s) with the fake's 2 s timeout.
BOUND = 30


def gaps(events):
    return [(b.ns - a.ns) / SECOND for a, b in zip(events, events[1:])]


def keepalives_between(daemon, start_ns, end_ns):
    return [e for e in daemon.events("keepalive") if start_ns <= e.ns <= end_ns]


@pytest.mark.parametrize("mode", ["lookup", "read"])
@pytest.mark.parametrize("disabled", [False, True], ids=["feeding", "disabled"])
def test_a_read_that_hangs_keeps_the_last_values(daemon, storage, mode, disabled):
    storage.set("ping-interval", "1")
    storage.set("disabled", "true" if disabled else "false")
    daemon.start(env={"VIGILOR_FAKE_TIMEOUT": "2"})
    assert daemon.startup_lines()[0] == messages.started(2, 1)
    daemon.lines_for(1.5)
    storage.hang(mode)
    hung = time.monotonic_ns()
    # A change made while the reads hang cannot be read, so the last values stay in force.
    storage.set("ping-interval", "0")
    storage.set("disabled", "false" if disabled else "true")
    during = daemon.lines_for(4.5)
    released = time.monotonic_ns()
    storage.release()
    pings = keepalives_between(daemon, hung, released)
    if disabled:
        assert pings == []
        assert len(during) >= 3 and all(line.text == messages.DISABLED for line in during), during
    else:
        assert len(pings) >= 3, pings
        gap_list = gaps([e for e in daemon.events("keepalive") if e.ns <= released])
        assert max(gap_list) <= MAX_GAP, gap_list
        assert during == [], during
    # Once the storage answers, the values changed meanwhile take effect.
    after = daemon.lines_for(2.5)
    if disabled:
        assert any(is_ping(line.text) for line in after), after
        later = daemon.events("keepalive")[-4:]
        assert len(later) == 4 and max(gaps(later)) < 0.5, later  # interval 0: the 100 ms floor
    else:
        assert after and all(line.text == messages.DISABLED for line in after), after
        assert len(keepalives_between(daemon, released + SECOND, time.monotonic_ns())) == 0
    assert daemon.drain("stderr") == []


def test_storage_that_stays_hung_stops_the_keepalives_until_it_answers(daemon, storage):
    storage.set("ping-interval", "1")
    daemon.start(env={"VIGILOR_FAKE_TIMEOUT": "2"})
    daemon.startup_lines()
    assert is_ping(daemon.read_line(seconds=10).text)
    storage.hang("read")
    hung = time.monotonic_ns()
    line = daemon.read_line("stderr", BOUND + 10)
    assert line is not None and line.text == messages.settings_unreadable(BOUND)
    # Fed on the last values up to the bound, counted from the read that stalled, then not.
    stalled = (line.ns - hung) / SECOND
    assert BOUND - 0.5 <= stalled <= BOUND + MAX_GAP + 1, stalled
    fed = keepalives_between(daemon, hung, line.ns)
    assert max(gaps(fed)) <= MAX_GAP and (line.ns - fed[-1].ns) / SECOND <= MAX_GAP + 0.5
    time.sleep(3)
    assert keepalives_between(daemon, line.ns + SECOND // 2, time.monotonic_ns()) == []
    assert daemon.lines_for(0.1, "stderr") == [], "the line is said once"
    # A read that finishes shows the storage alive again: keep-alives resume, the first one
    # logged.
    storage.release()
    resumed = daemon.read_line(seconds=5)
    assert resumed is not None and is_ping(resumed.text), resumed
    daemon.lines_for(2.5)
    assert len(keepalives_between(daemon, resumed.ns - SECOND, time.monotonic_ns())) >= 2


def sleep_until(ns):
    time.sleep(max(0.0, (ns - time.monotonic_ns()) / SECOND))


def test_a_change_right_after_a_slow_read_lands_in_the_next_cycle(daemon, storage):
    storage.set("ping-interval", "2")
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "10"})
    daemon.startup_lines()
    for _ in range(3):
        storage.set("disabled", "false")
        ping = daemon.read_line(seconds=6)
        while ping is not None and not is_ping(ping.text):
            ping = daemon.read_line(seconds=6)
        assert ping is not None
        last = daemon.events("keepalive")[-1].ns
        # The next cycle's read, asked for a lead before its keep-alive two seconds on, takes
        # about 0.5 s: that cycle feeds on the values in force, and the read's answer comes
        # while the next one pauses.
        sleep_until(last + 1.5 * SECOND)
        storage.hang("read")
        sleep_until(last + 2.4 * SECOND)
        storage.release()
        sleep_until(last + 2.7 * SECOND)
        storage.set("disabled", "true")  # after that read has finished
        written = time.monotonic_ns()
        after = daemon.lines_for(3)
        fed = [e.ns for e in daemon.events("keepalive") if e.ns > last]
        held = [r for r in storage.requests() if last + 1.5 * SECOND < r[0] < last + 2.4 * SECOND]
        assert held and max(r[1] for r in held) > last + 2.35 * SECOND, "the read was not slow"
        # The next cycle asks afresh and must not feed on that late answer. Storage that took
        # longer than the lead to answer the fresh read (a loaded machine) lets the late
        # answer stand, as it should: then this try proves nothing, and another is made.
        fresh = [r for r in storage.requests() if r[0] > written]
        asked = fresh[0][0]
        answered = max(r[1] for r in fresh if r[0] < asked + SECOND)
        if (answered - asked) / SECOND > 0.09:
            continue
        assert [ns for ns in fed if ns > written] == []
        assert after and after[-1].text == messages.DISABLED, after
        return
    pytest.skip("storage never answered a read within the lead")
