"""Boot the Debian system (image.py) under QEMU and read its serial console.

The host times every console line with its own clock, so no measurement relies on the
guest's. QEMU runs with -no-reboot and exits with status 0 for a power-off and a reset
alike: only the console tells them apart ("reboot: Power down", "reboot: Restarting
system", softdog's lines).
"""
import re
import subprocess
import threading
import time
from pathlib import Path

import image

TIMEOUT = 5  # softdog's soft_margin, set by guest.sh
PING = r"^journal: Watchdog pinged at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\.$"
STARTED = r"^journal: Vigilor started\. Timeout is 5 seconds\. Pinging every 2 seconds\.$"
BUSY = "Failed to open watchdog device: open /dev/watchdog: device or resource busy"
FIRED = r"softdog: Triggered - Reboot ignored$"
RESET = r"softdog: Initiating system reboot$"
# The watchdog core logs this when the device is closed without the magic character, and
# gives the watchdog one last keep-alive: the countdown starts from the daemon's end.
CLOSED = r"watchdog did not stop!$"
POWER_DOWN = r"reboot: Power down$"
RESTARTING = r"reboot: Restarting system$"


class Console:
    """One boot's console lines, each with the host time in seconds from QEMU's start at
    which it arrived, and the time QEMU ended."""

    def __init__(self, lines, end, timed_out):
        self.lines, self.end, self.timed_out = lines, end, timed_out

    def at(self, pattern, after=0.0, before=float("inf")):
        """The times of the lines matching pattern, within [after, before)."""
        return [t for t, line in self.lines if after <= t < before and re.search(pattern, line)]

    def texts(self, pattern, after=0.0, before=float("inf")):
        """The lines matching pattern, within [after, before)."""
        return [line for t, line in self.lines if after <= t < before and re.search(pattern, line)]

    def step(self, name):
        """When guest.sh reached the step ("vmtest: NAME" line, once) or raise LookupError."""
        times = self.at(f"^vmtest: {re.escape(name)}$")
        if len(times) != 1:
            raise LookupError(f"the guest reached step '{name}' {len(times)} times, not once")
        return times[0]

    def fact(self, name):
        """The value guest.sh reported as "fact: NAME=VALUE" (the last one), or None."""
        values = [line.split("=", 1)[1] for line in self.texts(f"^fact: {re.escape(name)}=")]
        return values[-1] if values else None


def boot(scenario, share, limit=600, memory=1024, cpus=2):
    """Boots the Debian system with vmtest=SCENARIO, the folder share as the guest's /host
    (read-only 9p), the disk in -snapshot mode; returns its Console once QEMU ends, killing
    it after limit seconds (then Console.timed_out)."""
    images = image.images()
    command = ["qemu-system-x86_64", "-accel", "tcg", "-bios", "qboot.rom", "-m", str(memory),
               "-smp", str(cpus), "-nographic", "-no-reboot", "-nic", "none",
               "-kernel", str(image.VM_CACHE / "amd64" / "vmlinux"),
               "-initrd", str(images / "initramfs.cpio"),
               "-drive", f"file={images / 'rootfs.img'},if=virtio,format=raw", "-snapshot",
               "-virtfs", f"local,path={share},mount_tag=host,security_model=none,readonly=on",
               # loglevel=3: of the kernel's messages only the critical ones reach the
               # console, softdog's and the watchdog core's among them.
               "-append", f"console=ttyS0 loglevel=3 panic=-1 systemd.log_color=0 vmtest={scenario}"]
    log = Path(share) / f"console-{scenario}.log"
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    start = time.monotonic()
    hard_stop = threading.Timer(limit, qemu.kill)
    hard_stop.start()
    lines = []
    with open(log, "w") as out:
        for raw in qemu.stdout:
            t = time.monotonic() - start
            line = raw.decode(errors="replace").replace("\r", "").rstrip("\n")
            lines.append((t, line))
            out.write(f"{t:7.2f}  {line}\n")
            out.flush()
    qemu.wait()
    hard_stop.cancel()
    end = time.monotonic() - start
    print(f"console of {scenario}: {log} (QEMU ended at {end:.1f} s, status {qemu.returncode})")
    return Console(lines, end, timed_out=qemu.returncode < 0)
