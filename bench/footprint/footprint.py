"""Vigilor's footprint next to busybox's watchdog applet, a minimal C keep-alive loop (floor.c)
and an empty program (empty.c): one table, every column measured in the same run.

    python3 -m bench.footprint.footprint [--quick|--full]     (from the repository's root)

Run it through bench/footprint/run, which installs the tools and builds the programs;
harness.device fetches busybox and the armhf kernel. A report, not a test: a figure that
cannot be measured reads n/a, with the reason under the table.

How each figure is taken:
- size: a stripped copy of each binary.
- memory, after a few 1 s cycles: amd64 on this machine, from /proc (VmRSS from status, the rest
  from smaps_rollup), each program run from a copy of its own so that no other instance shares
  its code pages; armhf in the emulated device (./guest), where 6.1's VmRSS lags and
  smaps_rollup's Rss stands in for it.
- syscalls per cycle: the whole strace -f log (amd64) or qemu-user's -strace log (armhf), split
  at the requests for the settings (at the pauses for a program without helpers); the first
  half of the cycles (start-up, first keep-alive's line) stays out.
- heap allocations and instructions per cycle: amd64 with callgrind, the difference between a
  run of N cycles and one of 2N; armhf with qemu-user logging every executed instruction, and
  counting the entries into the allocator's functions.
- descriptors: counted in /proc at cycle ~100 and 10,000, the pauses skipped by strace between.

Safety: every program runs in a bubblewrap sandbox with a fresh /dev whose /dev/watchdog is an
empty regular file, or inside the emulated device; none can reach this machine's watchdog.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

from harness import device
from harness.daemon import child_pid, sandbox_argv
from harness.messages import SETTING_PREFIX

HERE = Path(__file__).resolve().parent
ROOT = device.ROOT
OUT = ROOT / "build" / "bench"
VM_CACHE = device.CACHE

# Settings folders. ping-interval 0 makes the daemon pause for its 100 ms floor, so many cycles
# fit in a short run; 1 is a calm steady state for the memory figures.
NONE = {}
FAST = {"ping-interval": "0", "disabled": "false"}
SLOW = {"ping-interval": "1", "disabled": "false"}
SLEEPS = {"clock_nanosleep", "clock_nanosleep_time64", "nanosleep"}
# Heap entry points: C's and C++'s. A call from one into another (realloc into malloc, new into
# malloc) is not counted again.
ALLOCATOR = re.compile(r"^(__libc_)?(malloc|calloc|realloc|reallocarray|memalign|posix_memalign|"
                       r"aligned_alloc|valloc|pvalloc)$|^_Zn[wa]")
# What the behaviour needs per cycle, the daemon and its settings reader together. The daemon:
# the request to the reader, the wait for its answer (poll), the answer's read, the keep-alive
# and the pause (5). The reader: the request's read and the answer's write, an open of each
# setting's name for its type alone (4), and for each setting file that is there, its status,
# its reopen for reading, one read and two closes.
MIN_SYSCALLS = {"sys0": 8, "sys2": 18}


class NA(Exception):
    """A figure that could not be measured, and why."""


@dataclass
class Column:
    key: str
    title: tuple
    arch: str
    kind: str  # vigilor, busybox, floor or empty
    binary: Path  # with its symbols where there are any: callgrind and nm read them

    def command(self, pause_ms):
        """The program keeping alive every pause_ms (vigilor takes its pause from settings)."""
        args = {"vigilor": [], "floor": [str(pause_ms)], "empty": [],
                "busybox": ["watchdog", "-F", "-t", f"{pause_ms}ms", "/dev/watchdog"]}[self.kind]
        return [str(self.binary), *args]

    def runnable(self, pause_ms):
        """command(), under qemu-user for armhf."""
        qemu = ["qemu-arm-static"] if self.arch == "armhf" else []
        return qemu + self.command(pause_ms)

    @property
    def daemon(self):
        return self.kind in ("vigilor", "busybox", "floor")


def columns():
    build = ROOT / "build"
    return [
        Column("vig-armhf", ("vigilor", "armhf st"), "armhf", "vigilor",
               build / "armhf-static/app/vigilor"),
        Column("vig-amd64", ("vigilor", "amd64 st"), "amd64", "vigilor",
               build / "amd64-static/app/vigilor"),
        Column("vig-dyn", ("vigilor", "amd64 dyn"), "amd64", "vigilor", build / "host/app/vigilor"),
        Column("bb-armhf", ("busybox", "armhf"), "armhf", "busybox", VM_CACHE / "armhf/busybox"),
        Column("bb-amd64", ("busybox", "amd64"), "amd64", "busybox", VM_CACHE / "amd64/busybox"),
        Column("floor-armhf", ("C floor", "armhf"), "armhf", "floor", OUT / "armhf/floor"),
        Column("floor-amd64", ("C floor", "amd64"), "amd64", "floor", OUT / "amd64/floor"),
        Column("empty-armhf", ("empty", "armhf"), "armhf", "empty", OUT / "armhf/empty"),
        Column("empty-amd64", ("empty", "amd64"), "amd64", "empty", OUT / "amd64/empty"),
    ]


# --- Sandbox -------------------------------------------------------------------------------

def child_of(pid, program=None):
    """The pid of pid's child running `program` (any child when None), once it is there."""
    for _ in range(1000):
        for kid in Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
            try:
                argv0 = Path(f"/proc/{kid}/cmdline").read_bytes().split(b"\0")[0].decode()
            except OSError:
                continue
            if program in (None, argv0):
                return int(kid)
        time.sleep(0.01)
    raise NA(f"{program or 'the command'} did not start")


class Sandbox:
    """One command in bubblewrap: a fresh /dev whose /dev/watchdog is an empty regular file, the
    given settings at /corvelline/user-meta, and an empty /run (busybox writes its pid file
    there). In a pid namespace of its own, so that killing its first process ends every process
    in it, a tracer's tracee included; `pid` is the command's, as this machine numbers it."""

    def __init__(self, argv, settings, tmp):
        self.dir = Path(tempfile.mkdtemp(dir=tmp))
        device, meta = self.dir / "device", self.dir / "meta"
        device.touch()
        meta.mkdir()
        for key, value in settings.items():
            (meta / f"{SETTING_PREFIX}{key}").write_text(value)
        self.stderr = self.dir / "stderr"
        info_read, info_write = os.pipe()
        command = sandbox_argv(meta, ["--tmpfs", "/run", "--bind", str(device), "/dev/watchdog",
                                      "--unshare-pid", "--die-with-parent",
                                      "--info-fd", str(info_write)], argv)
        with open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen(command, pass_fds=(info_write,), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        os.close(info_write)
        try:
            init = child_pid(info_read)
        except RuntimeError:
            self.proc.wait()
            raise NA(f"bwrap failed: {self.stderr.read_text().strip()[:200]}")
        # bwrap reaps its first process only after it ends, so the number cannot have gone to
        # another process yet; the pidfd keeps it from ever naming another.
        self.init = os.pidfd_open(init)
        try:
            self.pid = child_of(init)
        except NA:
            self.__exit__()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        try:
            signal.pidfd_send_signal(self.init, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=60)
        os.close(self.init)

    def end(self, pid, sig, timeout=60):
        """Sends sig to pid, a process in the sandbox, and waits for the sandbox to end."""
        if self.proc.poll() is None:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=timeout)


# --- Measurements --------------------------------------------------------------------------

def stripped_size(col, tmp):
    strip = "arm-linux-gnueabihf-strip" if col.arch == "armhf" else "strip"
    out = tmp / f"{col.key}.stripped"
    subprocess.run([strip, "-o", str(out), str(col.binary)], check=True, capture_output=True)
    return out.stat().st_size / 1024


def memory(rss, pss, clean, dirty, anonymous, locked=None):
    return {"rss": rss, "pss": pss, "private": clean + dirty, "anon": anonymous,
            "locked": locked}


def host_memory(col, settle, tmp):
    # A copy of its own, so that the code pages are this process's alone, however many other
    # instances of the same build run on this machine (the tests, say).
    # Same file name: busybox picks its applet by it.
    copy = tmp / col.key / col.binary.name
    copy.parent.mkdir()
    shutil.copy(col.binary, copy)
    with Sandbox([str(copy), *col.command(1000)[1:]], SLOW, tmp) as box:
        time.sleep(settle)
        if box.proc.poll() is not None:
            raise NA(f"{col.key} ended early: {box.stderr.read_text().strip()[:200]}")
        # Summed over the program and its descendants: vigilor's helpers are its own.
        pids = family(box.pid)
        texts = [(Path(f"/proc/{pid}/status").read_text(), Path(f"/proc/{pid}/smaps_rollup").read_text())
                 for pid in pids]
    field = lambda text, name: int(re.search(rf"^{name}:\s+(\d+) kB", text, re.M)[1])
    total = lambda i, name: sum(field(t[i], name) for t in texts)
    return memory(total(0, "VmRSS"), total(1, "Pss"), total(1, "Private_Clean"),
                  total(1, "Private_Dirty"), total(1, "Anonymous"), total(0, "VmLck")), None


SYSCALL_LINE = re.compile(r"^(?:\d+\s+)?([a-z_][a-z0-9_]*)\(")
PID_SYSCALL_LINE = re.compile(r"^(?:(\d+)\s+)?([a-z_][a-z0-9_]*)\(")


def per_cycle_syscalls(log):
    """Syscalls per cycle in a strace -f or qemu -strace log, the program's and its helper
    processes' together. A cycle is one request for the settings, the program's futex wake:
    those of the second half of the requests, divided by the requests among them. The first
    half stays out: start-up, the first keep-alive's log line, and a helper that the tracer's
    own stops made look stopped, replaced a second later. A reader answers within the cycle
    that asked (the program waits for it before the keep-alive)."""
    calls = [(m[1], m[2]) for line in log.read_text(errors="replace").splitlines()
             if (m := PID_SYSCALL_LINE.match(line))]
    program = next((pid for pid, name in calls if name in SLEEPS), None)
    # A program that asks no helper (busybox's applet, the C floor): a cycle is a pause.
    requests = ([i for i, (pid, name) in enumerate(calls) if pid == program and name.startswith("futex")]
                or [i for i, (pid, name) in enumerate(calls) if pid == program and name in SLEEPS])
    if len(requests) < 4:
        raise NA(f"only {len(requests)} cycles in the trace")
    half = len(requests) // 2
    window = calls[requests[half] + 1:requests[-1] + 1]
    cycles = len(requests) - 1 - half
    per = {name: count / cycles for name, count in Counter(name for _, name in window).items()}
    each = ", ".join(f"{name} {count:g}" for name, count in sorted(per.items()))
    return sum(per.values()), f"{cycles} cycles: {each}"


def syscalls(row, col, settings, seconds, tmp):
    log = tmp / f"syscalls-{col.key}.log"
    if col.arch == "amd64":
        # The keep-alive (and the timeout request) on a regular file would fail with ENOTTY;
        # injected success makes them look like the real thing. With the timeout left at 0,
        # vigilor pauses for its 100 ms floor even without settings.
        traced = col.command(100)
        argv = ["strace", "-f", "-o", str(log), "-e", "inject=ioctl:retval=0", *traced]
    else:
        # qemu-user logs the guest's own calls, on its standard error: a -D log file would take
        # descriptor 3, where busybox moves its device. qemu refuses the watchdog requests
        # (ENOSYS), so vigilor without settings would pause 5 s: instead every pause on this
        # machine's side returns at once, and the cycles run back to back.
        traced = ["qemu-arm-static", "-strace", *col.command(100)]
        argv = ["strace", "-f", "-o", "/dev/null", "-e", "trace=clock_nanosleep,nanosleep",
                "-e", "inject=clock_nanosleep,nanosleep:retval=0", *traced]
    with Sandbox(argv, settings, tmp) as box:
        program = child_of(box.pid, traced[0])
        time.sleep(seconds)
        box.end(program, signal.SIGKILL)
    figure, breakdown = per_cycle_syscalls(log if col.arch == "amd64" else box.stderr)
    return {row: figure}, f"syscalls {'with both files' if settings else 'without files'}, {breakdown}"


def wait_for_pauses(log, pattern, count, box, timeout=300):
    """Reads the growing log until `pattern` (a pause) has matched `count` lines."""
    seen, offset, rest, deadline = 0, 0, b"", time.monotonic() + timeout
    while seen < count:
        if box.proc.poll() is not None:
            raise NA(f"the sandbox ended after {seen} of {count} cycles: "
                     f"{box.stderr.read_text(errors='replace').strip()[-300:]}")
        if time.monotonic() > deadline:
            raise NA(f"only {seen} of {count} cycles came in {timeout} s")
        try:
            with open(log, "rb") as f:
                f.seek(offset)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        offset += len(chunk)
        *lines, rest = (rest + chunk).split(b"\n")
        seen += sum(1 for line in lines if re.search(pattern, line))
        time.sleep(0.02)


VALGRIND_PAUSE = rb"\) sys_(clock_)?nanosleep\("


def callgrind_run(col, cycles, tmp):
    """One callgrind run, stopped in its pause after `cycles` cycles: (cycles, instructions,
    heap allocations). valgrind's syscall trace counts the cycles as they go."""
    out, log = tmp / f"callgrind-{col.key}-{cycles}.out", tmp / f"valgrind-{col.key}-{cycles}.log"
    # A profile per process (%p): vigilor's console process, forked at start, would otherwise
    # write over the daemon's.
    argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}.%p", "--compress-strings=no",
            "--compress-pos=no", "--demangle=no", "--trace-syscalls=yes", f"--log-file={log}",
            *col.command(100)]
    with Sandbox(argv, FAST, tmp) as box:
        wait_for_pauses(log, VALGRIND_PAUSE, cycles, box)
        # SIGTERM, not SIGKILL: valgrind writes its profile as the program dies of it.
        box.end(box.pid, signal.SIGTERM)
    cycles = sum(1 for line in log.read_bytes().splitlines() if re.search(VALGRIND_PAUSE, line))
    instructions, allocations, caller, callee = None, 0, "", ""
    # The daemon's profile is the one of the first process: the lowest pid in its namespace.
    profiles = sorted(tmp.glob(f"{out.name}.*"), key=lambda p: int(p.suffix[1:]))
    text = profiles[0].read_text(errors="replace") if profiles else ""
    for line in text.splitlines():
        if line.startswith("summary:"):
            instructions = int(line.split()[1])
        elif line.startswith("fn="):
            caller = line[3:].split("'")[0]
        elif line.startswith("cfn="):
            callee = line[4:].split("'")[0]
        elif line.startswith("calls=") and ALLOCATOR.match(callee) and not ALLOCATOR.match(caller):
            allocations += int(line[6:].split()[0])
    if instructions is None:
        raise NA("callgrind wrote no profile")
    return cycles, instructions, allocations


def callgrind(col, cycles, tmp):
    """Instructions and heap allocations per cycle: the difference between a run of `cycles`
    and one of twice as many, over the difference in cycles, so start-up and exit cancel out."""
    short, long = callgrind_run(col, cycles, tmp), callgrind_run(col, 2 * cycles, tmp)
    cycles = long[0] - short[0]
    if cycles < 3:
        raise NA(f"runs differ by only {cycles} cycles")
    heap = (long[2] - short[2]) / cycles if col.kind != "busybox" else None
    return ({"insn": (long[1] - short[1]) / cycles, "heap": heap},
            f"callgrind: runs of {short[0]} and {long[0]} cycles")


TRACE_LINE = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")


def allocator_addresses(col):
    nm = "arm-linux-gnueabihf-nm" if col.arch == "armhf" else "nm"
    listing = subprocess.run([nm, str(col.binary)], capture_output=True, text=True).stdout
    # Bit 0 of a Thumb function's symbol only marks the instruction set.
    return {int(addr, 16) & ~1 for addr, _, name in
            (line.split() for line in listing.splitlines() if len(line.split()) == 3)
            if ALLOCATOR.match(name)}


QEMU_PAUSE = rb"^\d+ (clock_nanosleep|clock_nanosleep_time64|nanosleep)\("


def qemu_trace(col, cycles, tmp):
    """Instructions and heap allocations per cycle for armhf, where valgrind does not run:
    qemu-user executing one instruction per block and logging each execution, next to the
    guest's syscalls. Cycles are split at the pauses; the first two stay out."""
    argv = ["qemu-arm-static", "-d", "exec,nochain", "-singlestep", "-strace", *col.command(100)]
    allocators = allocator_addresses(col) if col.kind != "busybox" else set()
    with Sandbox(argv, FAST, tmp) as box:
        wait_for_pauses(box.stderr, QEMU_PAUSE, cycles + 2, box)
        box.end(box.pid, signal.SIGKILL)
    cycles, instructions, allocations = [], 0, 0
    with open(box.stderr, errors="replace") as lines:
        for line in lines:
            if m := TRACE_LINE.match(line):
                instructions += 1
                allocations += int(m[1], 16) in allocators
            elif (m := SYSCALL_LINE.match(line)) and m[1] in SLEEPS:
                cycles.append((instructions, allocations))
                instructions = allocations = 0
    steady = cycles[2:]
    if len(steady) < 2:
        raise NA(f"only {len(cycles)} cycles in the trace")
    insn = sum(c[0] for c in steady) / len(steady)
    heap = sum(c[1] for c in steady) / len(steady) if col.kind != "busybox" else None
    spread = f", from {min(c[0] for c in steady)} to {max(c[0] for c in steady)}" \
        if len({c[0] for c in steady}) > 1 else ""
    return {"insn": insn, "heap": heap}, f"qemu-user exec trace: {len(steady)} cycles{spread}"


def family(pid):
    """pid and its descendants: vigilor's spawners, console processes and settings reader,
    which are its children, or its spawners' under qemu-user."""
    pids, i = [pid], 0
    while i < len(pids):
        try:
            pids += map(int, Path(f"/proc/{pids[i]}/task/{pids[i]}/children").read_text().split())
        except OSError:
            pass  # ended meanwhile
        i += 1
    return pids


def descriptors(pid):
    """Open descriptors of pid and of its descendants (see family)."""
    return sum(len(os.listdir(f"/proc/{p}/fd")) for p in family(pid))


def wait_for_state(pid, state, hold, min_reads, timeout, max_reads=None):
    """Waits until pid has stayed in `state` for `hold` seconds after at least min_reads read
    calls; returns (open descriptors of pid and its descendants, read calls)."""
    since, deadline = None, time.monotonic() + timeout
    while time.monotonic() < deadline:
        now_state = re.search(r"^State:\s+(\S)", Path(f"/proc/{pid}/status").read_text(), re.M)[1]
        reads = int(re.search(r"^syscr: (\d+)", Path(f"/proc/{pid}/io").read_text(), re.M)[1])
        if now_state == state and reads >= min_reads:
            since = since or time.monotonic()
            if time.monotonic() - since >= hold:
                if max_reads is not None and reads > max_reads:
                    raise NA(f"missed the hold: {reads} reads already")
                return descriptors(pid), reads
        else:
            since = None
        time.sleep(0.05)
    raise NA(f"never settled in state {state} after {min_reads} reads")


def fd_growth(col, cycles, tmp):
    """Open descriptors of the daemon and its helper processes at cycle ~100 and at cycle
    `cycles`, with both setting files present. strace makes the first 2 x `cycles` pauses
    (two a cycle) return at once, holds the daemon for 3 s in its 100th request for the
    settings (a futex wake, once a cycle), and from cycle `cycles` on lets it sleep its real
    1 s: the descriptors are counted in those two quiet spells. The daemon alone is traced:
    its helpers wait on futexes of their own."""
    argv = ["strace", "--seccomp-bpf", "-o", "/dev/null",
            "-e", "trace=clock_nanosleep,nanosleep,futex",
            "-e", f"inject=clock_nanosleep,nanosleep:retval=0:when=1..{2 * cycles}",
            "-e", "inject=futex:delay_exit=3s:when=100", *col.runnable(1000)]
    with Sandbox(argv, SLOW, tmp) as box:
        program = child_of(box.pid, col.runnable(1000)[0])
        # Only the held request stops it in a trace for that long, and only its real sleeps
        # keep it sleeping: it reads nothing itself that would count its cycles.
        early = wait_for_state(program, "t", 0.5, 0, 120)
        late = wait_for_state(program, "S", 0.5, 0, 900)
    return {"fds": (early[0], late[0])}, (f"{early[0]} descriptors at cycle 100, {late[0]} "
                                          f"after {cycles} cycles")


def vm_memory(settle, tmp):
    """Boots the emulated armhf device with ./guest as its script and the stripped armhf
    programs, and reads each one's memory from the console."""
    files = {"vigilor": tmp / "vig-armhf.stripped", "floor": tmp / "floor-armhf.stripped"}
    run = device.boot("armhf", (HERE / "guest").read_text(), files=files,
                      params={"margin": 60, "settle": settle}, limit=300, echo=False)
    found = {}
    for line in run.texts("^bench: memory "):
        parts = line.split()
        if len(parts) == 8:
            found[parts[2]] = memory(*(int(x) for x in parts[3:]))
    if not run.at("^vm: end$"):
        raise NA("the emulated device did not finish: " + " | ".join(t for _, t in run.lines[-3:]))
    kernel = (VM_CACHE / "armhf" / "kernel-version").read_text().strip()
    return found, kernel


# --- Report --------------------------------------------------------------------------------

ROWS = [
    ("size", "stripped size, KiB"),
    ("rss", "VmRSS (guest: Rss), KiB"),
    ("pss", "Pss, KiB"),
    ("private", "private (clean+dirty), KiB"),
    ("anon", "  of which anonymous, KiB"),
    ("locked", "VmLck (locked mappings), KiB"),
    ("sys0", "syscalls/cycle, no files (min 8)"),
    ("sys2", "syscalls/cycle, both (min 18)"),
    ("heap", "heap allocations/cycle"),
    ("insn", "instructions/cycle, both files"),
    ("fds", "open fds, cycle ~100 / 10,000"),
]


def show(value):
    if isinstance(value, NA):
        return "n/a"
    if value is None:
        return "-"
    if isinstance(value, tuple):
        return "/".join(show(v) for v in value)
    if isinstance(value, float):
        return f"{value:.0f}" if value == int(value) or value >= 1000 else f"{value:.1f}"
    return str(value)


class Report:
    def __init__(self, cols):
        self.cols = cols
        self.cells = {}  # (row, column key): figure, or NA
        self.notes = []
        self.busybox_alone = None  # armhf busybox's private memory when its code is its own

    def measure(self, rows, col, what, *args):
        """Runs one measurement, which returns ({row: figure}, note). A failure puts n/a in
        all its rows and the reason in the notes, instead of ending the run."""
        try:
            figures, note = what(*args)
            self.cells.update({(row, col.key): figures[row] for row in rows})
            if note:
                self.notes.append(f"{col.key}: {note}")
        except Exception as error:  # noqa: BLE001 - every failure is reported, none is fatal
            self.fail(rows, col, error)

    def fail(self, rows, col, error):
        self.cells.update({(row, col.key): NA(str(error)) for row in rows})
        self.notes.append(f"{col.key}: n/a {'/'.join(rows)}: {error}")

    def value(self, row, key):
        value = self.cells.get((row, key))
        return None if isinstance(value, NA) else value

    def table(self):
        label = max(len(text) for _, text in ROWS) + 1
        width = max(10, *(len(t) + 1 for c in self.cols for t in c.title))
        lines = []
        for i in range(2):
            lines.append(" " * label + "|" + "".join(f"{c.title[i]:>{width}}" for c in self.cols))
        lines.append("-" * label + "+" + "-" * width * len(self.cols))
        for row, text in ROWS:
            cells = "".join(f"{show(self.cells.get((row, c.key))):>{width}}" for c in self.cols)
            lines.append(f"{text:<{label}}|{cells}")
        return "\n".join(lines)


def verdict(ok, text):
    return f"  {'met   ' if ok else 'MISSED'} {text}" if ok is not None else f"  n/a    {text}"


def targets(report):
    vigilors = [c for c in report.cols if c.kind == "vigilor"]
    out = ["Targets:"]
    for c in vigilors:
        figures = [report.value(row, c.key) for row in MIN_SYSCALLS]
        ok = None if None in figures else figures == list(MIN_SYSCALLS.values())
        out.append(verdict(ok, f"syscalls/cycle equal the minimum, {c.key}: "
                               f"{show(figures[0])} (min {MIN_SYSCALLS['sys0']}) without files, "
                               f"{show(figures[1])} (min {MIN_SYSCALLS['sys2']}) with both"))
    for c in vigilors:
        heap = report.value("heap", c.key)
        out.append(verdict(None if heap is None else heap == 0,
                           f"0 heap allocations/cycle, {c.key}: {show(heap)}"))
    for c in vigilors:
        fds = report.value("fds", c.key)
        out.append(verdict(None if fds is None else fds[0] == fds[1],
                           f"no descriptor growth over 10,000 cycles, {c.key}: {show(fds)}"))
    size, empty = report.value("size", "vig-armhf"), report.value("size", "empty-armhf")
    ok = None if None in (size, empty) else size <= empty + 48
    out.append(verdict(ok, f"static armhf size <= empty + 48 KiB: {show(size)} KiB vs "
                           f"{show(empty)} + 48 = {show(empty + 48 if empty else None)} KiB"))
    for c in vigilors:
        mine = report.value("private", c.key)
        floor = report.value("private", f"floor-{c.arch}")
        busybox = report.value("private", f"bb-{c.arch}")
        ok = None if None in (mine, floor, busybox) else mine <= floor + 32 and mine < busybox
        alone = report.busybox_alone if c.arch == "armhf" and report.busybox_alone else None
        out.append(verdict(ok, f"private memory <= C floor + 32 KiB and < busybox, {c.key}: "
                               f"{show(mine)} KiB vs floor {show(floor)} + 32, busybox "
                               f"{show(busybox)} KiB" + (f" (from a copy of its own: {alone})"
                                                         if alone else "")))
    return "\n".join(out)


def main(argv):
    if any(a not in ("--quick", "--full") for a in argv[1:]):
        sys.exit("usage: footprint.py [--quick|--full]")
    quick = "--quick" in argv[1:]
    # A few cycles at the 100 ms pause already give exact per-cycle counts; the full variant
    # only runs longer, and settles longer before reading memory.
    run = {"settle": 2 if quick else 5, "strace": 1.5 if quick else 5, "cycles": 10 if quick else 30,
           "fd_cycles": 10_000}
    started = time.monotonic()
    try:
        device.cache()  # busybox for its columns, and the armhf kernel for the guest
    except subprocess.CalledProcessError as error:
        print(f"bench: harness/kernels failed ({error}): no busybox and no emulated device")
    cols = columns()
    report = Report(cols)
    tmp = Path(tempfile.mkdtemp(prefix="vigilor-bench-"))
    memory_rows = ("rss", "pss", "private", "anon", "locked")
    try:
        present = []
        for c in cols:
            if c.binary.exists():
                present.append(c)
            else:
                report.fail([row for row, _ in ROWS], c, NA(f"missing {c.binary}"))
        for c in present:
            report.measure(["size"], c, lambda c=c: ({"size": stripped_size(c, tmp)}, None))

        # The emulated device runs on a core of its own while this machine measures the rest.
        guests = [c for c in present if c.arch == "armhf" and c.daemon]
        vm = {}

        def boot():
            try:
                vm["result"] = vm_memory(run["settle"], tmp)
            except Exception as error:  # noqa: BLE001 - reported below
                vm["error"] = error
        vm_thread = threading.Thread(target=boot)
        if len(guests) == 3:
            vm_thread.start()
        else:
            vm["error"] = NA("the armhf programs are not all there")

        for c in present:
            if c.arch == "amd64" and c.daemon:
                report.measure(memory_rows, c, host_memory, c, run["settle"], tmp)
        for c in present:
            if c.daemon:
                seconds = run["strace"] if c.arch == "amd64" else 1
                report.measure(["sys0"], c, syscalls, "sys0", c, NONE, seconds, tmp)
                if c.kind == "vigilor":
                    report.measure(["sys2"], c, syscalls, "sys2", c, FAST, seconds, tmp)
        for c in present:
            if c.daemon and c.arch == "amd64":
                report.measure(["insn", "heap"], c, callgrind, c, run["cycles"], tmp)
            elif c.daemon:
                report.measure(["insn", "heap"], c, qemu_trace, c, run["cycles"], tmp)
        for c in present:
            if c.kind == "vigilor":
                report.measure(["fds"], c, fd_growth, c, run["fd_cycles"], tmp)

        if vm_thread.is_alive():
            vm_thread.join()
        for c in guests:
            if "result" in vm and c.kind in vm["result"][0]:
                report.cells.update({(row, c.key): figure
                                     for row, figure in vm["result"][0][c.kind].items()})
            else:
                report.fail(memory_rows, c, vm.get("error", NA("not measured in the guest")))
        if "result" in vm:
            found, kernel = vm["result"]
            report.notes.append(f"armhf memory: in the emulated device, {kernel} on "
                                "qemu-system-arm virt/cortex-a15, against softdog")
            alone = found.get("busybox-alone")
            if alone:
                report.busybox_alone = alone["private"]
                report.notes.append(f"bb-armhf: from a copy of its own, unshared with the guest's "
                                    f"shell: Rss {alone['rss']}, Pss {alone['pss']}, private "
                                    f"{alone['private']} (anonymous {alone['anon']}) KiB")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"Footprint benchmarks, {'quick' if quick else 'full'} run "
          f"({time.monotonic() - started:.0f} s, host {os.uname().release})")
    print(report.table())
    print()
    print(targets(report))
    print()
    print("Notes:")
    print("\n".join(f"  {n}" for n in report.notes))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
