"""Vigilor under BusyBox init, as PID 1, started by the shipped inittab entry
(packaging/inittab.busybox, read from there as it ships) with softdog (soft_margin=5): init
respawns a killed daemon in time, the daemon runs with the promised priority and OOM score
adjustment, and a poweroff whose ::shutdown action outlasts the watchdog's timeout is fed to
its end. The guest script runs from init's ::once entry, beside the daemon init started.
The daemon's lines reach the console through init's, and its keep-alives are all logged
(DEBUG=true in init's environment)."""
import pytest

from harness.device import CLOSED, FIRED, POWER_DOWN, RESET, ROOT, TIMEOUT
from harness.messages import PING, STARTED

pytestmark = pytest.mark.device

SHIPPED = (ROOT / "packaging" / "inittab.busybox").read_text()
# The entry's own path for the daemon, so that the shipped line runs as it is.
AT_SHIPPED_PATH = "usr/sbin/vigilor"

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
    run = device.boot(KILL, inittab=SHIPPED, params={"debug": "true"},
                      files={AT_SHIPPED_PATH: device.vigilor})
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


# BusyBox init runs the ::shutdown actions first, while the daemon it respawned still runs.
SLOW_SHUTDOWN = ("::shutdown:/bin/sh -c 'echo vm: slow shutdown action; sleep 8; "
                 "echo vm: slow shutdown action done'\n")
POWEROFF = DAEMON + """
daemon >/dev/null
sleep 2.5
"""  # then /init's end, through init: poweroff


def test_slow_shutdown_action_is_fed_to_power_down(device):
    run = device.boot(POWEROFF, inittab=SHIPPED + SLOW_SHUTDOWN,
                      params={"debug": "true", "noboot": 0},
                      files={AT_SHIPPED_PATH: device.vigilor})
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
