"""The daemon's helper processes (a console process per stream, a settings reader per setting) that
end, are stopped or cannot be started: each is replaced, never dropped, and none of it
decides whether the device is fed."""

import os
import select
import subprocess
import signal
import termios
import time
from pathlib import Path

import pytest

from harness import messages
from harness.daemon import pids_cgroup
from harness.messages import CONSOLE, READER, is_ping

pytestmark = pytest.mark.e2e
SECOND = 1_000_000_000
INTERVAL = 1
# A cycle asks for its settings a lead of 0.1 s before its keep-alive; the rest is the margin
# of a loaded machine (and of qemu-user).
MAX_GAP = INTERVAL + 1.5


def gaps(events):
    return [(b.ns - a.ns) / SECOND for a, b in zip(events, events[1:])]


def gone(pid):
    """True when no process `pid` is left, not even a zombie to reap."""
    return not os.path.exists(f"/proc/{pid}")


def start(daemon, **options):
    daemon.set("ping-interval", str(INTERVAL))
    daemon.start(env={"DEBUG": "true", "VIGILOR_FAKE_TIMEOUT": "6"}, **options)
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
    assert len(helpers["console"]) == 2 and len(helpers["reader"]) == 2, helpers
    before = daemon.descriptors()
    killed = time.monotonic_ns()
    for pid in helpers["console"] + helpers["reader"]:
        os.kill(pid, sig)
    # Each is found gone in the next cycle, said once, and replaced; DEBUG lines come again.
    said = sorted(line.text for line in daemon.lines_for(2.5, "stderr"))
    assert said == sorted([messages.helper_gone(CONSOLE, "ended")] * 2
                          + [messages.helper_gone(READER, "ended")] * 2), said
    assert any(is_ping(line.text) for line in daemon.lines_for(1.5)), "no DEBUG line came back"
    assert all(gone(pid) for pid in helpers["console"] + helpers["reader"])
    # The new readers are the ones that wait for storage that hangs: no setting is ever read in
    # the ping loop, so the keep-alives go on at their pace.
    storage.hang("read")
    daemon.lines_for(8)
    storage.release()
    assert any(is_ping(line.text) for line in daemon.lines_for(1.5))
    fed = [e for e in daemon.events("keepalive") if e.ns >= killed]
    assert max(gaps(fed)) < MAX_GAP, gaps(fed)
    now = daemon.helpers()
    assert len(now["console"]) == 2 and len(now["reader"]) == 2, now
    assert daemon.descriptors() == before
    assert daemon.drain("stderr") == []


def test_stopped_readers_are_replaced_and_a_change_still_lands(daemon):
    start(daemon)
    readers = daemon.helpers()["reader"]
    for reader in readers:
        os.kill(reader, signal.SIGSTOP)
    try:
        daemon.set("disabled", "true")
        changed = time.monotonic_ns()
        said = [daemon.read_line("stderr", 5) for _ in readers]
        assert [line and line.text for line in said] == [
            messages.helper_gone(READER, "stopped")] * 2, said
        after = daemon.lines_for(2)
        assert after and after[-1].text == messages.DISABLED, after
        # The cycle after the change may have fed before the stop was noticed; none after it.
        late = [e for e in daemon.events("keepalive") if e.ns > changed + (INTERVAL + 0.5) * SECOND]
        assert late == [], late
    finally:
        for reader in readers:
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
        # No console process, and none can be started: the daemon writes each line itself, into
        # a stream that has room for it (it never waits for one once the device is open).
        out = [line.text for line in daemon.drain()]
        assert out[:2] == [messages.started(30, INTERVAL), messages.debug_mode(True)], out[:3]
        assert is_ping(out[2]) and out[-1] == messages.DISABLED, out[-3:]
        assert daemon.drain("stderr") == []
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
        # A reader is tried again at most once a second, so each starts within about a second;
        # from then on no setting is read in the ping loop.
        deadline = time.monotonic() + 1 + INTERVAL + 1
        while len(daemon.helpers()["reader"]) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        helpers = daemon.helpers()
        assert len(helpers["reader"]) == 2, helpers
        storage.hang("read")
        hung = time.monotonic_ns()
        time.sleep(8)
        storage.release()
        fed = [e for e in daemon.events("keepalive") if e.ns >= hung]
        assert len(fed) >= 6 and max(gaps(fed)) < MAX_GAP, gaps(fed)
        daemon.close()


def status_field(pid, field):
    """The value of `field` in /proc/PID/status."""
    return next(line.split()[1] for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                if line.startswith(field + ":"))


def signal_set(pid, field):
    """The signals of `field` ("SigIgn", "SigBlk") in /proc/PID/status, by name."""
    mask = int(status_field(pid, field), 16)
    return {signal.Signals(n).name for n in range(1, 65) if mask >> (n - 1) & 1 and n in VALID}


VALID = {s.value for s in signal.Signals}


@pytest.mark.parametrize("ignored", [(), ("HUP",)], ids=["defaults", "nohup"])
def test_what_the_daemon_and_its_helpers_do_with_what_they_inherit(daemon, build, ignored):
    start(daemon, ignored=ignored)
    helpers = daemon.helpers()
    assert len(helpers["spawner"]) == 2, helpers
    processes = [daemon.pid, *(p for kind in helpers.values() for p in kind)]
    if not build.emulator:  # an emulator's own dispositions are what /proc shows
        # What they ignore on their own, and what they were started ignoring; none blocked.
        own = {"SIGPIPE", "SIGCHLD", "SIGTTIN", "SIGTTOU"}
        for pid in processes:
            assert signal_set(pid, "SigIgn") == own | {"SIG" + name for name in ignored}, pid
            assert signal_set(pid, "SigBlk") == set(), pid
        # The ban on programs (a filter: mode 2, with no_new_privs), which the daemon sets
        # first thing, binds every helper too. qemu-user refuses filters.
        for pid in processes:
            assert (status_field(pid, "Seccomp"), status_field(pid, "NoNewPrivs")) == ("2", "1"), pid
    if ignored:
        # Started under nohup, the daemon and its helpers all outlive a hangup.
        for pid in processes:
            os.kill(pid, signal.SIGHUP)
        time.sleep(INTERVAL + 0.5)
        assert daemon.alive() and all(Path(f"/proc/{pid}").exists() for pid in processes)
        assert daemon.drain("stderr") == []


def test_a_terminal_that_stops_background_writers_never_stops_the_daemon(daemon):
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] |= termios.TOSTOP
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    try:
        # A session of its own on the terminal, its shell in the foreground, the daemon a
        # background job: a write of the job's is what `stty tostop` stops.
        daemon.set("ping-interval", str(INTERVAL))
        daemon.start(env={"DEBUG": "true"}, stdin=slave, stdout=slave, stderr=slave,
                     launcher=["setsid", "--ctty", "sh", "-c", 'set -m; "$@" & wait', "sh"])
        time.sleep(6)
        fed = daemon.events("keepalive")
        assert len(fed) >= 5, fed
        processes = [daemon.pid, *(pid for kind in daemon.helpers().values() for pid in kind)]
        assert [pid for pid in processes if stopped(pid)] == []
        written = b""
        while select.select([master], [], [], 0)[0]:
            written += os.read(master, 4096)
        assert written.count(b"Watchdog pinged at") >= 5, written[-300:]
    finally:
        daemon.close()
        os.close(slave)
        os.close(master)


def stopped(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] in "Tt"


def test_a_stopped_error_console_never_holds_back_what_went_wrong(daemon):
    start(daemon)
    # Both console processes: only the standard-error one is found stopped in time, as the
    # line for it is queued; standard output's would need its queue full.
    consoles = daemon.helpers()["console"]
    for pid in consoles:
        os.kill(pid, signal.SIGSTOP)
    try:
        reader = daemon.helpers()["reader"][0]
        os.kill(reader, signal.SIGKILL)
        killed = time.monotonic_ns()
        said = daemon.lines_for(2, "stderr")
        assert sorted(line.text for line in said) == sorted([
            messages.helper_gone(CONSOLE, "stopped"), messages.helper_gone(READER, "ended")]), said
        assert all((line.ns - killed) / SECOND < 2 for line in said)
    finally:
        for pid in consoles:
            os.kill(pid, signal.SIGCONT)


def holders(path):
    """The pids of the processes that hold `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd")):
                found.append(int(pid))
        except OSError:
            continue  # ended meanwhile
    return found


def test_a_helper_started_slowly_never_holds_the_device(daemon):
    start(daemon)
    device = str(daemon.fake_dir / "device")
    assert holders(device) == [daemon.pid]
    # Every close in the spawners and what they start is held up for 3 s: the new process's
    # first steps stretched, as a starved CPU or memory reclaim would.
    spawners = daemon.helpers()["spawner"]
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=close",
                               "-e", "inject=close:delay_enter=3000000",
                               *(f"-p{pid}" for pid in spawners)])
    try:
        time.sleep(1)  # attached
        os.kill(daemon.helpers()["reader"][0], signal.SIGKILL)
        time.sleep(INTERVAL + 0.5)  # the daemon has asked for a new reader: it is starting
        # Still its spawner's copy: it names itself a reader once it has let go of the rest.
        starting = [pid for pid in daemon.helpers()["spawner"] if pid not in spawners]
        assert starting, "no reader was being started"
        os.kill(daemon.pid, signal.SIGKILL)
        deadline = time.monotonic() + 5
        while Path(f"/proc/{daemon.pid}/fd").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        # Only the daemon ever held the device, so with it gone nothing does.
        assert holders(device) == []
    finally:
        tracer.kill()
        tracer.wait()
    daemon.close()
    start(daemon)  # and a new daemon opens it at once
