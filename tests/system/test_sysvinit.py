"""The package's init script in a real Debian 12 with sysvinit as PID 1 (sysvinit-core, no
systemd), amd64, against the kernel's softdog (5 s timeout). The guest half is guest.sh's
sysv-* scenarios, which set DEBUG=true and OUTPUT=/dev/console in /etc/default/vigilor: the
daemon's own lines, every keep-alive too, come straight onto the console."""
import re

import pytest

from harness import messages
from harness import system as debian
from harness.device import CLOSED, FIRED, POWER_DOWN, RESET, TIMEOUT
from test_system import check_restarts, fact
from test_system import fire_delay as fire_delay_of
from test_system import longest_gap as longest_gap_of

pytestmark = pytest.mark.system

PING = messages.PING
STARTED = re.compile(re.escape(messages.started(TIMEOUT, TIMEOUT // 2)))
KEEPALIVE = f"{PING.pattern}$|{CLOSED}"
# The read-only remount of / at the end of a shutdown, refused while a file on it is held
# open for writing, or a deleted file is still open.
BUSY = r"busy"
# sendsigs' line, once it has ended every process not on its omit list.
SENDSIGS = r"^Asking all remaining processes to terminate"


@pytest.fixture(scope="module")
def sysv(system):
    """sysv(SCENARIO): the Console of the sysvinit image's boot that ran SCENARIO."""
    return lambda scenario: system(scenario, "amd64", "sysvinit")


def longest_gap(console, begin, end):
    """test_system's longest_gap, for the daemon's own lines."""
    return longest_gap_of(console, begin, end, KEEPALIVE)


def fire_delay(console, fired):
    """test_system's fire_delay, for the daemon's own lines."""
    return fire_delay_of(console, fired, KEEPALIVE)


def test_install_starts_the_init_script(sysv, measure):
    c = sysv("sysv-package")
    measure(f"sysvinit image built in {debian.build_seconds('amd64', 'sysvinit')} s; the test "
            f"hook began {c.step('scenario sysv-package'):.1f} s after QEMU's start")
    assert fact(c, "init") in ("/sbin/init", "/usr/sbin/init")  # sysvinit's, not systemd
    # The line is looked for up to "promises checked", 3 s on, not to "installed": the init
    # script starts the daemon in the background, and its line reaches the console after
    # the daemon opened the device, which may be after dpkg returned.
    install, checked = c.step("install vigilor.deb"), c.step("promises checked")
    assert c.at(STARTED, install, checked)
    assert c.at(messages.debug_mode(True), install)
    assert c.at(PING, install, checked)
    status, line = fact(c, "status").split(" ", 1)
    assert status == "0" and line.endswith("vigilor is running.")


def test_started_in_rcs_after_udev_and_kmod_and_never_stopped(sysv):
    c = sysv("sysv-package")
    # One start link, in rcS, and no stop link in any runlevel.
    links = fact(c, "links").split()
    assert len(links) == 1 and re.fullmatch(r"rcS\.d/S\d\dvigilor", links[0])
    order = {link[3:]: int(link[1:3]) for link in fact(c, "rcS").split()
             if re.match(r"S\d\d", link)}
    assert order["vigilor"] > order["udev"]
    assert order["vigilor"] > order["kmod"]


@pytest.mark.parametrize("name, value", [
    ("sched", "policy=1 priority=1"),  # SCHED_FIFO
    ("oom_score_adj", "-1000"),
    ("omitted", "yes"),  # its pid in /run/sendsigs.omit.d
    ("respawned-sched", "policy=1 priority=1"),  # the inittab entry's daemon
    ("respawned-oom_score_adj", "-1000"),
])
def test_init_script_promises_hold_at_run_time(sysv, name, value):
    assert fact(sysv("sysv-package"), name) == value


def test_upgrade_restarts_into_the_new_binary(sysv, measure):
    c = sysv("sysv-package")
    upgrade, done = c.step("install vigilor-upgrade.deb", count=2)[0], c.step("upgrade done")
    assert fact(c, "version-vigilor-upgrade.deb") == fact(c, "version-vigilor.deb") + "+1"
    assert fact(c, "upgraded-pid") == "new"
    assert c.at(STARTED, upgrade, done)
    assert not c.at(FIRED, upgrade, done)
    measure(f"upgrade: at most {longest_gap(c, upgrade, done):.2f} s without a keep-alive")


def test_crash_without_a_respawn_entry_fires(sysv, measure):
    c = sysv("sysv-package")
    kill, done = c.step("kill -9 alone"), c.step("crash alone done")
    fires = c.at(FIRED, kill, done)
    assert len(fires) == 1
    measure(f"kill -9 without respawn: fired {fire_delay(c, fires[0]):.2f} s after the "
            "last keep-alive")
    assert fire_delay(c, fires[0]) <= TIMEOUT + 1


def test_a_dead_daemons_pid_is_never_spared(sysv):
    # The pid file, sendsigs' omit list, goes with the daemon: a process given its pid
    # later (here at once, through ns_last_pid) would be spared at the shutdown otherwise.
    c = sysv("sysv-package")
    assert fact(c, "pidfile-after-crash") == "none"
    assert fact(c, "squatter") == "has the pid"
    assert fact(c, "squatter-omitted") == "no"
    assert fact(c, "status-after-crash").startswith("3 ")  # "not running"


def test_inittab_entry_takes_over_and_respawns_crashes(sysv, measure):
    c = sysv("sysv-package")
    begin, end = c.step("inittab respawn"), c.step("crashes done")
    # The entry the init script shows lists every runlevel, single-user's S too.
    _, levels, action, _ = fact(c, "inittab-entry").split(":", 3)
    assert set(levels) == set("S0123456") and action == "respawn"
    # The entry's daemon replaced the init script's, and init (PID 1) is its parent.
    assert fact(c, "taken-over") == "yes"
    # Its start-up line is looked for up to the first kill, not to "taken over": the pid file
    # is written before the daemon runs, and its line reaches the console after that.
    first_kill = c.step("kill -9 1")
    assert c.at(STARTED, begin, first_kill)
    assert not c.at(f"{messages.OPEN_FAILED.pattern}|respawning too fast", begin, first_kill)
    check_restarts(c, measure, STARTED, PING, "inittab respawn, ")
    assert not c.at(FIRED, begin, end)
    assert fact(c, "status-respawned").startswith("0 ")


def test_upgrade_under_the_inittab_entry_respawns_the_new_binary(sysv, measure):
    c = sysv("sysv-package")
    upgrade = c.step("install vigilor-upgrade.deb", count=2)[1]
    done = c.step("respawned upgrade done")
    assert fact(c, "respawned-upgrade") == "new"
    assert len(c.at(STARTED, upgrade, done)) == 1  # one new daemon, no instance fighting it
    assert not c.at(f"{FIRED}|{messages.OPEN_FAILED.pattern}|respawning too fast", upgrade)
    assert fact(c, "status-respawned-upgrade").startswith("0 ")
    measure(f"upgrade under inittab: at most {longest_gap(c, upgrade, done):.2f} s without a "
            "keep-alive")


def test_removing_the_inittab_entry_hands_the_device_over(sysv, measure):
    # vigilor(8)'s removal: the entry deleted and "telinit q". init ends the entry's
    # processes, and an instance of the init script's own goes on feeding.
    c = sysv("sysv-package")
    remove, done = c.step("remove the entry"), c.step("hand-over done")
    assert fact(c, "handed-over") == "yes"
    assert fact(c, "entry-processes") == "0"
    assert len(c.at(STARTED, remove, done)) == 1
    assert not c.at(f"{FIRED}|{messages.OPEN_FAILED.pattern}", remove, done)
    assert len(c.at(PING, c.step("entry removed"), done)) >= 4
    assert fact(c, "status-handed-over").startswith("0 ")
    measure(f"entry removed: at most {longest_gap(c, remove, done):.2f} s without a keep-alive")


def test_single_user_mode(sysv, measure):
    # "telinit S" ends only init's own entries' processes: the boot's daemon feeds on.
    # rc 1's killprocs ("telinit 1") ends every process: the entry's daemon is restarted by
    # init and feeds on in runlevel S; without the entry (after its removal there, which
    # hands over as in runlevel 2) the daemon ends, and the watchdog fires, as vigilor(8)
    # says.
    c = sysv("sysv-single")
    to_s, entry = c.step("telinit S alone"), c.step("telinit 1 with the entry")
    single = c.step("single-user with the entry")
    remove, alone = c.step("remove the entry"), c.step("telinit 1 alone")
    assert fact(c, "runlevel-S").endswith(" S")
    assert fact(c, "boot-daemon-in-S") == "same"
    assert fact(c, "runlevel-entry").endswith(" S")
    assert c.at(STARTED, entry, single), "the entry's daemon was not restarted in rc 1"
    assert not c.at(FIRED, to_s, alone)
    assert fact(c, "status-single-entry").startswith("0 ")
    assert fact(c, "single-handed-over") == "yes"
    measure(f"single-user mode: at most {longest_gap(c, to_s, entry):.2f} s without a "
            f"keep-alive through telinit S, {longest_gap(c, entry, remove):.2f} s through "
            "telinit 1 with the entry")
    assert fact(c, "runlevel-alone").endswith(" S")
    assert len(c.at(FIRED, alone, c.step("poweroff"))) == 1
    assert not fact(c, "status-single-alone").startswith("0 ")


def test_a_daemon_without_a_device_leaves_no_pid_file(sysv):
    c = sysv("sysv-remove")
    assert c.at(messages.OPEN_FAILED, c.step("install vigilor.deb"), c.step("modprobe softdog"))
    assert fact(c, "pidfile-without-device") == "none"


def test_removal_leaves_the_running_daemon(sysv):
    c = sysv("sysv-remove")
    removed, poweroff = c.step("removed"), c.step("poweroff")
    assert fact(c, "removed") == "deinstall ok config-files"
    assert fact(c, "still-running") == "yes"
    assert len(c.at(PING, removed, poweroff)) >= 5
    assert longest_gap(c, removed, poweroff) < TIMEOUT
    assert not c.at(f"{FIRED}|{RESET}|{CLOSED}", removed, poweroff)
    # Found by its pid file with its binary gone.
    status, line = fact(c, "status-after-removal").split(" ", 1)
    assert status == "0" and line.endswith("vigilor is running.")


def test_shutdown_after_removal_feeds_to_the_power_down(sysv, measure):
    # Still on sendsigs' omit list: ended there, it would leave the rest of the shutdown to
    # its last keep-alive, which a loaded emulated machine outlasted (5.1 s after it). Its
    # deleted binary keeps / from the read-only remount instead, this once.
    c = sysv("sysv-remove")
    assert fact(c, "omitted-after-removal") == "yes"
    poweroff = c.step("poweroff")
    sendsigs, ends = c.at(SENDSIGS, after=poweroff), c.at(POWER_DOWN, after=poweroff)
    assert sendsigs and ends
    assert not c.at(f"{FIRED}|{RESET}|{CLOSED}", poweroff)
    measure(f"after removal: power-down {ends[0] - sendsigs[0]:.2f} s after sendsigs, "
            f"{ends[0] - poweroff:.1f} s after poweroff began; / busy at the read-only "
            f"remount: {'yes' if c.at(BUSY, poweroff) else 'no'}")


def test_poweroff_with_slow_stops_ends_without_a_reset(sysv, measure):
    # Two stops that each outlast the watchdog's timeout: slow-stop among the services,
    # late-stop after sendsigs. The daemon's helper processes are not on the omit list, so
    # sendsigs ends them (each is replaced, and the new one may be ended again) and its lines
    # may end there; the keep-alives do not, and with soft_noboot=0 any gap of a timeout
    # would reset the machine.
    c = sysv("sysv-poweroff")
    poweroff = c.step("poweroff")
    slow = c.step("slow-stop stopping"), c.step("slow-stop stopped")
    late = c.step("late-stop stopping"), c.step("late-stop stopped")
    sendsigs, ends = c.at(SENDSIGS, after=poweroff), c.at(POWER_DOWN, after=poweroff)
    assert sendsigs and ends, "no sendsigs or no power-down on the console"
    assert slow[1] < sendsigs[0] < late[0]
    assert slow[1] - slow[0] > TIMEOUT and late[1] - late[0] > TIMEOUT
    assert not c.at(f"{FIRED}|{RESET}")
    # Never ended before the power-down: no stop link, not ended by sendsigs.
    assert not c.at(CLOSED, after=poweroff)
    gap = longest_gap(c, poweroff, sendsigs[0])
    measure(f"poweroff: power-down {ends[0] - poweroff:.1f} s after it began, "
            f"{ends[0] - sendsigs[0]:.1f} s after sendsigs; slow-stop "
            f"{slow[1] - slow[0]:.1f} s, late-stop {late[1] - late[0]:.1f} s; up to sendsigs "
            f"at most {gap:.2f} s without a logged keep-alive")
    assert gap < TIMEOUT
    assert not c.at(BUSY, poweroff)
