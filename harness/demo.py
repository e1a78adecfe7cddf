"""The demo (README command 1): the emulated armhf device with softdog (5 s, a real reset when
it fires) and Vigilor running with DEBUG=true.

    python3 -m harness.demo          a shell on the device's console; leave QEMU with Ctrl-A X
    python3 -m harness.demo --tour   a short scripted story; exits 0 when it went as told

Runs the static armhf Vigilor (harness.device.static_vigilor). The guest halves are
harness/guest/shell and harness/guest/tour.
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from harness import device
from harness.messages import DISABLED_LINE, PING

TOUR = (device.GUEST / "tour").read_text()


def check_tour(run):
    """The tour's checks on its Console: pings every 2 s, then every 3 s after the live
    change, "Vigilor disabled." once switched off, and the reset within timeout + 1 s."""
    change = run.step("printf 3 > .*/tazu.ping-interval")
    off = run.step("printf true > .*/tazu.disabled")
    pings = run.at(PING)
    before = [b - a for a, b in zip(pings, pings[1:]) if b < change]
    after = [b - a for a, b in zip(pings, pings[1:]) if a > change]
    run.measured(f"gaps between pings {[round(g, 2) for g in before]} s, then "
                 f"{[round(g, 2) for g in after]} s")
    run.expect(len(before) >= 2 and all(1.5 < g < 2.5 for g in before), "pings every 2 s")
    # The first cycle after the change may still pause 2 s: a read slower than its 100 ms
    # bound (a guest starved by a loaded host) leaves the last values in force for a cycle.
    run.expect(len(after) >= 3 and 1.5 < after[0] < 3.5 and all(2.5 < g < 3.5 for g in after[1:]),
               "pings every 3 s after the live change (or from the cycle after it)")
    run.expect(bool(run.at(DISABLED_LINE, after=off)), "'Vigilor disabled.' once switched off")
    run.expect(bool(run.at(device.RESET, after=off)) and not run.at("^vm: end$"),
               "the watchdog reset the device and QEMU ended")
    delay = run.end - max(pings, default=0.0)
    run.measured(f"the device reset {delay:.2f} s after the last keep-alive")
    run.expect(delay <= device.TIMEOUT + 1, "reset within timeout + 1 s of the last keep-alive")


def tour(vigilor):
    """Runs the tour on the console; returns the Console, checked."""
    run = device.boot("armhf", TOUR, files={"vigilor": vigilor}, params={"noboot": 0})
    try:
        check_tour(run)
    except LookupError as missing:
        run.expect(False, str(missing))
    return run


def shell(vigilor):
    """The interactive device on this terminal, until QEMU ends."""
    size = shutil.get_terminal_size()
    with tempfile.TemporaryDirectory(prefix="vigilor-demo-") as tmp:
        image = device.initramfs("armhf", (device.GUEST / "shell").read_text(), Path(tmp),
                                 {"vigilor": vigilor})
        params = {"noboot": 0, "cols": size.columns, "rows": size.lines}
        subprocess.run(device.qemu_command("armhf", device.kernel("armhf"), image,
                                           device.guest_args(params)))


def main(argv):
    if argv[1:] not in ([], ["--tour"]):
        sys.exit("usage: python3 -m harness.demo [--tour]")
    try:
        vigilor = device.static_vigilor("armhf")
    except FileNotFoundError as missing:
        sys.exit(str(missing))
    if argv[1:] == ["--tour"]:
        run = tour(vigilor)
        print("PASS" if not run.failures else f"FAILED: {len(run.failures)} check(s)")
        return 1 if run.failures else 0
    print("Starting the emulated armhf device (about 5 s). Leave QEMU with Ctrl-A X.", flush=True)
    shell(vigilor)
    print("\nQEMU has ended (Ctrl-A X, a power-off, or a reset: -no-reboot ends QEMU on reset).")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
