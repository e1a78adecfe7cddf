"""The built daemon against the fake watchdog, in the sandbox: start-up, settings, signals."""

import signal
import time

import pytest

from harness import messages
from harness.messages import SETTINGS, is_ping, started

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000


def gaps(events):
    """Seconds between consecutive events."""
    return [(b.ns - a.ns) / SECOND for a, b in zip(events, events[1:])]


@pytest.mark.parametrize("errno_name", ["ENOENT", "EACCES", "EBUSY", None],
                         ids=["ENOENT", "EACCES", "EBUSY", "no-device-at-all"])
def test_open_failure_is_reported_on_stderr_with_status_1(daemon, errno_name):
    # None: no fake at all, so the sandbox's fresh /dev has no watchdog and the real open fails.
    if errno_name:
        daemon.start(env={"VIGILOR_FAKE_OPEN_ERRNO": errno_name})
    else:
        daemon.start(fake=False)
    assert daemon.wait(20) == 1
    err = daemon.read_line("stderr", 1)
    assert err is not None
    assert err.text == messages.open_failed(errno_name or "ENOENT")
    assert daemon.read_line("stderr", 0.1) is None, "more than one line"
    assert daemon.read_line("stdout", 0.1) is None, "stdout not empty"


@pytest.mark.parametrize("env, args, timeout, interval, debug", [
    ({"VIGILOR_FAKE_TIMEOUT": "30"}, [], 30, 15, False),
    ({"VIGILOR_FAKE_TIMEOUT": "60"}, [], 60, 30, False),
    ({"VIGILOR_FAKE_TIMEOUT": "15"}, [], 15, 7, False),
    ({"VIGILOR_FAKE_TIMEOUT": "ENOTTY"}, [], 10, 5, False),
    ({"VIGILOR_FAKE_TIMEOUT": "1"}, [], 1, 0, False),
    ({"VIGILOR_FAKE_TIMEOUT": "-5"}, [], -5, -2, False),
    ({"VIGILOR_FAKE_TIMEOUT": "30", "DEBUG": "true"}, [], 30, 15, True),
    ({"VIGILOR_FAKE_TIMEOUT": "30", "DEBUG": "TRUE"}, [], 30, 15, False),
    ({"VIGILOR_FAKE_TIMEOUT": "30", "DEBUG": "1"}, [], 30, 15, False),
    ({"VIGILOR_FAKE_TIMEOUT": "30", "DEBUG": "true "}, [], 30, 15, False),
    ({"VIGILOR_FAKE_TIMEOUT": "30", "DEBUG": ""}, [], 30, 15, False),
    # Arguments are ignored.
    ({"VIGILOR_FAKE_TIMEOUT": "30"}, ["--help", "-v"], 30, 15, False),
], ids=["timeout-30", "timeout-60", "timeout-15-odd", "timeout-refused", "timeout-1",
        "timeout-negative", "debug-true", "debug-TRUE", "debug-1", "debug-true-blank",
        "debug-empty", "arguments-ignored"])
def test_startup_lines_follow_the_timeout_and_debug(daemon, env, args, timeout, interval, debug):
    daemon.start(env=env, args=args)
    assert daemon.startup_lines() == [started(timeout, interval), messages.debug_mode(debug)]
    ping = daemon.read_line(seconds=10)
    assert ping is not None
    assert is_ping(ping.text), ping.text
    # The device was opened read-write, close-on-exec, and asked its timeout once.
    events = daemon.events()
    assert len(events) >= 3
    assert (events[0].name, events[0].detail) == ("open", "accmode=2 cloexec=1")
    assert events[1].name == "gettimeout"
    assert (events[2].name, events[2].detail) == ("keepalive", "ok arg=0")


def test_interval_setting_shows_in_the_startup_line(daemon):
    daemon.set("ping-interval", "5")
    daemon.start()
    assert daemon.startup_lines()[0] == started(30, 5)


def test_only_the_first_keepalive_is_logged_without_debug(daemon):
    daemon.set("ping-interval", "1")
    daemon.start()
    daemon.startup_lines()
    lines = daemon.lines_for(3.5)
    assert len(daemon.events("keepalive")) >= 3
    assert len(lines) == 1
    assert is_ping(lines[0].text)


def test_debug_logs_every_keepalive_as_it_happens(daemon):
    daemon.set("ping-interval", "1")
    daemon.start(env={"DEBUG": "true"})
    daemon.startup_lines()
    lines = daemon.lines_for(3.5)
    pings = daemon.events("keepalive")
    assert len(lines) >= 3
    assert all(is_ping(line.text) for line in lines), lines
    # Each line reaches the pipe on its own, right after its keep-alive, not in a batch.
    assert len(pings) >= len(lines)
    for i, (line, ping) in enumerate(zip(lines, pings)):
        assert line.ns >= ping.ns
        assert line.ns - ping.ns < SECOND / 2, f"line {i} arrived late"


def test_interval_changes_live_without_a_new_startup_line(daemon):
    daemon.set("ping-interval", "1")
    daemon.start(env={"DEBUG": "true"})
    daemon.startup_lines()
    daemon.lines_for(2.5)
    daemon.set("ping-interval", "2")
    lines = daemon.lines_for(5.5)
    assert all(is_ping(line.text) for line in lines), lines
    g = gaps(daemon.events("keepalive"))
    assert len(g) >= 4
    assert g[0] == pytest.approx(1.0, abs=0.3)
    assert g[-1] == pytest.approx(2.0, abs=0.3)
    assert g[-2] == pytest.approx(2.0, abs=0.3)


@pytest.mark.parametrize("value", ["5\n", " 5", "5s", "", "+", "2147483648", "0x5"])
def test_unusable_interval_keeps_the_default(daemon, value):
    # Timeout 2 gives a default interval of 1 s; each of these must leave it in force.
    daemon.set("ping-interval", value)
    daemon.start(env={"VIGILOR_FAKE_TIMEOUT": "2"})
    assert daemon.startup_lines()[0] == started(2, 1)


def test_disable_and_enable_live(daemon):
    daemon.set("ping-interval", "1")
    daemon.start()
    daemon.startup_lines()
    daemon.lines_for(1.5)
    before = len(daemon.events("keepalive"))
    assert before >= 1
    daemon.set("disabled", "true")
    lines = daemon.lines_for(3.2)
    assert len(lines) >= 2
    assert all(line.text == messages.DISABLED for line in lines), lines
    # Disabled cycles still pause for the interval.
    assert len(lines) <= 4
    during = len(daemon.events("keepalive"))
    assert during <= before + 1  # at most the cycle that was already under way
    daemon.set("disabled", "false")
    daemon.lines_for(2.5)
    assert len(daemon.events("keepalive")) >= during + 2


def test_starting_disabled_logs_the_first_keepalive_after_enabling(daemon):
    daemon.set("ping-interval", "1")
    daemon.set("disabled", "True")
    daemon.start()
    assert daemon.startup_lines()[0] == started(30, 1)
    lines = daemon.lines_for(2.5)
    assert len(lines) >= 2
    assert all(line.text == messages.DISABLED for line in lines), lines
    assert daemon.events("keepalive") == []
    daemon.set("disabled", "0")
    lines = [line.text for line in daemon.lines_for(3.2) if line.text != messages.DISABLED]
    assert len(lines) == 1 and is_ping(lines[0]), lines
    assert len(daemon.events("keepalive")) >= 2


def test_failed_keepalives_keep_the_pace_and_are_never_logged_as_pings(daemon):
    daemon.set("ping-interval", "1")
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_PING_ERRNO": "EIO"})
    daemon.startup_lines()
    assert daemon.lines_for(3.5) == []
    assert [line.text for line in daemon.drain("stderr")] == [
        messages.ping_failed("input/output error")]
    pings = daemon.events("keepalive")
    assert len(pings) >= 3
    assert all(e.detail == "EIO arg=0" for e in pings), pings
    assert gaps(pings) == pytest.approx([1.0] * (len(pings) - 1), abs=0.3)


@pytest.mark.parametrize("debug", [False, True], ids=["debug-off", "debug-on"])
@pytest.mark.parametrize("from_start", [True, False], ids=["failing-from-start",
                                                          "failing-after-successes"])
def test_keepalives_that_fail_then_recover(daemon, from_start, debug):
    # A driver without keep-alive support answers EOPNOTSUPP, here for a second and a half.
    failing = daemon.fake_dir / "ping-errno"
    daemon.set("ping-interval", "0")
    if from_start:
        failing.write_text("EOPNOTSUPP")
    daemon.start(env={"DEBUG": "true"} if debug else {})
    daemon.startup_lines()
    if not from_start:
        time.sleep(1)
        failing.write_text("EOPNOTSUPP")
    time.sleep(1.5)
    failing.unlink()
    time.sleep(1)
    daemon.set("disabled", "true")  # no keep-alive from here on: every line is out
    time.sleep(0.5)

    outcomes = [e.detail.split()[0] for e in daemon.events("keepalive")]
    assert outcomes.count("EOPNOTSUPP") >= 5 and outcomes[-1] == "ok", outcomes
    # One line when they start failing, however many fail.
    assert [line.text for line in daemon.drain("stderr")] == [
        messages.ping_failed("operation not supported")]
    # A line for each keep-alive that went through, never for one that failed; without
    # debug only the first that went through, even when the first ones failed.
    pings = [line.text for line in daemon.drain() if is_ping(line.text)]
    assert len(pings) == (outcomes.count("ok") if debug else 1)


def test_a_pause_that_fails_ends_the_daemon_instead_of_spinning(daemon):
    # As a seccomp filter that refuses the sleep would: the loop cannot pause, so it stops
    # feeding and ends, and the watchdog resets the machine.
    daemon.set("ping-interval", "0")
    daemon.start(env={"VIGILOR_FAKE_SLEEP_ERRNO": "EPERM"})
    assert daemon.wait(20) == 1
    assert [line.text for line in daemon.lines_for(1, "stderr")] == [
        messages.pause_failed("operation not permitted")]
    assert len(daemon.events("keepalive")) == 1
    assert len(daemon.events("sleep-fail")) == 1
    assert daemon.device_contents() == b""


@pytest.mark.parametrize("kind", ["fifo", "devlink", "dir", "huge", "socket"])
def test_special_files_at_setting_paths_never_stall_the_loop(daemon, kind):
    for key in SETTINGS:
        daemon.special(key, kind)
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "2"})
    assert daemon.startup_lines()[0] == started(2, 1)
    # Unusable: it decides once it has lasted a second, and the keep-alives start then.
    lines = daemon.lines_for(3.5)
    assert len(lines) >= 2
    assert all(is_ping(line.text) for line in lines), lines
    first = (daemon.events("keepalive")[0].ns - daemon.events("open")[0].ns) / 1e9
    assert 0.4 <= first <= 1 + 1, first


@pytest.mark.parametrize("value", ["0", "-3"])
def test_interval_of_zero_or_less_pauses_briefly(daemon, value):
    daemon.set("ping-interval", value)
    daemon.start()
    assert daemon.startup_lines()[0] == started(30, value)
    daemon.lines_for(1.5)
    # At a 100 ms floor that is about 15; a spinning loop would make thousands.
    assert 5 <= len(daemon.events("keepalive")) <= 40


def test_pause_resumes_after_stop_and_continue(daemon):
    daemon.set("ping-interval", "2")
    daemon.start()
    daemon.startup_lines()
    daemon.lines_for(0.5)
    daemon.signal(signal.SIGSTOP)
    time.sleep(0.1)
    daemon.signal(signal.SIGCONT)
    daemon.lines_for(2.5)
    g = gaps(daemon.events("keepalive"))
    assert len(g) >= 1
    assert g[0] == pytest.approx(2.0, abs=0.3)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL],
                         ids=lambda s: s.name)
def test_termination_writes_nothing_to_the_device(daemon, sig):
    daemon.set("ping-interval", "1")
    daemon.start()
    daemon.startup_lines()
    daemon.lines_for(1.5)
    daemon.signal(sig)
    assert daemon.wait(10) == 128 + sig
    assert daemon.device_contents() == b""
    assert {e.name for e in daemon.events()} <= {"open", "gettimeout", "keepalive"}
