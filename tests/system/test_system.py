"""The package, the unit and the container image in a real Debian 12 with systemd as PID 1,
against the kernel's softdog (5 s timeout). The guest half of each scenario is guest.sh;
one boot per scenario and arch, checked by the tests below. QEMU (-no-reboot) ends with
status 0 on a power-off and a reset alike: the console tells them apart."""
import datetime
import re

import pytest

from harness import messages
from harness import system as debian
from harness.device import CLOSED, FIRED, POWER_DOWN, RESET, TIMEOUT, matches

pytestmark = pytest.mark.system

# The scenarios where the arch matters run on both: armhf, the target, is where its own
# package meets a real armhf dpkg and the unit's system call filter meets the calls of a
# 32-bit build with 64-bit time (clock_nanosleep_time64, ...). The rest run on amd64.
ARCHES = ["amd64", pytest.param("armhf", marks=pytest.mark.cross)]
# The armhf system on Debian's arm64 kernel too (harness.system.SYSTEMS), as most 32-bit ARM
# devices sold today run: every call of the daemon goes through the kernel's compat layer
# (the watchdog's ioctls, the 64-bit time calls, pipe2, fork, prctl, mlockall) and the
# unit's filter. Its boot runs guest.sh's "compat", the package scenario's parts that depend
# on the kernel's arch (see package()).
KERNELS = [*ARCHES, pytest.param("armhf-on-arm64", marks=pytest.mark.cross)]
# The daemon each system runs: its ELF class (1: 32-bit, 2: 64-bit) and machine (62:
# x86-64, 40: ARM).
EXE = {"amd64": "class=2 machine=62", "armhf": "class=1 machine=40",
       "armhf-on-arm64": "class=1 machine=40"}


def journal(line):
    """A daemon's line as guest.sh copies it from the journal onto the console."""
    return f"^journal: {line}$"


PING = journal(messages.PING.pattern)
STARTED = journal(re.escape(messages.started(TIMEOUT, TIMEOUT // 2)))
KEEPALIVE = f"{PING}|{CLOSED}"
RESTARTING = r"reboot: Restarting system$"
ZERO_CAPS = "0000000000000000"


def package(system, name):
    """The boot of the package scenario on a system of KERNELS: armhf-on-arm64's runs its
    own, "compat"."""
    return system("compat" if name == "armhf-on-arm64" else "package", name)


def fact(console, name):
    """The value guest.sh reported last as "fact: NAME=VALUE", or None."""
    values = [line.split("=", 1)[1] for line in console.texts(f"^fact: {re.escape(name)}=")]
    return values[-1] if values else None


def texts(console, pattern, after):
    """The lines matching pattern from the time after on."""
    return [line for t, line in console.lines if t >= after and re.search(pattern, line)]


def fire_delay(console, fired, keepalive=KEEPALIVE):
    """Seconds from the last keep-alive (a logged ping, or the one the watchdog core gives
    at an unexpected close) to a fire; keepalive: the pattern of both lines."""
    return fired - max(console.at(keepalive, before=fired), default=0.0)


def longest_gap(console, begin, end, keepalive=KEEPALIVE):
    """The longest time without a keep-alive (keepalive as in fire_delay) from begin to end
    (both count as one)."""
    times = [begin, *console.at(keepalive, begin, end), end]
    return max(b - a for a, b in zip(times, times[1:]))


def check_installed(console, installing):
    """guest.sh's install_and_check, from `installing` on: the install left the unit enabled
    and running, and keep-alives went out before the promises were checked."""
    assert fact(console, "enabled") == "enabled"
    assert fact(console, "active") == "active"
    assert console.at(PING, installing, console.step("promises checked"))


@pytest.mark.parametrize("arch", KERNELS)
def test_install_enables_and_starts_the_unit(system, measure, arch):
    c = package(system, arch)
    measure(f"image built in {debian.build_seconds(arch)} s; the test hook began "
            f"{c.step('scenario (package|compat)'):.1f} s after QEMU's start")
    # dpkg starts the daemon before it returns, and the journal's lines reach the console
    # through a relay of their own: they may come before the "installed" step.
    installing = c.step("install vigilor.deb")
    check_installed(c, installing)
    # Lines reach the journal only through the console process, so its pipe, fork and
    # prctl passed the unit's system call filter.
    assert texts(c, f"{STARTED}|^journal: Debug mode", installing)[:2] == [
        f"journal: {messages.started(5, 2)}", f"journal: {messages.debug_mode(True)}"]


@pytest.mark.parametrize("arch", KERNELS)
@pytest.mark.parametrize("name, value", [
    ("sched", "policy=1 priority=1"),  # SCHED_FIFO
    ("oom_score_adj", "-1000"),
    ("NoNewPrivs", "1"),
    ("Seccomp", "2"),  # a filter in force
    ("memory-locked", "yes"),
    *((cap, ZERO_CAPS) for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")),
    *((f"own-{ns}", "yes") for ns in ("mnt", "net", "ipc", "uts")),
    ("usr-read-only", "yes"),
    ("etc-read-only", "yes"),
    ("home-mode", "0"),
    ("tmp-program", ("refused", "unwritable")),  # nothing it writes to its /tmp runs
    ("usr-program", "runs"),  # while an installed one runs there
    ("device-vda", "denied"),
    ("sandbox-warnings", "0"),
])
def test_unit_promises_hold_at_run_time(system, arch, name, value):
    # value: the one expected, or a tuple of those that keep the promise.
    assert fact(package(system, arch), name) in (value if isinstance(value, tuple) else (value,))


@pytest.mark.parametrize("arch", KERNELS)
def test_daemon_is_the_packages_build(system, arch):
    # On the arm64 kernel too, the 32-bit daemon: the compat layer is what runs it.
    assert fact(package(system, arch), "exe") == EXE[arch]


@pytest.mark.parametrize("arch", KERNELS)
def test_security_exposure_in_the_guest(system, measure, arch):
    exposure = fact(package(system, arch), "security")
    measure(f"systemd-analyze security in the guest: {exposure}")
    assert float(exposure.split()[0]) <= 0.9


def check_restarts(console, measure, started_line, ping_line, label=""):
    """Checks guest.sh's crash_three_times: after each kill -9 a new daemon started (before
    the guest saw its pid, with two seconds for the line's way through the journal, which
    took over one under the compat layer on a loaded machine) and fed; measures each
    restart."""
    for i in (1, 2, 3):
        kill = console.step(f"kill -9 {i}")
        started = console.at(started_line, after=kill)
        assert started and started[0] < console.step(f"restarted {i}") + 2
        # The kernel's keep-alive at the close, then the new instance's first: the gap a
        # watchdog timeout must outlast.
        closed, pinged = console.at(CLOSED, after=kill), console.at(ping_line, after=started[0])
        assert closed and pinged
        measure(f"{label}kill -9 #{i}: started again {started[0] - kill:.2f} s later, "
                f"{pinged[0] - closed[0]:.2f} s without a keep-alive")


@pytest.mark.parametrize("arch", KERNELS)
def test_crash_is_restarted_before_the_watchdog_fires(system, measure, arch):
    c = package(system, arch)
    check_restarts(c, measure, STARTED, PING)
    assert not c.at(FIRED, c.step("kill -9 1"), c.step("crashes done"))


@pytest.mark.parametrize("arch", ARCHES)
def test_upgrade_over_a_running_daemon_does_not_fire(system, arch):
    c = system("package", arch)
    upgrade = c.step("install vigilor-upgrade.deb")
    assert fact(c, "version-vigilor-upgrade.deb") == fact(c, "version-vigilor.deb") + "+1"
    assert fact(c, "upgraded-pid") == "new"  # restarted into the new files
    assert c.at(STARTED, upgrade)
    assert not c.at(FIRED, upgrade, c.step("upgrade done"))


@pytest.mark.parametrize("arch", KERNELS)
def test_stop_fires_within_the_timeout(system, measure, arch):
    c = package(system, arch)
    fires = c.at(FIRED, c.step("stop"), c.step("stop done"))
    assert len(fires) == 1
    measure(f"fired {fire_delay(c, fires[0]):.2f} s after the last keep-alive")
    assert fire_delay(c, fires[0]) <= TIMEOUT + 1


@pytest.mark.parametrize("arch", ARCHES)
def test_removal_leaves_the_running_daemon(system, arch):
    c = system("package", arch)
    removed = c.step("removed")
    assert fact(c, "removed") == "deinstall ok config-files"
    assert fact(c, "still-running") == "yes"
    assert len(c.at(PING, removed, c.step("end"))) >= 5
    assert not c.at(f"{FIRED}|{RESET}", removed)
    assert c.at(POWER_DOWN, c.step("end"))


@pytest.mark.parametrize("arch", ARCHES)
def test_debug_mode_pings_for_three_timeouts(system, measure, arch):
    # Every cycle sleeps and every logged keep-alive reads the clock: a pause that the
    # unit's system call filter refused would end the daemon with status 1, never
    # restarted, and the keep-alives with it.
    c = system("package", arch)
    end = c.step("end")
    pings = c.at(PING, c.step("start"), end)
    assert pings
    gap = longest_gap(c, pings[0], end)
    measure(f"DEBUG=true: {len(pings)} keep-alives in {end - pings[0]:.1f} s, at most "
            f"{gap:.2f} s apart")
    assert end - pings[0] > 3 * TIMEOUT
    assert gap < TIMEOUT
    assert not c.at(journal("Failed to .*"))


@pytest.mark.parametrize("arch", [pytest.param("armhf-on-arm64", marks=pytest.mark.cross)])
def test_keepalives_at_the_floor_under_compat(system, measure, arch):
    # An interval of 0 (the 100 ms floor) in debug mode: each cycle's pause, clock read and
    # line pass the unit's filter through the compat layer ten times a second. A call the
    # filter refused would end the daemon (a failed pause: status 1, never restarted), or
    # leave it spinning without its pause; a failed keep-alive would say so.
    c = package(system, arch)
    begin, end = c.step("floor") + 1, c.step("promises checked")
    pings = c.at(PING, begin, end)
    gap = longest_gap(c, begin, end)
    measure(f"at the floor under compat: {len(pings) / (end - begin):.1f} keep-alives a second "
            f"for {end - begin:.1f} s, at most {gap:.2f} s apart on arrival")
    assert fact(c, "floor-pid") == "same"
    assert fact(c, "floor-restarts") == "0"
    assert 3 * (end - begin) <= len(pings) <= 15 * (end - begin)
    assert gap < TIMEOUT
    assert not c.at(journal("Failed to .*"))
    assert not c.at(FIRED, c.step("install vigilor.deb"), c.step("stop"))


# SystemCallArchitectures=native is the arch systemd was built for, the userland's: on an
# armhf system with a 64-bit kernel it lets the 32-bit calls through, and refuses none of
# a 64-bit program's (which that kernel runs): an armhf systemd knows no 64-bit arch. That
# is why nothing the daemon could write may run from its sandbox (tmp-program above).
@pytest.mark.parametrize("arch", [pytest.param("armhf-on-arm64", marks=pytest.mark.cross)])
@pytest.mark.parametrize("name, value", [("arm64-program", "runs"),
                                         ("arm64-program-native", "runs"),
                                         ("armhf-program-native", "runs")])
def test_native_architecture_is_the_userlands(system, arch, name, value):
    assert fact(package(system, arch), name) == value


@pytest.mark.parametrize("arch, scenario, end", [
    pytest.param("amd64", "poweroff", POWER_DOWN, id="amd64-poweroff"),
    pytest.param("amd64", "reboot", RESTARTING, id="amd64-reboot"),
    pytest.param("armhf", "poweroff", POWER_DOWN, id="armhf-poweroff", marks=pytest.mark.cross),
])
def test_shutdown_with_a_slow_service_ends_without_a_reset(system, measure, arch, scenario, end):
    c = system(scenario, arch)
    shutdown = c.step(scenario)
    ends = c.at(end, after=shutdown)
    assert ends, f"no '{end}' on the console"
    assert not c.at(f"{FIRED}|{RESET}")
    closed = c.at(CLOSED, after=shutdown)
    assert closed  # vigilor ended in the final kill, not at the start
    measure(f"the end {ends[0] - shutdown:.1f} s after {scenario} began, vigilor's end "
            f"{closed[0] - shutdown:.1f} s after it")
    # The slow service alone takes three timeouts: fed all that time.
    assert closed[0] - shutdown > 3 * TIMEOUT


# A hung poweroff is reset by the device itself, one timeout after vigilor's end; a hung
# reboot by systemd's shutdown watchdog, which takes the device over once vigilor is gone
# (RebootWatchdogSec=, set to 20 s there).
@pytest.mark.parametrize("scenario, after_end", [("hang", (0, TIMEOUT + 1)),
                                                 ("hang-reboot", (TIMEOUT + 1, 20 + 2))])
def test_shutdown_that_hangs_for_good_ends_in_a_reset(system, measure, scenario, after_end):
    c = system(scenario)
    shutdown = c.step(scenario)
    closed = c.at(CLOSED, after=shutdown)
    hook = c.at("vm: shutdown hook hangs$", after=shutdown)
    resets = c.at(RESET, after=shutdown)
    assert closed and hook and resets
    assert not c.at(f"{POWER_DOWN}|{RESTARTING}")
    # The stop that hangs is ended by its stop timeout (10 s here) while vigilor feeds;
    # then the final kill ends vigilor, and the hung rest is reset.
    measure(f"vigilor ended {closed[0] - shutdown:.1f} s after the shutdown began; "
            f"reset {resets[0] - closed[0]:.2f} s after vigilor's end")
    assert closed[0] - shutdown > 10
    assert after_end[0] < resets[0] - closed[0] <= after_end[1]


def test_coexistence_with_systemds_runtime_watchdog(system):
    c = system("coexistence")
    assert fact(c, "watchdog-state") == "active"  # systemd holds and feeds it
    # One start, which finds the device busy and exits with status 1: never restarted
    # (RestartPreventExitStatus=1).
    assert fact(c, "busy-lines") == "1"
    assert fact(c, "exit-status") == "1"
    assert fact(c, "restarts") == "0"
    assert fact(c, "active") == "failed"
    # The machine stays up: 20 s after the unit failed, no reset, and the poweroff.
    assert not c.at(f"{FIRED}|{RESET}")
    assert c.at(POWER_DOWN, after=c.step("end"))


def test_driver_loaded_late_is_fed(system, measure):
    c = system("late-driver")
    # Installed without a driver: the start is skipped, not failed, and never retried.
    assert fact(c, "active-without-driver") == "inactive"
    assert fact(c, "condition-without-driver") == "no"
    load, end = c.step("modprobe softdog"), c.step("fed")
    assert not c.at(journal(messages.OPEN_FAILED.pattern))
    pings = c.at(PING, load, end)
    assert pings
    measure(f"first keep-alive {pings[0] - load:.2f} s after softdog's load")
    assert pings[0] - load < TIMEOUT
    # Fed from then on, four timeouts long, by the one instance the device's arrival started.
    assert end - pings[0] > 3 * TIMEOUT
    assert longest_gap(c, pings[0], end) < TIMEOUT
    assert not c.at(f"{FIRED}|{CLOSED}", load, end)
    assert fact(c, "active") == "active"
    assert fact(c, "restarts") == "0"


@pytest.mark.parametrize("state, active", [("disabled", "inactive"), ("enabled", "active")])
def test_device_arrival_starts_only_an_enabled_unit(system, state, active):
    assert fact(system("late-driver"), f"arrival-while-{state}") == active


@pytest.mark.parametrize("target", ["rescue", "emergency"])
def test_isolate_keeps_the_daemon_feeding(system, measure, target):
    c = system("isolate")
    begin, leave = c.step(f"isolate {target}.target"), c.step(f"leave {target}.target")
    # The isolate happened: the target is reached, the normal system is stopped.
    assert fact(c, f"{target}-target") == "active"
    assert fact(c, f"{target}-multi-user") == "inactive"
    # The same process, feeding all along, three timeouts long.
    assert fact(c, f"{target}-pid") == "same"
    assert leave - begin > 3 * TIMEOUT
    gap = longest_gap(c, begin, leave)
    measure(f"{target}.target: {len(c.at(PING, begin, leave))} keep-alives in "
            f"{leave - begin:.1f} s, at most {gap:.2f} s apart")
    assert gap < TIMEOUT
    assert not c.at(f"{FIRED}|{CLOSED}", begin, leave)


def test_crash_during_a_storage_hang_is_restarted_at_once(system, measure):
    # The isolate boot's end: the setting files' storage hangs, so the settings readers sleep
    # uninterruptibly, and the daemon is killed. Its reader cannot die before the storage
    # answers; the restart must not wait for it.
    c = system("isolate")
    assert fact(c, "hung-reader-state") == "D"
    kill, resume = c.step("kill -9 during the hang"), c.step("resume the settings storage")
    end = c.step("end")
    started = c.at(STARTED, after=kill)
    assert started
    fires = c.at(FIRED, kill, end)
    measure(f"kill -9 while storage hung for {resume - kill:.0f} s: started again "
            f"{started[0] - kill:.2f} s later, {len(fires)} fires (noboot), the first "
            f"{fires[0] - kill if fires else float('nan'):.1f} s after the kill; systemd's "
            f"left-over process lines: {fact(c, 'left-over-lines')}")
    # Started while the old reader, still in the control group, hung on; the new daemon's
    # own reader hangs too. Nothing has told it whether to feed, and it feeds on no guess:
    # the watchdog, armed all along, fires (noboot here: the machine would be reset), as it
    # would for a daemon reading in-line.
    assert started[0] < resume
    assert fact(c, "leftover-reader") == "D 1"
    assert fact(c, "leftover-cgroup") == "/system.slice/vigilor.service"
    assert fact(c, "new-reader-state") == "D"
    assert c.at(PING, started[0], resume) == []
    assert fires and fires[0] - kill <= TIMEOUT + 2
    # Once the storage answers, the old reader ends; the new daemon decides, and feeds.
    assert fact(c, "leftover-after-resume") == "gone"
    assert fact(c, "restarts-after-hang") == "1"
    assert c.at(PING, resume, resume + TIMEOUT)


def test_container_image_builds_offline(system, measure):
    c = system("container")
    build, built = c.step("build"), c.step("built")
    measure(f"podman build took {built - build:.1f} s")
    assert c.texts("^podman: COMMIT vigilor$")


def test_container_setting_change_takes_effect(system):
    c = system("container")
    change = c.step("printf 1 > /corvelline/user-meta/tazu.ping-interval")
    pings = c.at(PING, change + 1.5, c.step("back to the default interval"))
    assert len(pings) >= 3
    assert max(b - a for a, b in zip(pings, pings[1:])) < 1.5


def test_container_is_no_oom_victim_and_locks_its_memory(system, measure):
    # The run command of vigilor(8): its OOM score and a memory limit that lets mlockall
    # pass without a capability.
    c = system("container")
    measure(f"in the container: VmLck {fact(c, 'container-vmlck')}")
    assert fact(c, "container-oom") == "-1000"
    assert int(fact(c, "container-vmlck").split()[0]) > 0


def test_container_crash_is_restarted_before_the_watchdog_fires(system, measure):
    c = system("container")
    kill = c.step("kill -9 always")
    started = c.at(STARTED, after=kill)
    assert started
    measure(f"--restart always: started again {started[0] - kill:.2f} s after kill -9")
    assert not c.at(FIRED, kill, c.step("podman stop always"))


@pytest.mark.parametrize("action, name", [("podman kill", "plain"), ("podman stop", "always"),
                                          ("podman stop", "init")])
def test_container_ended_lets_the_watchdog_fire(system, measure, action, name):
    c = system("container")
    begin = c.step(f"{action} {name}")
    fires = c.at(FIRED, after=begin)
    assert fires
    delay = fire_delay(c, fires[0])
    if action == "podman stop":
        measure(f"podman stop {name}: took {int(fact(c, f'stop-{name}-ms')) / 1000:.1f} s, "
                f"fired {fires[0] - begin:.1f} s after it began, {delay:.2f} s after the "
                "last keep-alive")
    else:
        measure(f"{action}: fired {delay:.2f} s after the last keep-alive")
    assert delay <= TIMEOUT + 1


# A busy machine on slow flash (see guest.sh's "pressure"): 512 MiB, no swap, softdog at 6 s
# (so a 3 s interval), the disk capped by the host at 2 MiB/s and 50 operations/s during
# the load, lifted after it. The kernel preempts itself for a realtime task (preempt=full):
# with Debian's default, voluntary preemption, a woken daemon waits for the running task's
# kernel path to yield, and under emulation, where the kernel's code runs tens of times
# slower than its clocks, a task's reclaim held it for 1.6 s in one run (measured as below);
# no program can preempt the kernel.
PRESSURE = {"memory": 512, "disk_limits": {"load": (2 * 1024 * 1024, 50), "load done": (0, 0)},
            "kernel_args": "preempt=full"}
CAP_KIB = 2 * 1024


def ping_clock(line):
    """The daemon's UTC time (whole seconds) in its keep-alive line, as seconds."""
    return datetime.datetime(*map(int, messages.PING.fullmatch(line).groups()),
                             tzinfo=datetime.timezone.utc).timestamp()


@pytest.mark.slow
def test_busy_machine_on_slow_flash_is_not_reset(system, measure):
    c = system("pressure", **PRESSURE)
    load, done = c.step("load"), c.step("load done")
    fires = c.at(FIRED, load, c.step("end"))
    # The daemon's own lines, which this scenario sends straight to the console: its clock
    # says when each keep-alive went out, whenever the line got through.
    pings = [(t, ping_clock(line)) for t, line in c.lines
             if load <= t < done and matches(messages.PING, line)]
    gaps = list(zip(pings, pings[1:]))
    measure(f"{done - load:.0f} s of load: {len(fires)} fires of softdog (6 s), "
            f"{len(pings)} keep-alive lines, at most "
            f"{max((b[1] - a[1] for a, b in gaps), default=float('nan')):.0f} s apart by the "
            f"daemon's clock, {max((b[0] - a[0] for a, b in gaps), default=float('nan')):.1f} s "
            "by their arrival")
    # From the kernel's trace of the daemon: a late keep-alive is its own wait, in a system
    # call; or the kernel's, between waking it and letting it run; or a timer that fired
    # late, a pause far over the interval: the whole guest held up (its host busy, say).
    measure(f"the daemon under the load ({fact(c, 'preempt')} preemption): at most "
            f"{fact(c, 'wake-to-run-max')} from its wake-up to running, its longest pause "
            f"{fact(c, 'pause-max')} (3 s asked), its longest other system call "
            f"{fact(c, 'syscall-max')} (but its bounded waits)")
    measure(f"the daemon before / after the load: major faults {fact(c, 'majflt-before')} / "
            f"{fact(c, 'majflt-after')}, VmLck {fact(c, 'VmLck-before')} / "
            f"{fact(c, 'VmLck-after')}, VmRSS {fact(c, 'VmRSS-before')} / {fact(c, 'VmRSS-after')}")
    assert not fires
    assert fact(c, "same-pid") == "yes"
    assert fact(c, "restarts") == "0"


@pytest.mark.slow
def test_pressure_scenario_holds_memory_and_caps_the_disk(system, measure):
    # Without these the scenario would prove nothing: a disk at its own speed, memory to
    # spare. The cap lets a burst of a tenth of a second's worth through at first.
    c = system("pressure", **PRESSURE)
    read = int(fact(c, "direct-read-KiBps"))
    stall = int(fact(c, "memory-stall-us")) / 1e6
    measure(f"direct read under the cap of {CAP_KIB} KiB/s: {read} KiB/s; "
            f"{fact(c, 'MemAvailable-before')} available before the load; during it, "
            f"{stall:.1f} s in which every task waited for memory, {fact(c, 'oom-kills')} OOM kills")
    assert read < CAP_KIB * 1.5
    # Measured by the kernel: a sample taken by a process in the guest comes as late as the
    # load lets it run (a "midway" one came 120 s late, after the load, and showed memory
    # to spare).
    assert stall > 0
