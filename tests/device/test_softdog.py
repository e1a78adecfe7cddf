"""The static Vigilor against the kernel's softdog (soft_margin=5) in emulated amd64 and armhf
devices, and for the scenarios that matter most (on_every_kernel) also on Debian's arm64
kernel: the armhf Vigilor through its 32-bit compat layer, and arm64 (test_tour.py adds the
interval, a live change and a real reset there). Each test's guest half,
the script the device runs (harness/guest/init sources it), sits above it; in those scripts S
is Vigilor's start: it pings at S+0, 2, 4..., so the steps fall between (odd or half
seconds), clear of its reads. The longest come first, so that -n 2
keeps both cores busy to the end."""
import pytest

from harness.device import CLOSED, FIRED, RESET, TIMEOUT
from harness.messages import DISABLED_LINE, PING, debug_mode, open_failed, started

pytestmark = pytest.mark.device
# Besides amd64 and armhf, the machines of harness.device with the arm64 kernel and softdog.
ARM64_KERNEL = ("armhf-on-arm64", "arm64")
on_every_kernel = pytest.mark.parametrize(
    "device", ["amd64", *(pytest.param(m, marks=pytest.mark.cross)
                          for m in ("armhf", *ARM64_KERNEL))], indirect=True)


def start_lines(run, debug):
    want = [started(TIMEOUT, 2), debug_mode(debug)]
    run.expect(run.texts("^(Vigilor started|Debug mode)") == want,
               f"start-up lines, once, exactly: {want}")


def keepalives(run, before):
    """The times of the keep-alives before a time: Vigilor's logged ones, and the last one the
    watchdog core gives on a close without the magic character."""
    return run.at(PING, before=before) + run.at(CLOSED, before=before)


def fired_once(run, after, before=float("inf")):
    """softdog fired exactly once, between the two times; returns when (or None)."""
    fires = run.at(FIRED)
    run.expect(len(fires) == 1 and after < fires[0] < before,
               "softdog fired once, and only after the keep-alives stopped")
    return fires[0] if fires else None


def fire_delay(run, fired):
    last = max(keepalives(run, fired), default=0.0)
    last_ping = max(run.at(PING, before=fired), default=0.0)
    run.measured(f"fired {fired - last:.2f} s after the last keep-alive, "
                 f"{fired - last_ping:.2f} s after Vigilor's last logged ping")
    run.expect(fired - last <= TIMEOUT + 1, "fired within timeout + 1 s of the last keep-alive")


DEFAULT_INTERVAL = """
step "start vigilor"; vigilor & # DEBUG unset: only the first keep-alive is logged
sleep 32                        # more than six 5 s timeouts
"""


def test_default_interval(device):
    run = device.boot(DEFAULT_INTERVAL)
    start_lines(run, False)
    pings = run.at(PING)
    run.expect(len(pings) == 1, "without DEBUG only the first keep-alive is logged")
    watched = run.step("end") - pings[0]
    run.measured(f"watched {watched:.1f} s after the first keep-alive")
    run.expect(watched >= 6 * TIMEOUT, "watched for at least six timeouts")
    run.expect(not run.at(FIRED), "softdog never fired")
    run.verify()


DISABLE_AND_ENABLE = """
vigilor_debug; sleep 5
set_meta disabled true; sleep 8    # last ping S+4: fires at S+9
set_meta disabled false; sleep 4   # pings from S+14 on
set_meta disabled true; sleep 2    # skips S+18
set_meta disabled false; sleep 7   # pings at S+20, in time; would have fired at S+21
"""


@on_every_kernel
def test_disabled_lets_it_fire_and_enabled_in_time_does_not(device):
    run = device.boot(DISABLE_AND_ENABLE)
    start_lines(run, True)
    on, on_again = run.step("printf true > .*/tazu.disabled", count=2)
    off, off_again = run.step("printf false > .*/tazu.disabled", count=2)
    run.expect(bool(run.at(DISABLED_LINE, on, off)), "'Vigilor disabled.' lines once disabled")
    fired = fired_once(run, after=on, before=off)
    if fired:
        fire_delay(run, fired)
    run.expect(bool(run.at(PING, off, on_again)), "keep-alives resume once enabled again")
    run.expect(bool(run.at(DISABLED_LINE, on_again, off_again)), "disabled once more for a cycle")
    run.expect(bool(run.at(PING, off_again)) and not run.at(FIRED, on_again),
               "enabled again in time: keep-alives resume and softdog does not fire")
    run.verify()


# Standard output closed, as some init scripts, supervisors and container runtimes start a
# daemon: the device must still get a descriptor of its own, or every console line written
# into it would count as a keep-alive, and a "V" in one would arm the magic close. Nothing of
# Vigilor's reaches the console here, so the steps carry the times; /proc/PID/io counts its
# writes, which prove that a disabled cycle ran (and wrote its line) before the kill.
STDOUT_CLOSED = """
step "start vigilor, standard output closed"; DEBUG=true vigilor >&- & pid=$!
sleep 2.5                          # after the pings at S+0 and S+2
set_meta disabled true
writes() { awk '/^syscw:/ { print $2 }' /proc/$pid/io; }
before=$(writes)
sleep 2.5                          # the disabled cycle at S+4; without a kill, fires at S+7
step "vigilor wrote $(($(writes) - before)) times while disabled"
if [ "$vm_kill" = 1 ]; then        # before softdog fires: the close decides whether it will
  step "kill -s KILL vigilor"; kill -s KILL "$pid"; wait "$pid" || true
fi
sleep 8                            # fires 5 s after the kill at the latest
step "vigilor $(kill -0 "$pid" 2>/dev/null && echo alive || echo gone)"
"""


@pytest.mark.parametrize("kill", [False, True], ids=["disabled", "killed-while-disabled"])
def test_stdout_closed(device, kill):
    run = device.boot(STDOUT_CLOSED, params={"kill": int(kill)})
    disabled = run.step("printf true > .*/tazu.disabled")
    writes = int(run.texts(r"^vm: vigilor wrote \d+ times while disabled$")[0].split()[3])
    run.expect(writes >= 1, "a disabled cycle wrote its line before the next step")
    run.expect(not run.texts("^(Vigilor|Watchdog|Debug)"), "no line of Vigilor's on the console")
    stopped = run.step("kill -s KILL vigilor") if kill else disabled
    fired = fired_once(run, after=disabled)
    if fired:
        run.measured(f"fired {fired - stopped:.2f} s after "
                     + ("kill -9" if kill else "the disable step"))
        run.expect(fired - stopped <= TIMEOUT + 1, "fired within timeout + 1 s of that")
    run.step("vigilor gone" if kill else "vigilor alive")
    run.verify()


def test_interval_above_timeout(device):
    run = device.boot("""
vigilor_debug; sleep 3
set_meta ping-interval 10; sleep 8 # ping at S+4, then 10 s of silence: fires at S+9
""")
    start_lines(run, True)
    change = run.step("printf 10 > .*/tazu.ping-interval")
    fired = fired_once(run, after=change)
    if fired:
        fire_delay(run, fired)
    run.expect(len(run.at(PING, change, fired or run.end)) == 1,
               "one keep-alive after the change, then silence")
    run.verify()


# A setting of 0 pauses 100 ms between cycles: no spinning, and a 1 s watchdog is still fed.
FLOOR = """
vigilor_debug; sleep 3
set_meta ping-interval 0; sleep 4  # from the cycle at S+4 on: a keep-alive every 100 ms
set_meta ping-interval 2; sleep 5.5  # every 2 s again from the next cycle
"""


@on_every_kernel
def test_interval_zero_pauses_at_the_floor(device):
    run = device.boot(FLOOR)
    start_lines(run, True)
    zero = run.step("printf 0 > .*/tazu.ping-interval")
    two = run.step("printf 2 > .*/tazu.ping-interval")
    # The floor starts at the next cycle, within the 2 s interval: counted from 2 s on.
    floor = run.at(PING, after=zero + 2, before=two)
    rate = len(floor) / (two - zero - 2)
    gaps = sorted(b - a for a, b in zip(floor, floor[1:]))
    run.measured(f"{rate:.1f} keep-alives a second at the floor, "
                 f"median gap {gaps[len(gaps) // 2] if gaps else 0:.2f} s")
    # About 10 a second; a spinning loop would make hundreds, a lost floor none.
    run.expect(5 <= rate <= 20, "5 to 20 keep-alives a second at the floor")
    after = run.at(PING, after=two + 0.5)
    run.expect(len(after) >= 2 and all(1.5 < b - a < 2.5 for a, b in zip(after, after[1:])),
               "every 2 s again after the change")
    run.expect(not run.at(FIRED), "softdog never fired")
    run.verify()


@on_every_kernel
def test_second_instance_is_refused(device):
    run = device.boot("""
vigilor_debug; sleep 3
step "filter: nnp=$(sed -n 's/^NoNewPrivs:[^0-9]*//p' /proc/$pid/status) seccomp=$(sed -n 's/^Seccomp:[^0-9]*//p' /proc/$pid/status)"
step "start a second vigilor"; status=0; vigilor || status=$?
step "second vigilor exited with status $status"; sleep 6
""")
    start_lines(run, True)  # also: the second one printed no start-up lines
    # The ban on programs is in force on this kernel (a filter, mode 2, with no_new_privs),
    # and a filter that refused any call of the daemon's own would have stopped it.
    run.expect(run.texts("^vm: filter: ") == ["vm: filter: nnp=1 seccomp=2"],
               "the daemon runs under its own system call filter")
    second = run.step("start a second vigilor")
    busy = open_failed("EBUSY")
    run.expect(run.texts("Failed") == [busy], f"the second one reports exactly: {busy}")
    run.step("second vigilor exited with status 1")
    run.expect(len(run.at(PING, after=second)) >= 3, "the first one keeps pinging")
    run.expect(not run.at(FIRED), "softdog never fired")
    run.verify()


@on_every_kernel
@pytest.mark.parametrize("signal", ["KILL", "TERM"])
def test_signal_lets_it_fire(device, signal):
    run = device.boot("""
vigilor_debug; sleep 2.5 # after the pings at S+0 and S+2
step "kill -s $vm_signal vigilor"; kill -s "$vm_signal" "$pid"
sleep 7
""", params={"signal": signal})
    start_lines(run, True)
    kill = run.step(f"kill -s {signal} vigilor")
    run.expect(len(run.at(PING, before=kill)) >= 2, "keep-alives before the signal")
    fired = fired_once(run, after=kill)
    if fired:
        fire_delay(run, fired)
        run.measured(f"fired {fired - kill:.2f} s after the signal")
    run.verify()


def test_reset_ends_the_device(device):
    run = device.boot("""
vigilor_debug; sleep 2.5
step "kill -s KILL vigilor"; kill -s KILL "$pid"
sleep 15 # the reset ends QEMU long before this
""", params={"noboot": 0})
    kill = run.step("kill -s KILL vigilor")
    run.expect(bool(run.at(RESET, after=kill)), "softdog initiated a reboot")
    run.expect(not run.at("^vm: end$"), "QEMU ended by the reset, not by the guest's script")
    run.measured(f"QEMU ended {run.end - kill:.2f} s after kill -9")
    run.expect(run.end - kill <= TIMEOUT + 1, "QEMU ended within timeout + 1 s of kill -9")
    run.verify()


@on_every_kernel
def test_year_2040(device):
    run = device.boot("""
settime 2208988800 # 2040-01-01T00:00:00Z
vigilor_debug; sleep 3.5
""")
    pings = run.texts(PING)
    run.expect(len(pings) >= 2 and all("pinged at 2040-01-01T00:00:" in p for p in pings),
               "keep-alive lines show 2040-01-01T00:00:xxZ")
    run.expect(not run.at(FIRED), "softdog never fired")
    run.verify()
