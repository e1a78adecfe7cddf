"""Emulated devices under QEMU: the one way to boot one.

Generic part, for any guest: `cache()` (QEMU and Debian's kernels, fetched once),
`qemu_command()` (the per-arch base command) and `run()` (start QEMU, time every console line
with this machine's monotonic clock, under a hard limit; a boot that never reaches the guest's
script is booted once more) returning a `Console` with the checking helpers. No timing relies
on the guest's clock.

The devices (MACHINES): amd64 and armhf with the kernel's softdog; Debian's arm64 kernel on
QEMU's aarch64 virt board with softdog, running armhf programs (armhf-on-arm64) or arm64
ones; and two boards with a watchdog QEMU models as hardware: an i.MX6Q board (sabrelite)
with its SoC watchdog, and the aarch64 virt board with an Intel 6300ESB (arm64-i6300esb).
`boot()` packs busybox, the watchdog modules, the given programs and a guest script into an
initramfs. harness/guest/init mounts, loads the device's watchdog driver (softdog:
soft_margin=5 unless vm_margin says otherwise, soft_noboot per boot; imx2_wdt's timeout and
i6300esb's heartbeat likewise) and sources the script, whose "vm: " lines (step) mark what
it did when. With an inittab, busybox's init becomes PID 1 after that and runs the script
from a ::once entry. Each caller keeps its guest script beside it.
"""
import dataclasses
import functools
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GUEST = ROOT / "harness" / "guest"
# Debian's kernels and busybox, per arch in CACHE/ARCH; cache() makes them ready. The
# machine's, shared by its clones, under a key of the script that fills it (as
# harness/kernels' own default).
CACHE = Path(os.environ.get("VIGILOR_VM_CACHE", "/var/cache/vigilor/vm-" + hashlib.sha256(
    (ROOT / "harness" / "kernels").read_bytes()).hexdigest()[:12]))
TIMEOUT = 5  # the watchdog's timeout in the guest init, unless a boot sets vm_margin


@dataclasses.dataclass(frozen=True)
class Machine:
    """An emulated device: its QEMU command, its kernel, device tree and watchdog modules in
    the cache, its serial console, the arch of its programs and its watchdog driver."""
    qemu: tuple
    kernel: str
    console: str
    arch: str
    modules: str  # the cache folder whose *.ko the initramfs takes
    watchdog: str = "softdog"
    dtb: str = None
    halted: str = None  # the console line of a board that halts where it cannot power off


ARM64_VIRT = ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72", "-nographic")
MACHINES = {
    # qboot rather than SeaBIOS: it starts faster and prints nothing on the console.
    "amd64": Machine(("qemu-system-x86_64", "-bios", "qboot.rom", "-nographic"),
                     "amd64/vmlinux", "ttyS0", "amd64", "amd64"),
    "armhf": Machine(("qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-nographic"),
                     "armhf/vmlinuz", "ttyAMA0", "armhf", "armhf"),
    # i.MX6Q SABRE Lite, Debian's armmp kernel and its imx2_wdt driver: a real SoC watchdog.
    # Its console is the second UART; the first, and the monitor, go nowhere. With the
    # debug action, QEMU only reports a firing watchdog ("watchdog: timer fired", on its
    # standard error, which run() reads with the console), much as softdog's soft_noboot.
    "sabrelite": Machine(("qemu-system-arm", "-M", "sabrelite", "-display", "none", "-monitor",
                          "none", "-serial", "null", "-serial", "stdio"),
                         "armhf/vmlinuz", "ttymxc1", "armhf", "sabrelite", "imx2_wdt",
                         "sabrelite/imx6q-sabrelite.dtb", r"reboot: System halted$"),
    # Debian's arm64 kernel on an aarch64 virt board. cortex-a72 runs 32-bit code at EL0, so
    # the armhf busybox and Vigilor run there through the kernel's compat layer, as on the
    # Raspberry Pi's and i.MX8's 32-bit systems; the arm64 machine runs arm64 programs.
    "armhf-on-arm64": Machine(ARM64_VIRT, "arm64/vmlinuz", "ttyAMA0", "armhf", "arm64"),
    "arm64": Machine(ARM64_VIRT, "arm64/vmlinuz", "ttyAMA0", "arm64", "arm64"),
    # The same with an Intel 6300ESB watchdog on the board's PCI bus, driven by the arm64
    # kernel's i6300esb (heartbeat=5). As on the i.MX6Q board, QEMU resets the machine when
    # it fires, or only reports it under `-action watchdog=debug`.
    "arm64-i6300esb": Machine((*ARM64_VIRT, "-device", "i6300esb"), "arm64/vmlinuz", "ttyAMA0",
                              "arm64", "arm64", "i6300esb"),
    # The kernels of Debian 11 (armhf, amd64) and 13 (amd64), for the system tier's images of
    # those releases, as Debian ships them. Debian 13's kernel boots through QEMU's default
    # firmware: its bzImage does not unpack to an ELF that qboot could start.
    "bullseye-armhf": Machine(("qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-nographic"),
                              "bullseye-armhf/vmlinuz", "ttyAMA0", "armhf", "bullseye-armhf"),
    "bullseye-amd64": Machine(("qemu-system-x86_64", "-nographic"), "bullseye-amd64/vmlinuz",
                              "ttyS0", "amd64", "bullseye-amd64"),
    "trixie-amd64": Machine(("qemu-system-x86_64", "-nographic"), "trixie-amd64/vmlinuz", "ttyS0",
                            "amd64", "trixie-amd64"),
}
# The compiler of the guest's helpers, per arch.
COMPILERS = {"amd64": "gcc", "armhf": "arm-linux-gnueabihf-gcc", "arm64": "aarch64-linux-gnu-gcc"}

FIRED = r"softdog: Triggered - Reboot ignored$"
# A watchdog QEMU models (i.MX, 6300ESB) firing under `-action watchdog=debug`.
MODEL_FIRED = r"^watchdog: timer fired$"
RESET = r"softdog: Initiating system reboot$"
POWER_DOWN = r"reboot: Power down$"
# Closing the device without the magic character makes the watchdog core log this and give
# the watchdog one last keep-alive: after Vigilor dies, the countdown starts from its death.
CLOSED = r"watchdog did not stop!$"


@functools.cache
def cache():
    """Makes the emulated devices ready and returns CACHE ($VIGILOR_VM_CACHE, by default
    /var/cache/vigilor/vm-KEY): harness/kernels installs QEMU and the guest compilers and fetches Debian's
    kernels and busybox, once; later calls only check. CalledProcessError when it fails."""
    subprocess.run([ROOT / "harness" / "kernels"], check=True, stdout=sys.stderr,
                   env={**os.environ, "VIGILOR_VM_CACHE": str(CACHE)})
    return CACHE


def kernel(machine):
    """The path of Debian's kernel for a machine of MACHINES, as QEMU boots it."""
    return cache() / MACHINES[machine].kernel


def qemu_command(machine, kernel, initrd, append, memory=256, cpus=1, extra_args=()):
    """The QEMU command line that boots kernel (with initrd, or None) on an emulated device
    of MACHINES, the serial console on standard input and output; append is the kernel
    command line after console=... The device has no network and ends QEMU when it resets."""
    m = MACHINES[machine]
    initrd = ["-initrd", str(initrd)] if initrd else []
    dtb = ["-dtb", str(cache() / m.dtb)] if m.dtb else []
    # TCG only: KVM may open here and still fail to boot.
    return [*m.qemu, "-accel", "tcg", "-m", str(memory), "-smp", str(cpus), "-no-reboot",
            "-nic", "none", "-kernel", str(kernel), *dtb, *initrd,
            "-append", f"console={m.console} {append}", *extra_args]


def matches(pattern, line):
    """Whether a console line matches: a compiled pattern (harness.messages') the whole line,
    a string regex anywhere in it (a kernel message follows its time stamp)."""
    if isinstance(pattern, re.Pattern):
        return pattern.fullmatch(line) is not None
    return re.search(pattern, line) is not None


class Console:
    """One boot's console: `lines`, every line as (seconds from QEMU's start at which it
    arrived, text); `end`, when QEMU ended; `status`, its exit status (negative: killed at the
    hard limit); `boots`, how many boots it took (see run). `expect` records checks; `verify`
    fails when any did not hold."""

    def __init__(self, lines, end, status, echo=None):
        self.lines, self.end, self.status, self.echo = lines, end, status, echo
        self.boots = 1
        self.failures, self.figures = [], []
        self.expect(status >= 0, "QEMU ended by itself within the time limit")

    def say(self, text):
        if self.echo:
            print(text, file=self.echo, flush=True)

    def at(self, pattern, after=0.0, before=float("inf")):
        """The times of the lines matching pattern (see matches), in after <= t < before."""
        return [t for t, line in self.lines if after <= t < before and matches(pattern, line)]

    def texts(self, pattern):
        """The lines matching pattern (see matches)."""
        return [line for _, line in self.lines if matches(pattern, line)]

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
            raise AssertionError(f"{len(self.failures)} check(s) failed: "
                                 + "; ".join(self.failures))


# A kernel message's time stamp. printk writes straight to the UART while a program's line may
# still be half out of the tty's buffer, so a message can land inside that line.
KERNEL_STAMP = re.compile(r"\[\s*\d+\.\d+\] ")


class Joiner:
    """Puts back together the lines a kernel message cut in two: "vm: ki[ 9.1] watchdog did
    not stop!" then "ll -9 3" come out as the kernel's line, then "vm: kill -9 3". Called with
    each console line and its time in turn, it returns the (time, line) to record; a line put
    back together keeps the time its first part came."""

    def __init__(self):
        self.head = None  # (time, text) of a line's first part

    def __call__(self, t, line):
        cut = KERNEL_STAMP.search(line, 1)
        if cut:
            head_t, head = self.head or (t, "")
            self.head = (head_t, head + line[:cut.start()])
            return t, line[cut.start():]
        if KERNEL_STAMP.match(line) or not self.head:
            return t, line
        (t, head), self.head = self.head, None
        return t, head + line


def run(command, limit, echo=None, halted=None, on_line=(), started=None):
    """Runs QEMU's command with no input until it ends, killing it after limit seconds, and
    returns its Console. Each line is also printed with its time to echo: a file, by default
    the standard output of the moment (pytest's capture, say); False for none. halted: the
    console line of a guest that halted for good, on which QEMU is ended as if powered off.
    on_line: (pattern, action) pairs (see matches); action(line) is called on each matching
    line as it arrives, before the next one is read (to act on the running QEMU, say).
    started: (pattern, seconds), the first line of the guest's own script and how soon it
    must come: a boot that shows none by then is ended and booted once more, with a warning
    (the Console's `boots` is then 2)."""
    echo = sys.stdout if echo is None else echo
    console = run_once(command, limit, echo, halted, on_line, started)
    if started and console.status < 0 and not console.at(started[0]):
        # A Debian boot under TCG has wedged both vCPUs for good (soft lockups in udev's
        # coldplug and in PID 1, 6 s in), before anything of the test ran: the emulator's or
        # the guest kernel's fault, never the test's. One more boot, not more: a guest that
        # never gets there fails.
        wedged = f"no '{started[0]}' within {started[1]} s: booting once more"
        warnings.warn(f"a boot of {command[0]}: {wedged}")
        if echo:
            print(f"({wedged})", file=echo, flush=True)
        console = run_once(command, limit, echo, halted, on_line, started)
        console.boots = 2
    return console


def run_once(command, limit, echo, halted, on_line, started):
    """One boot of run."""
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    start = time.monotonic()
    hard_stop = threading.Timer(limit, qemu.kill)
    hard_stop.start()
    seen = threading.Event()
    if started:
        early_stop = threading.Timer(started[1], lambda: seen.is_set() or qemu.kill())
        early_stop.start()
    lines, joined = [], Joiner()
    try:
        for raw in qemu.stdout:
            t = time.monotonic() - start
            t, line = joined(t, raw.decode(errors="replace").replace("\r", "").rstrip("\n"))
            lines.append((t, line))
            if echo:
                print(f"{t:7.2f}  {line}", file=echo, flush=True)
            if started and matches(started[0], line):
                seen.set()
            if halted and matches(halted, line):
                qemu.terminate()
            for pattern, action in on_line:
                if matches(pattern, line):
                    action(line)
        qemu.wait()
    finally:
        hard_stop.cancel()
        if started:
            early_stop.cancel()
        qemu.kill()  # only does anything when this ends by an exception
        qemu.wait()
        qemu.stdout.close()
    end = time.monotonic() - start
    status = 0 if halted and any(matches(halted, line) for _, line in lines) else qemu.returncode
    if echo:
        print(f"{end:7.2f}  (QEMU ended, status {status})", file=echo, flush=True)
    return Console(lines, end, status, echo)


def qmp(path, command, **arguments):
    """Runs one command on a running QEMU's QMP socket (-qmp unix:PATH,server=on,wait=off) and
    returns its result; RuntimeError with QEMU's reason when it fails."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(str(path))
        replies = s.makefile("rb")
        replies.readline()  # the greeting
        for execute, args in (("qmp_capabilities", {}), (command, arguments)):
            s.sendall(json.dumps({"execute": execute, "arguments": args}).encode() + b"\n")
            reply = {}
            while "return" not in reply and "error" not in reply:  # events come between
                line = replies.readline()
                if not line:
                    raise RuntimeError(f"QMP {execute}: QEMU closed the socket")
                reply = json.loads(line)
            if "error" in reply:
                raise RuntimeError(f"QMP {execute}: {reply['error'].get('desc', reply['error'])}")
        return reply["return"]


# --- The softdog device ---------------------------------------------------------------------

def initramfs(machine, script, work, files=None, sources=(), inittab=None):
    """Writes work/initramfs.cpio and returns its path: busybox, the machine's watchdog
    modules, harness/guest/init as /init, the guest script text as /script, files
    ({name: path}) copied to /bin/name (or to /name, when name is a path such as
    usr/sbin/vigilor), and each C source in sources (harness/guest/settime.c always) built
    static for the machine's arch as /bin/<its stem>. With inittab (its entries, text), the
    device boots with busybox's init: /etc/inittab holds them and a ::once entry that runs
    the guest script, and BusyBox's chrt is /usr/bin/chrt."""
    m = MACHINES[machine]
    root = work / "root"
    for d in ("bin", "lib", "proc", "sys", "dev"):
        (root / d).mkdir(parents=True)
    shutil.copy(GUEST / "init", root / "init")
    (root / "script").write_text(script)
    shutil.copy(cache() / m.arch / "busybox", root / "bin")
    for module in (cache() / m.modules).glob("*.ko"):
        shutil.copy(module, root / "lib")
    if inittab is not None:
        (root / "etc").mkdir()
        (root / "etc" / "inittab").write_text(inittab.rstrip("\n") + "\n::once:/init\n")
        files = {"usr/bin/chrt": cache() / m.arch / "chrt", **(files or {})}
    for name, path in (files or {}).items():
        target = root / name if "/" in name else root / "bin" / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(path, target)
    for source in (GUEST / "settime.c", *sources):
        subprocess.run([COMPILERS[m.arch], "-static", "-Os", "-D_TIME_BITS=64",
                        "-D_FILE_OFFSET_BITS=64", "-o", root / "bin" / Path(source).stem, source],
                       check=True)
    return pack(root, work / "initramfs.cpio")


def pack(root, out):
    """Packs the tree root into the initramfs archive out (newc, every file root's) and
    returns out."""
    names = "\n".join(str(p.relative_to(root)) for p in root.rglob("*"))
    with open(out, "wb") as cpio:
        subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root,
                       input=names.encode(), stdout=cpio, check=True)
    return out


def guest_args(params):
    """The kernel command line of a softdog device: params ({name: value}) become vm_name=value
    words, which the guest init sees as variables. loglevel=3 lets only critical kernel
    messages onto the console: softdog's and the watchdog core's, not the boot chatter."""
    return " ".join(["panic=-1", "loglevel=3", *(f"vm_{k}={v}" for k, v in params.items())])


def boot(machine, script, files=None, sources=(), params=None, memory=256, cpus=1, limit=120,
         echo=None, extra_args=(), inittab=None, started=None):
    """Boots the device of MACHINES with the guest script (see initramfs for files, sources
    and inittab; params as in guest_args: noboot=0 makes softdog reset the device, margin sets
    the watchdog's timeout; extra_args go to QEMU), runs it to its end and returns its Console
    (echo and started as in run)."""
    params = {"watchdog": MACHINES[machine].watchdog, **(params or {})}
    with tempfile.TemporaryDirectory(prefix="vigilor-device-") as tmp:
        image = initramfs(machine, script, Path(tmp), files, sources, inittab)
        command = qemu_command(machine, kernel(machine), image, guest_args(params), memory, cpus,
                               extra_args)
        return run(command, limit, echo, MACHINES[machine].halted, started=started)


def static_vigilor(arch):
    """The static Vigilor for arch that the devices run: $VIGILOR_STATIC_AMD64,
    $VIGILOR_STATIC_ARMHF or $VIGILOR_STATIC_ARM64 (a build folder or the binary), by default
    build/ARCH-static. FileNotFoundError, naming the build to make, when it is not there."""
    given = os.environ.get(f"VIGILOR_STATIC_{arch.upper()}")
    path = Path(given) if given else ROOT / "build" / f"{arch}-static"
    if path.is_dir():
        path = path / "app" / "vigilor"
    if not os.access(path, os.X_OK):
        toolchain = {"armhf": " -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-linux-gnueabihf.cmake",
                     "arm64": " -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-linux-gnu.cmake"}.get(arch, "")
        raise FileNotFoundError(
            f"no static {arch} Vigilor at {path}: build it with `cmake -S . -B build/{arch}-static "
            f"-G Ninja{toolchain} -DVIGILOR_STATIC=ON -DBUILD_TESTING=OFF && cmake --build "
            f"build/{arch}-static` (or point VIGILOR_STATIC_{arch.upper()} at one)")
    return path
