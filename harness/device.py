"""Emulated devices under QEMU: the one way to boot one.

Generic part, for any guest: `cache()` (QEMU and Debian's kernels, fetched once),
`qemu_command()` (the per-arch base command) and `run()` (start QEMU, time every console line
with this machine's monotonic clock, under a hard limit) returning a `Console` with the
checking helpers. No timing relies on the guest's clock.

The softdog device: `boot()` packs busybox, the watchdog modules, the given programs and a
guest script into an initramfs. harness/guest/init mounts, loads softdog (soft_margin=5 unless
vm_margin says otherwise; soft_noboot per boot) and sources the script, whose "vm: " lines
(step) mark what it did when. Each caller keeps its guest script beside it.
"""
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GUEST = ROOT / "harness" / "guest"
TIMEOUT = 5  # softdog's soft_margin in the guest init, unless a boot sets vm_margin
ARCHES = {  # QEMU base command, kernel file in the cache, serial console, guest C compiler
    # qboot rather than SeaBIOS: it starts faster and prints nothing on the console.
    "amd64": (["qemu-system-x86_64", "-bios", "qboot.rom"], "vmlinux", "ttyS0", "gcc"),
    "armhf": (["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"], "vmlinuz", "ttyAMA0",
              "arm-linux-gnueabihf-gcc"),
}

FIRED = r"softdog: Triggered - Reboot ignored$"
RESET = r"softdog: Initiating system reboot$"
# Closing the device without the magic character makes the watchdog core log this and give
# the watchdog one last keep-alive: after Vigilor dies, the countdown starts from its death.
CLOSED = r"watchdog did not stop!$"


@functools.cache
def cache():
    """Makes the emulated devices ready (harness/kernels installs QEMU and the guest compilers
    and fetches Debian's kernels and busybox, once; later calls only check) and returns the
    cache folder: $VIGILOR_VM_CACHE, by default .cache/vm. Per-arch files are in cache()/ARCH."""
    folder = Path(os.environ.get("VIGILOR_VM_CACHE", ROOT / ".cache" / "vm"))
    subprocess.run([ROOT / "harness" / "kernels"], check=True, stdout=sys.stderr,
                   env={**os.environ, "VIGILOR_VM_CACHE": str(folder)})
    return folder


def kernel(arch):
    """The path of Debian's kernel for arch, as QEMU boots it."""
    return cache() / arch / ARCHES[arch][1]


def qemu_command(arch, kernel, initrd, append, memory=256, cpus=1, extra_args=()):
    """The QEMU command line that boots kernel (with initrd, or None) on an emulated arch
    device, the serial console on standard input and output; append is the kernel command
    line after console=... The device has no network and ends QEMU when it resets."""
    qemu, _, console, _ = ARCHES[arch]
    initrd = ["-initrd", str(initrd)] if initrd else []
    # TCG only: KVM may open here and still fail to boot.
    return [*qemu, "-accel", "tcg", "-m", str(memory), "-smp", str(cpus), "-nographic",
            "-no-reboot", "-nic", "none", "-kernel", str(kernel), *initrd,
            "-append", f"console={console} {append}", *extra_args]


class Console:
    """One boot's console: `lines`, every line as (seconds from QEMU's start at which it
    arrived, text); `end`, when QEMU ended; `status`, its exit status (negative: killed at the
    hard limit). `expect` records checks; `verify` fails when any did not hold."""

    def __init__(self, lines, end, status, echo=None):
        self.lines, self.end, self.status, self.echo = lines, end, status, echo
        self.failures, self.figures = [], []
        self.expect(status >= 0, "QEMU ended by itself within the time limit")

    def say(self, text):
        if self.echo:
            print(text, file=self.echo, flush=True)

    def at(self, pattern, after=0.0, before=float("inf")):
        """The times of the lines matching pattern, in after <= t < before."""
        return [t for t, line in self.lines if after <= t < before and re.search(pattern, line)]

    def texts(self, pattern):
        """The lines matching pattern."""
        return [line for _, line in self.lines if re.search(pattern, line)]

    def step(self, pattern, count=1):
        """When the guest script reached a step (its "vm: " lines): the time, or the list of
        times of a step that comes up count times. LookupError when it came up otherwise."""
        times = self.at(f"^vm: {pattern}$")
        if len(times) != count:
            raise LookupError(f"the guest reached step '{pattern}' {len(times)} times, not {count}")
        return times[0] if count == 1 else times

    def expect(self, ok, what):
        """Records the check `what`; returns ok."""
        self.say(f"{'ok' if ok else 'FAIL'}: {what}")
        if not ok:
            self.failures.append(what)
        return ok

    def measured(self, text):
        """Records a measured figure (also printed as "measured: ...")."""
        self.figures.append(text)
        self.say(f"measured: {text}")

    def verify(self):
        """Raises AssertionError naming every check that did not hold."""
        if self.failures:
            raise AssertionError(f"{len(self.failures)} check(s) failed: " + "; ".join(self.failures))


def run(command, limit, echo=sys.stdout):
    """Runs QEMU's command with no input until it ends, killing it after limit seconds, and
    returns its Console. Each line is also printed to echo (None: quiet) with its time."""
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    start = time.monotonic()
    hard_stop = threading.Timer(limit, qemu.kill)
    hard_stop.start()
    lines = []
    try:
        for raw in qemu.stdout:
            t = time.monotonic() - start
            line = raw.decode(errors="replace").replace("\r", "").rstrip("\n")
            lines.append((t, line))
            if echo:
                print(f"{t:7.2f}  {line}", file=echo, flush=True)
        qemu.wait()
    finally:
        hard_stop.cancel()
        qemu.kill()  # only does anything when this ends by an exception
        qemu.wait()
    end = time.monotonic() - start
    if echo:
        print(f"{end:7.2f}  (QEMU ended, status {qemu.returncode})", file=echo, flush=True)
    return Console(lines, end, qemu.returncode, echo)
