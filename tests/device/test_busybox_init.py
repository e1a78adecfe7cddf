"""Vigilor under BusyBox init, as PID 1, started by the shipped inittab entry
(packaging/inittab.busybox, read from there as it ships, with its start-limit script) with
softdog (soft_margin=5): init respawns a killed daemon in time, the daemon runs with the
promised priority and OOM score adjustment, a daemon killed again and again is started no more
once the start limit trips, so softdog fires, no daemon starts where the count has no tmpfs,
and a poweroff whose ::shutdown action outlasts the watchdog's timeout is fed to its end. The guest script runs from init's ::once entry,
beside the daemon init started. The daemon's lines reach the console through init's, and its
keep-alives are all logged (DEBUG=true in init's environment)."""
import re

import pytest

from harness.device import CLOSED, FIRED, POWER_DOWN, RESET, ROOT, TIMEOUT
from harness.messages import PING, STARTED

pytestmark = pytest.mark.device

SHIPPED = (ROOT / "packaging" / "inittab.busybox").read_text()
# What a BusyBox system mounts before its respawn entries start (Buildroot's fstab, say): the
# tmpfs on /run that holds the start count.
RUN_TMPFS = "::sysinit:/bin/sh -c 'mkdir /run && mount -t tmpfs tmpfs /run'\n"
INITTAB = RUN_TMPFS + SHIPPED
COUNT = "/run/vigilor.starts"


def shipped_files(device):
    """The daemon and start-limit at the entry's own paths, so that the shipped line runs as
    it is."""
    return {"usr/sbin/vigilor": device.vigilor,
            "usr/libexec/vigilor/start-limit": ROOT / "packaging" / "start-limit"}

# The daemon init started: the vigilor whose parent is init (its console process is its own
# child; a shell left between init and it would fail this), other than $1 (a killed one that
# init has not reaped yet); waits 10 s at most for it, or fails the script. Then what it runs
# as: /proc/PID/stat's fields 40 and 41 are rt_priority and policy (the name in field 2 has
# no blank here).
DAEMON = """
daemon() {
  for _ in $(seq 100); do
    for p in $(pidof vigilor); do
      if [ "$p" != "${1:-}" ] && grep -q '^PPid:.1$' "/proc/$p/status" 2>/dev/null; then
        echo "$p"; return
      fi
    done
    sleep 0.1
  done
  step "no vigilor of init's" >&2; return 1  # not into the caller's $(...)
}
show() {
  set -- "$1" $(cut -d' ' -f40,41 "/proc/$1/stat")
  step "daemon: exe=$(readlink "/proc/$1/exe") rt_priority=$2 policy=$3 \\
oom_score_adj=$(cat "/proc/$1/oom_score_adj")"
}
"""
# SCHED_FIFO is policy 1.
PROMISED = ("vm: daemon: exe=/usr/sbin/vigilor rt_priority=1 policy=1 oom_score_adj=-1000")


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def keepalives(run, after=0.0, before=float("inf")):
    """The keep-alives: Vigilor's logged ones and the last one the watchdog core gives when
    a daemon's device closes without the magic character."""
    return sorted(run.at(PING, after, before) + run.at(CLOSED, after, before))


KILL = DAEMON + """
first=$(daemon); show "$first"
sleep 2.5                        # a keep-alive or two
step "kill -s KILL vigilor"; kill -s KILL "$first"
second=$(daemon "$first"); show "$second"
sleep 8                          # past the timeout after the kill: softdog would have fired
"""


def test_killed_daemon_is_respawned_in_time_with_its_promises(device):
    run = device.boot(KILL, inittab=INITTAB, params={"debug": "true"},
                      files=shipped_files(device))
    run.expect(run.texts("^vm: daemon: ") == [PROMISED, PROMISED],
               f"init's daemon, before and after the kill: {PROMISED}")
    kill = run.step("kill -s KILL vigilor")
    starts = run.at(STARTED)
    run.expect(len(starts) == 2 and starts[0] < kill < starts[1],
               "one start at boot, one after the kill: init respawned it")
    closed = run.at(CLOSED, after=kill)
    after = run.at(PING, after=kill)
    if len(starts) == 2 and closed and after:
        run.measured(f"respawned {starts[1] - kill:.2f} s after kill -9 (its start-up line), "
                     f"first keep-alive {after[0] - closed[0]:.2f} s after the dead one's close")
    pings = keepalives(run)
    run.measured(f"longest keep-alive gap {max(gaps(pings), default=0):.2f} s")
    run.expect(bool(run.at(PING, kill + TIMEOUT + 1)) and run.step("end") > kill + TIMEOUT + 1,
               "keep-alives go on for more than a timeout after the kill")
    run.expect(not run.at(FIRED), "softdog never fired")
    run.verify()


# The entry's start limit: 10 starts within 60 s.
WINDOW = 60
TRIPPED = (f"vigilor: started 10 times within {WINDOW} s: "
           f"not started again until {COUNT} is removed")
# Kills init's daemon whenever there is one, looking once a second, until none has come for
# 5 s (init respawns within about a second, so the limit has tripped) or for 80 s at most (the
# window and a timeout, with room). Then softdog's fire comes, and the count removed by hand
# lets init start the daemon again.
KILL_LOOP = DAEMON + """
daemon >/dev/null
idle=0 left=80
while [ "$idle" -lt 5 ] && [ "$left" -gt 0 ]; do
  idle=$((idle + 1)) left=$((left - 1))
  for p in $(pidof vigilor); do
    if grep -q '^PPid:.1$' "/proc/$p/status" 2>/dev/null; then
      kill -s KILL "$p"; step "kill -s KILL vigilor"; idle=0
    fi
  done
  sleep 1
done
step "no daemon of init's for 5 s"
sleep 8                          # past the timeout after the last daemon's end
step "rm COUNT"; rm COUNT
show "$(daemon)"
sleep 2.5                        # a keep-alive or two
""".replace("COUNT", COUNT)


def test_daemon_killed_again_and_again_trips_the_start_limit(device):
    run = device.boot(KILL_LOOP, inittab=INITTAB, params={"debug": "true"},
                      files=shipped_files(device), limit=180)
    kills = run.at("^vm: kill -s KILL vigilor$")
    cleared = run.step(f"rm {COUNT}")
    starts = run.at(STARTED, before=cleared)
    run.expect(len(starts) == 10 and len(kills) == 10,
               "10 starts (boot and 9 respawns) and 10 kills: the 10th kill is not answered")
    run.expect(run.texts(f"^{re.escape(TRIPPED)}$") == [TRIPPED],
               "the limit's line, once: the refused entry waits, init does not re-run it")
    fires, tripped = run.at(FIRED), run.at(f"^{re.escape(TRIPPED)}$")
    if run.expect(len(fires) == 1 and kills and kills[-1] < fires[0] < cleared,
                  "softdog fired once, after the last kill, before the count was removed"):
        run.measured(f"{len(kills)} kills; softdog fired {fires[0] - kills[0]:.1f} s after the "
                     f"first, {fires[0] - kills[-1]:.2f} s after the last (the limit's line "
                     f"{tripped[0] - kills[-1] if tripped else float('nan'):.2f} s after it)")
        run.expect(fires[0] - kills[0] <= WINDOW + TIMEOUT,
                   f"fired within the window and a timeout ({WINDOW + TIMEOUT} s) of the first")
        last = max(keepalives(run, before=fires[0]), default=0.0)
        run.expect(fires[0] - last <= TIMEOUT + 1,
                   "fired within timeout + 1 s of the last keep-alive")
    run.expect(run.texts("^vm: daemon: ") == [PROMISED],
               f"after the count's removal, init's daemon again: {PROMISED}")
    run.expect(len(run.at(STARTED, after=cleared)) == 1 and bool(run.at(PING, after=cleared)),
               "after the count's removal, one start and keep-alives")
    run.verify()


# Without a tmpfs on /run the count cannot be kept, and the entry starts nothing.
NO_TMPFS = """
sleep 6                          # init would have re-run an entry that ended five times
if pidof vigilor >/dev/null; then step "a vigilor runs"; fi
"""
CANNOT_COUNT = (f"vigilor: cannot count its starts in {COUNT}: /run is missing, not a tmpfs "
                "cleared at every boot: not started")


def test_without_a_tmpfs_for_the_count_no_daemon_starts(device):
    run = device.boot(NO_TMPFS, inittab=SHIPPED, files=shipped_files(device))
    run.expect(not run.at(STARTED) and not run.at("^vm: a vigilor runs$"), "no daemon started")
    run.expect(run.texts(f"^{re.escape(CANNOT_COUNT)}$") == [CANNOT_COUNT],
               "the entry's line, once: it waits, init does not re-run it")
    run.verify()


# BusyBox init runs the ::shutdown actions first, while the daemon it respawned still runs.
SLOW_SHUTDOWN = ("::shutdown:/bin/sh -c 'echo vm: slow shutdown action; sleep 8; "
                 "echo vm: slow shutdown action done'\n")
POWEROFF = DAEMON + """
daemon >/dev/null
sleep 2.5
"""  # then /init's end, through init: poweroff


def test_slow_shutdown_action_is_fed_to_power_down(device):
    run = device.boot(POWEROFF, inittab=INITTAB + SLOW_SHUTDOWN,
                      params={"debug": "true", "noboot": 0},
                      files=shipped_files(device))
    end = run.step("end")
    action, done = run.step("slow shutdown action"), run.step("slow shutdown action done")
    run.expect(not run.at(RESET), "softdog never reset the device")
    down = run.at(POWER_DOWN)
    if run.expect(len(down) == 1, "powered down"):
        death = run.at(CLOSED, after=end)
        run.expect(len(death) == 1 and done < death[0] < down[0],
                   "the daemon died (its device closed) after the action, before power-down")
        if death:
            run.measured(f"power-down {down[0] - done:.2f} s after the slow action's end, "
                         f"{down[0] - death[0]:.2f} s after the daemon's death")
    run.expect(len(keepalives(run, action, done)) >= 3, "keep-alives through the slow action")
    run.measured(f"longest keep-alive gap {max(gaps(keepalives(run)), default=0):.2f} s")
    run.verify()
