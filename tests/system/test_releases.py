"""The package and the unit on Debian 11 (armhf, the target: systemd 247, kernel 5.10) and
Debian 13 (amd64: systemd 257, kernel 6.12), each on its own release's kernel and with /var
on a disk of its own, against the kernel's softdog (5 s timeout). One QEMU run per release,
guest.sh's "release", boots twice: the first boot installs, checks the promises, crashes,
stops, removes and reboots; the second reinstalls and powers off with a slow service.

A scenario of its own rather than test_system.py's: there each scenario is a boot of its
own, and these checks in one run of two boots take a third of the time of the three boots
(package, poweroff, a reinstall after a reboot) they would take there.
"""
import pytest

from harness import system as debian
from harness.device import CLOSED, FIRED, POWER_DOWN, RESET, TIMEOUT
from test_system import (PING, RESTARTING, STARTED, check_installed, check_restarts, fact,
                         fire_delay, texts)

pytestmark = pytest.mark.system

# Each release's system (harness.system.SYSTEMS), its systemd and its kernel's version.
RELEASES = [pytest.param("bullseye-armhf", "247", "5.10.", marks=pytest.mark.cross,
                         id="bullseye-armhf"),
            pytest.param("trixie-amd64", "257", "6.12.", id="trixie-amd64")]
NAMES = [pytest.param(p.values[0], marks=p.marks, id=p.id) for p in RELEASES]
# What a program written where the daemon can write shows when run: refused, or it could
# not be written there at all.
NOT_RUN = ("refused", "unwritable")


@pytest.fixture
def release(system):
    """release(NAME): the Console of the release scenario's QEMU run on system NAME."""
    return lambda name: system("release", name, reboots=True)


def boots(console):
    """The times of the first and the second boot's test hook."""
    return console.step("boot 1"), console.step("boot 2")


@pytest.mark.parametrize("name, systemd, kernel", RELEASES)
def test_release_install_enables_and_starts_the_unit(release, measure, name, systemd, kernel):
    c = release(name)
    first, second = boots(c)
    measure(f"{name}: image built in {debian.build_seconds(name)} s; systemd "
            f"{fact(c, 'systemd')}, kernel {fact(c, 'kernel-release')}; the test hook began "
            f"{c.step('scenario release', 2)[0]:.1f} s after QEMU's start, the second boot's "
            f"{second - c.step('reboot'):.1f} s after the reboot began")
    assert set(c.texts("^fact: systemd=")) == {f"fact: systemd={systemd}"}
    assert fact(c, "kernel-release").startswith(kernel)
    # /var is its own ext4 disk on both boots, mounted from fstab.
    mounts = [line.split("=", 1)[1] for line in c.texts("^fact: var-mount=")]
    assert len(mounts) == 2 and all(m.startswith("ext4 /dev/vd") for m in mounts), mounts
    installing = c.step("install vigilor.deb", 2)[0]
    check_installed(c, installing)
    assert c.at(STARTED, installing, second)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("fact_name, value", [
    ("sched", "policy=1 priority=1"),  # SCHED_FIFO
    ("oom_score_adj", "-1000"),
    ("NoNewPrivs", "1"),
    ("Seccomp", "2"),  # a filter in force
    ("memory-locked", "yes"),  # VmLck above 0 kB
    ("usr-program", "runs"),  # while nothing it could write runs (below)
    ("sandbox-memfd-create", "refused"),
])
def test_release_promises_hold(release, name, fact_name, value):
    assert fact(release(name), fact_name) == value


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("place", ["tmp", "var-tmp", "dev-shm", "memfd"])
def test_release_nothing_the_daemon_could_write_runs(release, measure, name, place):
    # Two looks at a program written there: in the daemon's own mount namespace (ns-exec-*;
    # a memfd has none), and written and run by a copy of the unit under all its properties
    # (sandbox-exec-*). Where the unit's sandbox lets it run (a noexec it cannot have on
    # this systemd), the daemon's own filter must be in force: one more than the unit's.
    c = release(name)
    seen = [fact(c, f"{way}-exec-{place}") for way in ("ns", "sandbox")]
    seen = [value for value in seen if value is not None]
    own, unit = fact(c, "seccomp-filters"), fact(c, "sandbox-seccomp-filters")
    measure(f"{name}: a program in {place}: {' / '.join(seen)} (namespace / unit's sandbox); "
            f"seccomp filters: the daemon's {own}, the unit's {unit}")
    assert seen
    if not all(value in NOT_RUN for value in seen):
        assert int(own) > int(unit), "it runs, and the daemon adds no filter of its own"


@pytest.mark.parametrize("name", NAMES)
def test_release_nothing_stops_the_unit_with_a_mount(release, measure, name):
    # A unit it requires or is bound to (var.mount, say, which a sandbox option can pull in)
    # is stopped early in a shutdown, and the unit with it.
    c = release(name)
    measure(f"{name}: VmLck {fact(c, 'VmLck')}")
    deps = [line.split("=", 1)[1] for line in c.texts("^fact: stopped-with=")]
    assert len(deps) == 2
    assert not [unit for line in deps for unit in line.split() if unit.endswith(".mount")], deps


@pytest.mark.parametrize("name", NAMES)
def test_release_crash_is_restarted_before_the_watchdog_fires(release, measure, name):
    c = release(name)
    check_restarts(c, measure, STARTED, PING, f"{name}: ")
    assert not c.at(FIRED, c.step("kill -9 1"), c.step("crashes done"))


@pytest.mark.parametrize("name", NAMES)
def test_release_stop_fires_within_the_timeout(release, measure, name):
    c = release(name)
    fires = c.at(FIRED, c.step("stop"), c.step("stop done"))
    assert len(fires) == 1
    measure(f"{name}: stop fired {fire_delay(c, fires[0]):.2f} s after the last keep-alive")
    assert fire_delay(c, fires[0]) <= TIMEOUT + 1


@pytest.mark.parametrize("name", NAMES)
def test_release_reinstall_after_removal_and_reboot_guards_again(release, measure, name):
    c = release(name)
    first, second = boots(c)
    assert fact(c, "removed") == "deinstall ok config-files"
    assert fact(c, "still-running") == "yes"
    # The removed package's daemon fed until the reboot, which restarted the machine.
    assert not c.at(f"{FIRED}|{RESET}", c.step("removed"), c.step("reboot"))
    assert c.at(RESTARTING, c.step("reboot"), second)
    reinstall = c.step("install vigilor.deb", 2)[1]
    measure(f"{name}: after the removal and the reboot, before the reinstall: "
            f"{fact(c, 'unit-before-reinstall')}")
    assert fact(c, "daemon-before-reinstall") == "none"
    assert fact(c, "reinstalled-enabled") == "enabled"
    assert fact(c, "reinstalled-active") == "active"
    assert texts(c, STARTED, reinstall)
    assert c.at(PING, reinstall, c.step("poweroff"))


@pytest.mark.parametrize("name", NAMES)
def test_release_slow_poweroff_is_fed_to_the_end(release, measure, name):
    # softdog resets for real on the second boot; a service takes three timeouts to stop,
    # and /var, a disk of its own, is unmounted during the power-off.
    c = release(name)
    poweroff = c.step("poweroff")
    down = c.at(POWER_DOWN, after=poweroff)
    assert down, f"no '{POWER_DOWN}' on the console"
    assert not c.at(f"{FIRED}|{RESET}", boots(c)[1])
    closed = c.at(CLOSED, after=poweroff)
    assert closed  # vigilor ended in the final kill, not at the start
    measure(f"{name}: power-off {down[0] - poweroff:.1f} s, vigilor's end "
            f"{closed[0] - poweroff:.1f} s after it began and {down[0] - closed[0]:.2f} s "
            "before 'reboot: Power down'")
    assert closed[0] - poweroff > 3 * TIMEOUT
