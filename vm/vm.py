#!/usr/bin/python3
"""Vigilor against the kernel's softdog watchdog, in an emulated amd64 or armhf device.

    vm.py test ARCH SCENARIO VIGILOR   boot one scenario and check it; exit 0 when it holds
    vm.py tour VIGILOR                 the scripted armhf story; exit 0 when it went as told
    vm.py shell VIGILOR                the interactive armhf device on this terminal

Run it through vm/setup, which fetches the kernels and sets VIGILOR_VM_CACHE. The guest half
of each scenario is in vm/init. The host reads the serial console line by line and times every
line with its own clock, so no timing here relies on the guest's.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TIMEOUT = 5  # softdog's soft_margin, set in vm/init
ARCHES = {  # QEMU command, kernel file in the cache, serial console, C compiler for the guest
    # qboot rather than SeaBIOS: it starts faster and prints nothing on the console.
    "amd64": (["qemu-system-x86_64", "-bios", "qboot.rom"], "vmlinux", "ttyS0", "gcc"),
    "armhf": (["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"], "vmlinuz", "ttyAMA0",
              "arm-linux-gnueabihf-gcc"),
}

PING = r"^Watchdog pinged at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\.$"
DISABLED = r"^Vigilor disabled\.$"
BUSY = "Failed to open watchdog device: open /dev/watchdog: device or resource busy"
FIRED = r"softdog: Triggered - Reboot ignored$"
RESET = r"softdog: Initiating system reboot$"
# Closing the device without the magic character makes the watchdog core log this and give
# the watchdog one last keep-alive: after Vigilor dies, the countdown starts from its death.
CLOSED = r"watchdog did not stop!$"
KEEPALIVE = f"{PING}|{CLOSED}"


def build_initramfs(arch, vigilor, work, programs=()):
    cache = Path(os.environ["VIGILOR_VM_CACHE"]) / arch
    root = work / "root"
    for d in ("bin", "lib", "proc", "sys", "dev"):
        (root / d).mkdir(parents=True)
    shutil.copy(HERE / "init", root)
    shutil.copy(cache / "busybox", root / "bin")
    shutil.copy(vigilor, root / "bin" / "vigilor")
    for module in cache.glob("*.ko"):
        shutil.copy(module, root / "lib")
    for source in (HERE / "settime.c", *programs):  # small static C helpers, as bin/NAME
        subprocess.run([ARCHES[arch][3], "-static", "-Os", "-D_TIME_BITS=64",
                        "-D_FILE_OFFSET_BITS=64", "-o", root / "bin" / Path(source).stem, source],
                       check=True)
    names = "\n".join(str(p.relative_to(root)) for p in root.rglob("*"))
    initramfs = work / "initramfs.cpio"
    with open(initramfs, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root,
                       input=names.encode(), stdout=out, check=True)
    return initramfs


def qemu_command(arch, initramfs, mode, noboot, extra="", memory=256, cpus=1):
    qemu, kernel, console, _ = ARCHES[arch]
    kernel = Path(os.environ["VIGILOR_VM_CACHE"]) / arch / kernel
    # TCG only: KVM may open here and still fail to boot. loglevel=3 lets only critical kernel
    # messages onto the console: softdog's and the watchdog core's, not the boot chatter.
    return qemu + ["-accel", "tcg", "-m", str(memory), "-smp", str(cpus), "-nographic",
                   "-no-reboot", "-nic", "none", "-kernel", str(kernel), "-initrd",
                   str(initramfs), "-append",
                   f"console={console} panic=-1 loglevel=3 vm_mode={mode} vm_noboot={noboot} {extra}"]


class Run:
    """One boot's console: every line with the host time, in seconds from QEMU's start, at
    which it arrived; the time QEMU ended; and the checks made on them."""

    def __init__(self, lines, end, timed_out):
        self.lines, self.end, self.failures = lines, end, []
        self.expect(not timed_out, "QEMU ended by itself within the time limit")

    def at(self, pattern, after=0.0, before=float("inf")):
        return [t for t, line in self.lines if after <= t < before and re.search(pattern, line)]

    def texts(self, pattern):
        return [line for _, line in self.lines if re.search(pattern, line)]

    def step(self, pattern, count=1):
        """When the guest script reached a step (vm/init's "vm: " lines): the time, or the
        list of times of a step that comes up count times."""
        times = self.at(f"^vm: {pattern}$")
        if len(times) != count:
            raise LookupError(f"the guest reached step '{pattern}' {len(times)} times, not {count}")
        return times[0] if count == 1 else times

    def expect(self, ok, what):
        print(f"{'ok' if ok else 'FAIL'}: {what}", flush=True)
        if not ok:
            self.failures.append(what)

    def start_lines(self, debug):
        want = ["Vigilor started. Timeout is 5 seconds. Pinging every 2 seconds.",
                f"Debug mode if set to {debug}."]
        self.expect(self.texts("^(Vigilor started|Debug mode)") == want,
                    f"start-up lines, once, exactly: {want}")

    def fired_once(self, after, before=float("inf")):
        """softdog fired exactly once, between the two times, and soon enough."""
        fires = self.at(FIRED)
        self.expect(len(fires) == 1 and after < fires[0] < before,
                    "softdog fired once, and only after the keep-alives stopped")
        if fires:
            self.fire_delay(fires[0])

    def fire_delay(self, fired):
        last = max(self.at(KEEPALIVE, before=fired), default=0.0)
        last_ping = max(self.at(PING, before=fired), default=0.0)
        print(f"measured: fired {fired - last:.2f} s after the last keep-alive, "
              f"{fired - last_ping:.2f} s after Vigilor's last logged ping", flush=True)
        self.expect(fired - last <= TIMEOUT + 1, "fired within timeout + 1 s of the last keep-alive")


def boot(arch, vigilor, mode, noboot=1, limit=120, extra="", memory=256, cpus=1, programs=()):
    with tempfile.TemporaryDirectory() as tmp:
        command = qemu_command(arch, build_initramfs(arch, vigilor, Path(tmp), programs), mode,
                               noboot, extra, memory, cpus)
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        start = time.monotonic()
        hard_stop = threading.Timer(limit, qemu.kill)
        hard_stop.start()
        lines = []
        for raw in qemu.stdout:
            t = time.monotonic() - start
            line = raw.decode(errors="replace").replace("\r", "").rstrip("\n")
            lines.append((t, line))
            print(f"{t:7.2f}  {line}", flush=True)
        qemu.wait()
        end = time.monotonic() - start
        hard_stop.cancel()
        print(f"{end:7.2f}  (QEMU ended, status {qemu.returncode})", flush=True)
        return Run(lines, end, timed_out=qemu.returncode < 0)


# The host half of each scenario in vm/init.

def default_interval(run):
    run.start_lines("false")
    pings = run.at(PING)
    run.expect(len(pings) == 1, "without DEBUG only the first keep-alive is logged")
    watched = run.step("end") - pings[0]
    print(f"measured: watched {watched:.1f} s after the first keep-alive", flush=True)
    run.expect(watched >= 6 * TIMEOUT, "watched for at least six timeouts")
    run.expect(not run.at(FIRED), "softdog never fired")


def killed(run):
    run.start_lines("true")
    kill = run.step(r"kill -s \w+ vigilor")
    run.expect(len(run.at(PING, before=kill)) >= 2, "keep-alives before the signal")
    run.fired_once(after=kill)
    fires = run.at(FIRED)
    if fires:
        print(f"measured: fired {fires[0] - kill:.2f} s after the signal", flush=True)


def disabled(run):
    run.start_lines("true")
    on, on_again = run.step("printf true > .*/tazu.disabled", count=2)
    off, off_again = run.step("printf false > .*/tazu.disabled", count=2)
    run.expect(bool(run.at(DISABLED, on, off)), "'Vigilor disabled.' lines once disabled")
    run.fired_once(after=on, before=off)
    run.expect(bool(run.at(PING, off, on_again)), "keep-alives resume once enabled again")
    run.expect(bool(run.at(DISABLED, on_again, off_again)), "disabled once more for a cycle")
    run.expect(bool(run.at(PING, off_again)) and not run.at(FIRED, on_again),
               "enabled again in time: keep-alives resume and softdog does not fire")


def interval_above_timeout(run):
    run.start_lines("true")
    change = run.step("printf 10 > .*/tazu.ping-interval")
    run.fired_once(after=change)
    fired = min(run.at(FIRED), default=run.end)
    run.expect(len(run.at(PING, change, fired)) == 1,
               "one keep-alive after the change, then silence")


def second_instance(run):
    run.start_lines("true")  # also: the second one printed no start-up lines
    second = run.step("start a second vigilor")
    run.expect(run.texts("Failed") == [BUSY], f"the second one reports exactly: {BUSY}")
    run.step("second vigilor exited with status 1")
    run.expect(len(run.at(PING, after=second)) >= 3, "the first one keeps pinging")
    run.expect(not run.at(FIRED), "softdog never fired")


def reset(run):
    kill = run.step("kill -s KILL vigilor")
    run.expect(bool(run.at(RESET, after=kill)), "softdog initiated a reboot")
    run.expect(not run.at("^vm: end$"), "QEMU ended by the reset, not by the guest's script")
    print(f"measured: QEMU ended {run.end - kill:.2f} s after kill -9", flush=True)
    run.expect(run.end - kill <= TIMEOUT + 1, "QEMU ended within timeout + 1 s of kill -9")


def year_2040(run):
    pings = run.texts(PING)
    run.expect(len(pings) >= 2 and all("pinged at 2040-01-01T00:00:" in p for p in pings),
               "keep-alive lines show 2040-01-01T00:00:xxZ")
    run.expect(not run.at(FIRED), "softdog never fired")


SCENARIOS = {  # name (vm_mode in vm/init): soft_noboot, check
    "default-interval": (1, default_interval),
    "kill9": (1, killed),
    "sigterm": (1, killed),
    "disabled": (1, disabled),
    "interval-above-timeout": (1, interval_above_timeout),
    "second-instance": (1, second_instance),
    "reset": (0, reset),
    "year-2040": (1, year_2040),
}


def tour(run):
    change = run.step("printf 3 > .*/tazu.ping-interval")
    off = run.step("printf true > .*/tazu.disabled")
    pings = run.at(PING)
    before = [b - a for a, b in zip(pings, pings[1:]) if b < change]
    after = [b - a for a, b in zip(pings, pings[1:]) if a > change]
    print(f"measured: gaps between pings {[round(g, 2) for g in before]} s, then "
          f"{[round(g, 2) for g in after]} s", flush=True)
    run.expect(len(before) >= 2 and all(1.5 < g < 2.5 for g in before), "pings every 2 s")
    run.expect(len(after) >= 2 and all(2.5 < g < 3.5 for g in after),
               "pings every 3 s after the live change")
    run.expect(bool(run.at(DISABLED, after=off)), "'Vigilor disabled.' once switched off")
    run.expect(bool(run.at(RESET, after=off)) and not run.at("^vm: end$"),
               "the watchdog reset the device and QEMU ended")
    delay = run.end - max(pings, default=0.0)
    print(f"measured: the device reset {delay:.2f} s after the last keep-alive", flush=True)
    run.expect(delay <= TIMEOUT + 1, "reset within timeout + 1 s of the last keep-alive")


def main(argv):
    usage = "usage: vm.py test ARCH SCENARIO VIGILOR | tour VIGILOR | shell VIGILOR"
    if argv[1:2] == ["shell"] and len(argv) == 3:
        print("Starting the emulated armhf device (about 5 s). Leave QEMU with Ctrl-A X.")
        size = shutil.get_terminal_size()
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(qemu_command("armhf", build_initramfs("armhf", argv[2], Path(tmp)),
                                        "shell", 0, f"vm_cols={size.columns} vm_rows={size.lines}"))
        print("\nQEMU has ended (Ctrl-A X, a power-off, or a reset: -no-reboot ends QEMU on reset).")
        return 0
    if argv[1:2] == ["tour"] and len(argv) == 3:
        arch, mode, (noboot, check) = "armhf", "tour", (0, tour)
    elif argv[1:2] == ["test"] and len(argv) == 5 and argv[3] in SCENARIOS:
        arch, mode, (noboot, check) = argv[2], argv[3], SCENARIOS[argv[3]]
    else:
        sys.exit(usage)
    if not os.access(argv[-1], os.X_OK):
        sys.exit(f"no Vigilor binary at {argv[-1]}: build it first (see vm/device)")
    run = boot(arch, argv[-1], mode, noboot)
    try:
        check(run)
    except LookupError as missing:
        run.expect(False, str(missing))
    print("PASS" if not run.failures else f"FAILED: {len(run.failures)} check(s)", flush=True)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
