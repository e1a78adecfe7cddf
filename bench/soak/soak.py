#!/usr/bin/env python3
"""Soak run of the daemon against the fake watchdog; started by bench/soak/run.

The daemon runs through harness/daemon.py (its sandbox has a fresh /dev, so no real
watchdog is in reach) with the fake device preloaded and DEBUG=true, so that every
keep-alive prints a line. Its settings folder is the FUSE file system of
harness/hung_storage.py. A writer keeps changing both setting files: atomic renames,
in-place writes seen half-done, deletes, and swaps to a directory, a FIFO or a symlink to a
device. Faults come between, in random order and now and then two at once: the daemon's
helper processes killed (SIGKILL, SIGTERM, SIGHUP) or stopped and continued, storage that
hangs for less or longer than the daemon's bound, keep-alives that fail, and leases: a
setting file whose opens fail with EWOULDBLOCK for a while, as under another process's write
lease or an NFS delegation, its holder now and then changing the value meanwhile. The
storage also reports file times cut to whole seconds or to two, for spells or for the whole
run, which must change nothing. Everything is recorded on the fake's clock
(CLOCK_MONOTONIC): each state each file was in and when, and when each fault was on.

From that record the checks model what the daemon may have in force at each instant: a value
takes effect at the next read, a missing file at once (its usual meaning), anything else
unusable (a partial write, a directory, a FIFO, a device) only once it has lasted a second,
nothing read while a hang holds the reader lands before it ends, and a leased file keeps its
value in force until its lease ends, the other file read as ever. They hold the daemon's
output and the fake's log against that model:
  - no keep-alive while the model says disabled is surely in force, nor right after a read
    that surely found disabled;
  - no gap between keep-alives beyond the interval + 1.5 s while enabled and storage answers
    (a lease included, however long);
  - keep-alives stop within the bound + one interval once storage stays hung;
  - "Settings unreadable" only once a hang has lasted the bound, helper replacement lines
    only after a fault on that helper, each saying a new one starts;
  - no growth of descriptors or memory, helper replacements included.
"""

import argparse
import bisect
import calendar
import os
import pickle
import random
import re
import signal
import stat
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, NamedTuple

from harness import messages
from harness.daemon import Build, Daemon
from harness.hung_storage import HungStorage

KEYS = messages.SETTINGS
MAX_BYTES = 64  # what the daemon reads of a setting at most
FLOOR_NS = 100_000_000  # the daemon's shortest pause
ALLOWED_INTERVAL = 2  # gaps are judged only while the interval in force is at most this
SECOND = 1_000_000_000
GAP_MARGIN = 1.5 * SECOND  # beyond the interval, what a gap may take while enabled
# A cycle asks for its reads a lead (0.1 s) before its keep-alive: a read that sees a change
# lands in the keep-alive that follows it within this, a margin for a loaded machine included.
READ_LAG = 200_000_000
# A read made just before a change may still be applied this long after it: the lead, and a
# margin for a loaded machine. Within it, either state may be in force.
READ_TAIL = 300_000_000
# Within any stretch this long, a request of the daemon surely reaches the reader: the longest
# pause the writer's values allow (ALLOWED_INTERVAL), the lead, and a margin.
CYCLE = 2_500_000_000
# How long the reader must have seen no usable value before it takes the usual meaning, and
# how late its decision may come after that (its watch reads every 10 ms, a read's own time).
LASTING = SECOND
WATCH_SLACK = 50_000_000
# How long a usable state must stand to be surely seen by a reader that watches: its watch
# reads come every 10 ms; the rest is for a loaded machine.
WATCH_SEEN = 150_000_000
# Each keep-alive follows the cycle's settings read by the lead and a margin; a "Vigilor
# disabled." line follows it too, but reaches us through the console process and a pipe.
PING_READ = 250_000_000
LINE_READ = 400_000_000

# Faults, with weights: (kind, argument).
FAULTS = [(("kill", signal.SIGKILL), 4), (("kill", signal.SIGTERM), 3), (("kill", signal.SIGHUP), 2),
          (("stop", None), 3), (("hang", "short"), 4), (("hang", "long"), 1), (("ping-fail", None), 2),
          (("lease", "short"), 4), (("lease", "long"), 1)]

# Values the writer puts in the files, with weights. Intervals stay small (or fail, which
# brings in the default); a few sit at the edges of the rules and of the 64-byte bound.
INTERVALS = [("0", 10), ("1", 10), ("2", 10), ("00", 2), ("+1", 3), ("-1", 3), ("02", 2),
             ("-2147483648", 2), ("0" * 63 + "1", 2), ("0" * 64 + "1", 2), ("2147483648", 2),
             ("1\n", 2), (" 1", 1), ("abc", 1), ("", 2), ("+-1", 1), ("1.5", 1), ("-", 1)]
DISABLED = [("false", 20), ("0", 5), ("f", 3), ("F", 2), ("False", 3), ("FALSE", 2),
            ("", 2), ("no", 1), ("false\n", 2), ("true", 1), ("1", 1), ("t", 1), ("True", 1),
            ("TRUE", 1), ("T", 1)]
# What holds disabled in force, and what the platform might leave in its place for a moment.
TRUE_VALUES = [("true", 4), ("1", 1), ("t", 1), ("True", 1), ("TRUE", 1), ("T", 1)]
UNUSABLE_DISABLED = ["", "true\n", "yes", " true", "tru"]
FLOOR_INTERVALS = [("0", 3), ("00", 1), ("-1", 1), ("+0", 1), ("-2147483648", 1)]
ACTIONS = [("rename", 45), ("inplace", 25), ("delete", 10), ("dir", 7), ("fifo", 8),
           ("devlink", 5)]

BOOLS = {"1": True, "t": True, "T": True, "true": True, "TRUE": True, "True": True,
         "0": False, "f": False, "F": False, "false": False, "FALSE": False, "False": False}
INT_RE = re.compile(r"[+-]?[0-9]+\Z")


def pick(table):
    return random.choices([v for v, _ in table], [w for _, w in table])[0]


def parse_int(text):
    if not INT_RE.match(text):
        return None
    v = int(text)
    return v if -2**31 <= v < 2**31 else None


def parse(key, text):
    """The value `text` gives setting `key`, or None when it does not parse."""
    return BOOLS.get(text) if key == "disabled" else parse_int(text)


class State(NamedTuple):
    """A state of one setting file, which began between b and a (ns): "value" (meaning: the
    value), "missing" (meaning: the usual one) or "unusable" (meaning None). head: for an
    in-place write, the meaning of its first part when that parses (a reader may have taken
    it in between), else None."""
    b: int
    a: int
    kind: str
    meaning: object
    head: object


class Record:
    """Each state each setting file went through. Each is stamped before and after the file
    operation, since the daemon may have seen the old or the new state in between."""

    def __init__(self, meta, default_interval, log):
        self.meta = meta
        self.default = default_interval
        self.log = log
        self.states = {k: [] for k in KEYS}

    def path(self, key):
        return os.path.join(self.meta, messages.SETTING_PREFIX + key)

    def usual(self, key):
        return False if key == "disabled" else self.default

    def classify(self, key):
        """What a daemon's read of setting `key` finds now, as (kind, meaning)."""
        path = self.path(key)
        try:
            st = os.stat(path)  # a FIFO is never opened: that would wait for a writer
            if not stat.S_ISREG(st.st_mode):
                return "unusable", None
            with open(path, "rb") as f:
                data = f.read(MAX_BYTES + 1)
        except FileNotFoundError:
            return "missing", self.usual(key)
        if len(data) > MAX_BYTES:
            return "unusable", None
        value = parse(key, data.decode("latin-1"))
        return ("unusable", None) if value is None else ("value", value)

    def note(self, key, t_before, head=None):
        """Records the state `key` is in now, reached by an operation that began at t_before;
        head: the text an in-place write showed in between."""
        kind, meaning = self.classify(key)
        t_after = time.monotonic_ns()
        head_meaning = parse(key, head) if head else None
        self.states[key].append(State(t_before, t_after, kind, meaning, head_meaning))
        self.log.write(f"{t_before} {t_after} {key} {kind} {meaning} {head_meaning}\n")

    def sure_spans(self, key, pred, end_ns):
        """Spans in which the file surely held a value for which pred holds."""
        st = self.states[key]
        return [(s.a, st[i + 1].b if i + 1 < len(st) else end_ns)
                for i, s in enumerate(st) if s.kind == "value" and pred(s.meaning)]


def overlaps(spans, lo, hi):
    return any(s < hi and e > lo for s, e in spans)


def covered(spans, lo, hi):
    return any(s <= lo and e >= hi for s, e in spans)


class Writer:
    """Changes one setting file per step; every state it leaves a file in, even for a moment
    (a delete before a swap), is recorded, since the daemon may read it.

    Now and then it holds disabled in force for a spell, as a platform that rewrites the file
    over and over would: rewrites in place seen half-done, and swaps to something unusable
    for less than a second before a value comes back. None of that may let a keep-alive
    through."""

    def __init__(self, record):
        self.r = record
        self.spell_end = 0  # CLOCK_MONOTONIC ns
        self.floor = False  # the spell keeps the interval at the floor pause

    def remove(self, path):
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)
        except FileNotFoundError:
            pass

    def clear_dir(self, key, path):
        """Takes away a directory at `path` (rename(2) will not put a file over one)."""
        if os.path.isdir(path) and not os.path.islink(path):
            t = time.monotonic_ns()
            os.rmdir(path)
            self.r.note(key, t)

    def step(self, busy=()):
        """One change to a setting not in `busy` (a lease holder's file is its own)."""
        free = [k for k in KEYS if k not in busy]
        if not free:
            return
        key = random.choice(free)
        spell = time.monotonic_ns() < self.spell_end
        if key == "disabled" and (spell or random.random() < 0.015):
            if not spell:
                self.spell_end = time.monotonic_ns() + int(random.uniform(5, 20) * SECOND)
                # Mostly at the floor pause, so that a cycle reads within each brief swap.
                self.floor = random.random() < 0.7 and "ping-interval" in free
                if self.floor:
                    self.put("ping-interval", "0")
            self.spell_step()
            return
        if key == "ping-interval" and spell and self.floor:
            value = pick(FLOOR_INTERVALS)
            (self.put if random.random() < 0.5 else self.inplace)(key, value)
            return
        action = pick(ACTIONS)
        value = pick(INTERVALS if key == "ping-interval" else DISABLED)
        if action == "rename":
            self.put(key, value)
        elif action == "inplace":
            self.inplace(key, value)
        elif action == "delete":
            t = time.monotonic_ns()
            self.remove(self.r.path(key))
            self.r.note(key, t)
        else:
            self.swap(key, action)

    def spell_step(self):
        how = random.choice(["rename", "inplace", "blip", "blip"])
        if how == "rename":
            self.put("disabled", pick(TRUE_VALUES))
        elif how == "inplace":
            self.inplace("disabled", pick(TRUE_VALUES))
        else:
            kind = random.choice(["dir", "fifo", "devlink", "rename", "inplace"])
            if kind == "rename":
                self.put("disabled", random.choice(UNUSABLE_DISABLED))
            elif kind == "inplace":
                self.inplace("disabled", random.choice(UNUSABLE_DISABLED))
            else:
                self.swap("disabled", kind)
            time.sleep(random.uniform(0.05, 0.7))
            self.put("disabled", pick(TRUE_VALUES))
            # Long enough that a reader watching the file sees the value back.
            time.sleep(random.uniform(0.2, 0.5))

    def put(self, key, value):
        """An atomic rewrite of `key` to `value`."""
        path = self.r.path(key)
        with open(path + ".soak-tmp", "w", encoding="latin-1") as f:
            f.write(value)
        self.clear_dir(key, path)
        t = time.monotonic_ns()
        os.rename(path + ".soak-tmp", path)
        self.r.note(key, t)

    def inplace(self, key, value):
        """A rewrite of `key` in place, which a reader may see empty or half-written."""
        path = self.r.path(key)
        st = os.lstat(path) if os.path.lexists(path) else None
        if st is not None and not stat.S_ISREG(st.st_mode):
            t = time.monotonic_ns()
            self.remove(path)
            self.r.note(key, t)
        # Split where the first part means nothing worse than the whole value does.
        cut = random.randint(0, len(value))
        if key == "ping-interval":
            head = parse_int(value[:cut])
            if head is not None and head > ALLOWED_INTERVAL:
                cut = 0
        # The states in between (empty, then the first part) are recorded with the whole
        # value's state: the first stamp is from before the open.
        t = time.monotonic_ns()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            if cut:
                os.write(fd, value[:cut].encode("latin-1"))
            time.sleep(random.uniform(0, 0.15))
            if value[cut:]:
                os.write(fd, value[cut:].encode("latin-1"))
        finally:
            os.close(fd)
        self.r.note(key, t, head=value[:cut])

    def swap(self, key, kind):
        """Puts a directory, a FIFO or a symlink to a device at `key`'s path."""
        path = self.r.path(key)
        if kind == "dir":
            t = time.monotonic_ns()
            self.remove(path)
            self.r.note(key, t)
            t = time.monotonic_ns()
            os.mkdir(path)
            self.r.note(key, t)
            return
        tmp = path + ".soak-tmp"
        if kind == "fifo":
            os.mkfifo(tmp)
        else:
            os.symlink("/dev/zero", tmp)
        self.clear_dir(key, path)
        t = time.monotonic_ns()
        os.rename(tmp, path)
        self.r.note(key, t)

    def hold(self, key, value):
        """A lease holder's write: in place, which no reader sees half-done, since no open
        goes through until the lease ends."""
        t = time.monotonic_ns()
        with open(self.r.path(key), "w", encoding="latin-1") as f:
            f.write(value)
        self.r.note(key, t)


@dataclass
class Fault:
    kind: str
    arg: object
    start: int
    end: int  # planned while on, actual once over
    undo: Callable = None
    target: str = ""  # kill, stop: "console", "reader" or "both"; lease: the setting
    change_at: int = None  # lease: when its holder changes the value, if it does
    change: str = None

    def name(self):
        a = self.arg.name if isinstance(self.arg, signal.Signals) else self.arg
        return f"{self.kind} {a}" if a else self.kind

    def hits_reader(self):
        return self.kind in ("kill", "stop") and self.target in ("reader", "both")

    def hits_console(self):
        return self.kind in ("kill", "stop") and self.target in ("console", "both")


class Faults:
    """Starts and ends the faults, one or two at a time, and records when each was on."""

    def __init__(self, daemon, storage, writer, bound_s):
        self.daemon, self.storage, self.writer, self.bound = daemon, storage, writer, bound_s
        self.on = []
        self.done = []
        self.next = time.monotonic() + random.uniform(5, 20)
        self.last = 0.0  # when a fault last started or ended

    def quiet(self):
        """No fault on, and none lately: helpers killed are replaced only at the next cycle
        (an interval on), so a sample right after a kill would miss them."""
        return not self.on and time.monotonic() - self.last >= 5

    def leased(self):
        return {f.target for f in self.on if f.kind == "lease"}

    def tick(self):
        now = time.monotonic_ns()
        for f in self.on:
            if f.change_at is not None and f.change_at <= now:
                self.writer.hold(f.target, f.change)
                f.change_at = None
        for f in [f for f in self.on if f.end <= now]:
            f.undo()
            self.on.remove(f)
            f.end = time.monotonic_ns()
            self.done.append(f)
            self.last = time.monotonic()
        if time.monotonic() < self.next or len(self.on) >= 2:
            return
        # Mostly one at a time; now and then a second on top of one under way.
        self.next = time.monotonic() + (random.uniform(0, 5) if random.random() < 0.2
                                        else random.uniform(10, 40))
        kind, arg = pick(FAULTS)
        if any(f.kind == kind for f in self.on):
            return
        start = time.monotonic_ns()
        undo, seconds, target, change_at, change = (lambda: None), 0.0, "", None, None
        if kind in ("kill", "stop"):
            helpers = self.daemon.helpers()
            target = random.choice(["console", "reader", "both"])
            pids = (helpers["console"] if target == "console" else helpers["reader"]
                    if target == "reader" else helpers["console"] + helpers["reader"])
            for pid in pids:
                os.kill(pid, arg if kind == "kill" else signal.SIGSTOP)
            if kind == "stop":
                seconds = random.uniform(0.2, 5)
                undo = lambda pids=pids: [_signal(p, signal.SIGCONT) for p in pids]
        elif kind == "hang":
            seconds = (random.uniform(1, 8) if arg == "short"
                       else self.bound + random.uniform(5, 10))
            self.storage.hang(random.choice(["lookup", "read"]))
            undo = self.storage.release
        elif kind == "ping-fail":
            seconds = random.uniform(2, 6)
            errno_file = self.daemon.fake_dir / "ping-errno"
            errno_file.write_text("EIO")
            undo = lambda: errno_file.unlink(missing_ok=True)
        elif kind == "lease":
            if random.random() < 0.5:
                # Disabled rarely holds for long under the writer; a lease is where it must
                # stay in force however long no read comes back, so half of them find it so.
                self.writer.put("disabled", pick(TRUE_VALUES))
                time.sleep(CYCLE / SECOND)
            # Leases are only ever granted on regular files.
            files = [k for k in KEYS if os.path.exists(p := self.writer.r.path(k))
                     and stat.S_ISREG(os.stat(p).st_mode)]
            if not files:
                return
            target = random.choice(files)
            seconds = (random.uniform(0.2, 8) if arg == "short"
                       else self.bound + random.uniform(5, 10))
            self.storage.lease(target)
            # From here on no open of the file goes through: the start counts from here.
            start = time.monotonic_ns()
            undo = lambda key=target: self.storage.end_lease(key)
            if random.random() < 0.5:
                # Well inside the lease, so that no read begun before it can see the change.
                change_at = start + int(random.uniform(0.1, seconds - 0.05) * SECOND)
                change = pick(INTERVALS if target == "ping-interval" else DISABLED)
        self.on.append(Fault(kind, arg, start, start + int(seconds * SECOND), undo, target,
                             change_at, change))
        self.last = time.monotonic()

    def end_all(self):
        for f in self.on:
            f.undo()
            f.end = time.monotonic_ns()
            self.done.append(f)
        self.on = []

    def spans(self, kind, arg=None):
        return [(f.start, f.end) for f in self.done if f.kind == kind and arg in (None, f.arg)]


class CoarseTimes:
    """File times cut to whole seconds (ext2 with small inodes) or to two (vfat): for the whole
    run, or for spells. The daemon reads no file times, so nothing may change."""

    def __init__(self, storage, start_ns):
        self.storage = storage
        self.spans = []  # (seconds, start, end)
        self.whole = random.choice([None, None, 1, 2])
        self.on = None  # (seconds, start, planned end)
        self.next = time.monotonic_ns() + int(random.uniform(10, 60) * SECOND)
        if self.whole:
            storage.coarse_times(self.whole)
            self.on = (self.whole, start_ns, None)

    def tick(self):
        now = time.monotonic_ns()
        if self.whole:
            return
        if self.on and now >= self.on[2]:
            self.storage.coarse_times(None)
            self.spans.append((self.on[0], self.on[1], time.monotonic_ns()))
            self.on = None
            self.next = now + int(random.uniform(20, 90) * SECOND)
        elif not self.on and now >= self.next:
            seconds = random.choice([1, 2])
            self.storage.coarse_times(seconds)
            self.on = (seconds, time.monotonic_ns(), now + int(random.uniform(10, 120) * SECOND))

    def end(self):
        if self.on:
            self.storage.coarse_times(None)
            self.spans.append((self.on[0], self.on[1], time.monotonic_ns()))
            self.on = None


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def sample(daemon):
    """Descriptors of the daemon and its helpers, and the daemon's own RSS in KiB. The fewest
    of a few counts: the reader holds a setting file open for a moment in each of its reads,
    every 10 ms while it watches one; a descriptor that leaked stays in every count."""
    with open(f"/proc/{daemon.pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    counts = []
    for _ in range(5):
        counts.append(daemon.descriptors())
        time.sleep(0.03)
    return min(counts), rss


# --- the model of what is in force ------------------------------------------------------------

class Windows:
    """When the reader could not read or answer, from the faults; for one setting (`key`):
    a lease holds back the reads of its own file only, whose value in force stays."""

    def __init__(self, faults, key=None):
        self.hangs = sorted(faults.spans("hang"))
        self.leases = sorted((f.start, f.end) for f in faults.done
                             if f.kind == "lease" and key in (None, f.target))
        self.leases_on = {k: sorted((f.start, f.end) for f in faults.done
                                    if f.kind == "lease" and f.target == k) for k in KEYS}
        # A reader killed or stopped is replaced at the next cycle: the new one has seen
        # nothing yet, and the old one's read under way is lost.
        self.resets = sorted((f.start, f.start + CYCLE) for f in faults.done if f.hits_reader())
        # A read held by a hang comes back when it ends, and may only be applied a cycle later
        # (a late answer); a lease's file decides nothing until it ends.
        self.held = sorted(self.hangs + self.leases)
        self.blind = sorted(self.held + self.resets)

    def clear_of(self, t0):
        """The earliest time from t0 on whose following cycle no blind window touches."""
        moved = True
        while moved:
            moved = False
            for s, e in self.blind:
                if s < t0 + CYCLE and e > t0:
                    t0, moved = e + CYCLE + READ_TAIL, True
        return t0

    def after_leases(self, lo):
        """A state of a leased file that came after its lease began is read only once the
        lease has ended."""
        moved = True
        while moved:
            moved = False
            for s, e in self.leases:
                if s < lo < e:
                    lo, moved = e, True
        return lo


class InForce:
    """What the daemon may have in force for one setting, as a piecewise-constant set of
    meanings over time, from two kinds of delivery of a meaning m to the daemon:
      possible (m, lo, hi): the daemon may have taken m at any instant of [lo, hi];
      sure (m, lo, by): it surely took m at some instant of [lo, by].
    m may be in force at t when a possible delivery of m could have come at or before t with
    no sure delivery of another meaning surely after it and by t.

    A delivery is sure when a read surely came: within any cycle, or, closer, just before
    each of the daemon's cycles that shows (`marks`: the spans in which a cycle's read was
    made, from its keep-alive or its "disabled" line). When it came says nothing of what the
    daemon made of it, which is what the checks hold against the model."""

    def __init__(self, states, usual, stop_ns, windows, key, marks):
        self.possible, self.sure = [], []
        self.decided_hi = {}  # state index in an unusable run: when the run surely decided
        self.marks = marks
        self.mark_starts = [lo for lo, _ in marks]
        self._deliveries(states, usual, stop_ns, windows, key)
        self._marked(states, usual, stop_ns, windows, marks)
        self._sweep()

    def _marked(self, states, usual, stop_ns, w, marks):
        starts = [s.a for s in states]
        blind = merged(w.blind)
        blind_starts = [s for s, _ in blind]
        for lo, t in marks:
            k = bisect.bisect_right(starts, lo) - 1
            if k < 0 or (states[k + 1].b if k + 1 < len(states) else stop_ns) < t:
                continue  # the read may have found the state before or after
            i = bisect.bisect_left(blind_starts, t) - 1
            if i >= 0 and blind[i][1] > lo:
                continue  # the read may not have come back in time
            st = states[k]
            if st.kind != "unusable":
                self.sure.append((st.meaning, lo, t))
            elif self.decided_hi[k] <= lo:
                self.sure.append((usual, lo, t))

    def _possible(self, w, m, lo, hi, present):
        for s, e in w.held:
            if s < present[1] and e > present[0]:
                hi = max(hi, e + CYCLE)
        lo = w.after_leases(lo)
        if lo <= hi:
            self.possible.append((m, lo, hi))

    def _sure(self, w, m, t0, until):
        t0 = w.clear_of(t0)
        if t0 + CYCLE <= until:
            self.sure.append((m, t0, t0 + CYCLE))

    def _first_mark(self, w, lo, hi):
        """The end of the first cycle's read made surely within [lo, hi] and not held back."""
        k = bisect.bisect_left(self.mark_starts, lo)
        while k < len(self.marks) and self.marks[k][1] <= hi:
            if not overlaps(w.blind, *self.marks[k]):
                return self.marks[k][1]
            k += 1
        return None

    def _deliveries(self, states, usual, stop_ns, w, key):
        end = State(stop_ns, stop_ns, "end", None, None)
        nxt = lambda i: states[i + 1] if i + 1 < len(states) else end
        # The last unusable run: the earliest its clock may have run from, the earliest it
        # may have decided, whether a read surely saw it, where it began.
        prev_since_lo = prev_decided_lo = prev_b = None
        prev_seen = False
        first_usable = None  # the first usable state since the last unusable run
        watched = 0  # the longest of those a reader watching could not miss, ns
        i = 0
        while i < len(states):
            st = states[i]
            if st.kind != "unusable":
                n = nxt(i)
                self._possible(w, st.meaning, st.b, n.a + READ_TAIL, (st.b, n.a))
                self._sure(w, st.meaning, st.a + READ_TAIL, n.b)
                if st.head is not None:
                    self._possible(w, st.head, st.b, st.a + READ_TAIL, (st.b, st.a))
                if first_usable is None:
                    first_usable = st
                # A reader that saw the run before watches every 10 ms until it decides: a
                # usable state that stood long enough before then is seen.
                if prev_decided_lo is not None:
                    watched = max(watched, min(n.b, prev_decided_lo) - st.a)
                i += 1
                continue
            j = i
            while j + 1 < len(states) and states[j + 1].kind == "unusable":
                j += 1
            n = nxt(j)
            # The reader's clock starts when it first sees no usable value. It may run from an
            # earlier unusable run when the usable states since then may all have gone unread:
            # too short for a request to be sure to come, and for the watch of a reader that
            # surely saw that run, or under a fault.
            since_lo = st.b
            if prev_since_lo is not None and first_usable is not None:
                seen = not overlaps(w.blind, prev_b, st.a) and (
                    st.b - first_usable.a >= CYCLE or (prev_seen and watched >= WATCH_SEEN))
                if not seen:
                    since_lo = prev_since_lo
            # The latest it starts: the first request after the run began, after a first part
            # of an in-place write that parsed, a lease on this file (whose refusals decide
            # nothing, and after which its clock starts afresh) or a replaced reader.
            seen_at = self._first_mark(w, st.a, n.b)
            since_hi = min(st.a + CYCLE, seen_at) if seen_at else st.a + CYCLE
            for k in range(i, j + 1):
                if states[k].head is not None:
                    since_hi = max(since_hi, states[k].a + CYCLE)
            for s, e in w.leases_on[key]:
                if s < n.a and e > st.b:
                    since_hi = max(since_hi, e + CYCLE)
            moved = True
            while moved:
                moved = False
                for s, e in w.blind:
                    if s < since_hi and e > st.b and e + CYCLE > since_hi:
                        since_hi, moved = e + CYCLE, True
            decided_lo = max(since_lo + LASTING, st.b)
            decided_hi = since_hi + LASTING + WATCH_SLACK
            for k in range(i, j + 1):
                self.decided_hi[k] = decided_hi
            if n.a > decided_lo:
                self._possible(w, usual, decided_lo, n.a + READ_TAIL, (st.b, n.a))
            self._sure(w, usual, decided_hi, n.b)
            for k in range(i, j + 1):
                if states[k].head is not None:
                    self._possible(w, states[k].head, states[k].b, states[k].a + READ_TAIL,
                                   (states[k].b, states[k].a))
            prev_since_lo, prev_decided_lo, prev_b = since_lo, decided_lo, st.b
            prev_seen = seen_at is not None or n.b - st.a >= CYCLE
            first_usable, watched = None, 0
            i = j + 1

    def _sweep(self):
        events = []  # (time, order, what, meaning, sure lo)
        for m, lo, hi in self.possible:
            events += [(lo, 0, "open", m, 0), (hi, 1, "close", m, 0)]
        for m, lo, by in self.sure:
            events.append((by, 2, "sure", m, lo))
        events.sort(key=lambda ev: (ev[0], ev[1]))
        values = {ev[3] for ev in events}
        active = dict.fromkeys(values, 0)
        last_hi = {}
        best_sure = {}
        self.times, self.sets = [], []
        k = 0
        while k < len(events):
            t = events[k][0]
            while k < len(events) and events[k][0] == t:
                _, _, what, m, lo = events[k]
                if what == "open":
                    active[m] += 1
                elif what == "close":
                    active[m] -= 1
                    last_hi[m] = max(last_hi.get(m, t), t)
                else:
                    best_sure[m] = max(best_sure.get(m, lo), lo)
                k += 1
            now = set()
            for m in values:
                if active[m] == 0 and m not in last_hi:
                    continue
                latest = t if active[m] else last_hi[m]
                overridden = max((lo for v, lo in best_sure.items() if v != m), default=None)
                if overridden is None or latest >= overridden:
                    now.add(m)
            if not self.sets or now != self.sets[-1]:
                self.times.append(t)
                self.sets.append(frozenset(now))

    def sets_over(self, lo, hi):
        i = max(bisect.bisect_right(self.times, lo) - 1, 0)
        while i < len(self.times) and self.times[i] <= hi:
            yield self.sets[i]
            i += 1

    def may(self, pred, lo, hi):
        """pred may have held of what was in force at some instant of [lo, hi]."""
        return any(pred(m) for s in self.sets_over(lo, hi) for m in s)

    def surely(self, pred, lo, hi):
        """pred surely held of what was in force all through [lo, hi]."""
        sets = list(self.sets_over(lo, hi))
        return bool(sets) and all(s and all(pred(m) for m in s) for s in sets)

    def time_sure(self, pred, lo, hi):
        total = 0
        for k, s in enumerate(self.sets):
            a = max(self.times[k], lo)
            b = min(self.times[k + 1] if k + 1 < len(self.times) else hi, hi)
            if b > a and s and all(pred(m) for m in s):
                total += b - a
        return total


def merged(spans):
    out = []
    for s, e in sorted(spans):
        if out and s <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], e))
        else:
            out.append((s, e))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True, help="the repository")
    ap.add_argument("--minutes", type=float, default=30.0)
    ap.add_argument("--timeout", type=int, default=5,
                    help="what the fake device reports as its timeout (default interval: half)")
    ap.add_argument("--dir", default="/tmp/vigilor-soak", help="work dir, kept for inspection")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--build", default=None,
                    help="the build to soak (default: ROOT/build/host), say one of a given commit")
    ap.add_argument("--judge", action="store_true",
                    help="run nothing: judge again the run kept in --dir (after changing a check)")
    o = ap.parse_args()
    if o.judge:
        sys.exit(judge_again(o))
    seed = o.seed if o.seed is not None else int(time.time())
    random.seed(seed)

    subprocess.run(["rm", "-rf", o.dir], check=True)
    bins = Path(o.dir, "bin")
    daemon = Daemon(Build(bins / "vigilor", bins / "fakewatchdog.so"), o.dir)
    bins.mkdir()
    # Copies, so that a rebuild of build/host during the soak changes nothing.
    built = Build.from_dir(o.build or Path(o.root, "build/host"))
    for src, dst in ((built.binary, daemon.build.binary), (built.fake, daemon.build.fake)):
        subprocess.run(["cp", src, dst], check=True)

    default_interval = o.timeout // 2
    bound = max(3 * o.timeout, 30)
    state_log = open(os.path.join(o.dir, "settings.log"), "w")
    with HungStorage(daemon.meta, Path(o.dir, "backing")) as storage:
        # The writer's symlinks lead to a device, as on the platform: followed, they are
        # unusable; unfollowed (the server's default) they would read as missing.
        storage.follow_symlinks()
        # A hang holds an open after the kernel looked the file up; the writer may have put a
        # FIFO in its place by the time it is let go, and the server opens by name.
        storage.open_without_waiting()
        rec = Record(str(storage.backing), default_interval, state_log)
        with open(rec.path("ping-interval"), "w") as f:
            f.write("0")  # the floor pause from the start
        for k in KEYS:
            rec.note(k, time.monotonic_ns())
        check_coarse(storage, daemon.setting_path("ping-interval"))

        coarse = CoarseTimes(storage, time.monotonic_ns())
        daemon.start(env={"VIGILOR_FAKE_TIMEOUT": str(o.timeout), "DEBUG": "true"})
        time.sleep(2)
        samples = [(0.0,) + sample(daemon)]
        print(f"soak: seed {seed}, {o.minutes} min, daemon pid {daemon.pid}, work dir {o.dir}",
              flush=True)
        writer = Writer(rec)
        faults = Faults(daemon, storage, writer, bound)
        start = time.monotonic()
        end = start + o.minutes * 60
        next_sample = start + 60
        steps = 0
        while (now := time.monotonic()) < end:
            if not daemon.alive():
                break
            faults.tick()
            coarse.tick()
            writer.step(faults.leased())
            steps += 1
            # Sampled only between faults: a stopped helper, replaced but not yet continued,
            # holds its pipes until it is.
            if now >= next_sample and faults.quiet():
                time.sleep(1)
                samples.append((now - start,) + sample(daemon))
                print(f"soak: {(now - start) / 60:5.1f} min, {steps} writes, "
                      f"{len(faults.done)} faults, fds {samples[-1][1]}, "
                      f"RSS {samples[-1][2]} KiB", flush=True)
                next_sample += 60
            # Mostly quick changes; now and then a steady stretch, so full intervals run out.
            time.sleep(random.uniform(0, 0.3) if random.random() < 0.9 else random.uniform(1, 5))
        faults.end_all()
        coarse.end()
        alive = daemon.alive()
        stop_ns = time.monotonic_ns()
        if alive:
            daemon.signal(signal.SIGKILL)
        daemon.wait(10)
        daemon.close()
    out, err = daemon.drain("stdout"), daemon.drain("stderr")
    state_log.close()
    with open(os.path.join(o.dir, "stdout.log"), "w") as f:
        f.writelines(f"{line.ns} {line.text}\n" for line in out)
    with open(os.path.join(o.dir, "stderr.log"), "w") as f:
        f.writelines(f"{line.ns} {line.text}\n" for line in err)
    with open(os.path.join(o.dir, "faults.log"), "w") as f:
        f.writelines(f"{x.start} {x.end} {x.name()} {x.target} {x.change!r}\n"
                     for x in faults.done)
        f.writelines(f"{s} {e} coarse {g}s\n" for g, s, e in coarse.spans)

    for f in faults.done:
        f.undo = None
    kept = dict(timeout=o.timeout, minutes=o.minutes, default=default_interval,
                states=rec.states, faults=faults.done, coarse=(coarse.whole, coarse.spans),
                bound=bound, out=out, err=err, samples=samples, stop_ns=stop_ns, alive=alive,
                steps=steps, seed=seed)
    with open(os.path.join(o.dir, "record.pickle"), "wb") as f:
        pickle.dump(kept, f)
    sys.exit(report(o, rec, faults, coarse, bound, daemon, out, err, samples, stop_ns, alive,
                    steps, seed))


def judge_again(o):
    """The report of the run kept in o.dir, from its record and the fake device's log."""
    with open(os.path.join(o.dir, "record.pickle"), "rb") as f:
        k = pickle.load(f)
    o.timeout, o.minutes = k["timeout"], k["minutes"]
    rec = Record(None, k["default"], None)
    rec.states = k["states"]
    faults = Faults.__new__(Faults)
    faults.done = k["faults"]
    coarse = CoarseTimes.__new__(CoarseTimes)
    coarse.whole, coarse.spans = k["coarse"]
    daemon = Daemon.__new__(Daemon)
    daemon.fake_dir = Path(o.dir, "fake")
    return report(o, rec, faults, coarse, k["bound"], daemon, k["out"], k["err"], k["samples"],
                  k["stop_ns"], k["alive"], k["steps"], k["seed"])


def check_coarse(storage, path):
    """The storage cuts file times when told to (checked before the daemon runs, when nothing
    can hang), so a clean run with coarse times means something."""
    for seconds in (1, 2):
        storage.coarse_times(seconds)
        st = os.stat(path)
        if st.st_mtime_ns % (seconds * SECOND) or st.st_ctime_ns % (seconds * SECOND):
            sys.exit(f"soak: the storage did not cut file times to {seconds} s")
    storage.coarse_times(None)


def report(o, rec, faults, coarse, bound, daemon, out, err, samples, stop_ns, alive, steps,
           seed):
    faults_found = []
    events = daemon.events()
    kas = [e for e in events if e.name == "keepalive"]
    ok = [e for e in kas if e.detail.startswith("ok")]
    opened = [e for e in events if e.name == "open"]
    odd = [e for e in events if e.name not in ("open", "gettimeout", "keepalive")]
    failing = faults.spans("ping-fail")
    failed_outside = [e for e in kas if not e.detail.startswith("ok")
                      and not overlaps(failing, e.ns - SECOND, e.ns + 1)]
    if not alive:
        faults_found.append("the daemon ended before the soak did")
    if len(opened) != 1 or odd or failed_outside:
        faults_found.append(f"device: {len(opened)} opens, {len(odd)} other events, "
                            f"{len(failed_outside)} keep-alives failed outside the faults")
    if daemon.device_contents():
        faults_found.append("something was written to the device")

    w = Windows(faults)
    per_key = {k: Windows(faults, k) for k in KEYS}
    # When the cycles' reads were made. A line held up in a stopped console process tells
    # nothing of when.
    console_stops = [(f.start, f.end + SECOND) for f in faults.done
                     if f.kind == "stop" and f.hits_console()]
    first_ns = opened[0].ns if opened else stop_ns
    marks = [(e.ns - PING_READ, e.ns) for e in kas if e.ns > first_ns + 2 * SECOND]
    marks += [(l.ns - LINE_READ, l.ns) for l in out if l.text == messages.DISABLED
              and l.ns > first_ns + 2 * SECOND and not overlaps(console_stops, l.ns - 1, l.ns)]
    marks.sort()
    force = {k: InForce(rec.states[k], rec.usual(k), stop_ns, per_key[k], k, marks) for k in KEYS}
    disabled, interval = force["disabled"], force["ping-interval"]
    hangs = w.hangs
    long_held = faults.spans("hang", "long")
    # While storage hangs the daemon cannot read a change; after it answers, the next cycle
    # reads (at most an interval and the lead on). A lease on disabled holds its value alike.
    blind = [(s, e + ALLOWED_INTERVAL * SECOND + READ_LAG) for s, e in per_key["disabled"].held]
    is_disabled = lambda m: m is True
    too_long = lambda m: m > ALLOWED_INTERVAL

    # Gaps between keep-alives (failed ones included: their pace is the same), and from the
    # last one to the end of the soak, while enabled and storage answers. A lease is storage
    # answering, however long: the daemon feeds on the value in force.
    settle = SECOND + ALLOWED_INTERVAL * SECOND + READ_LAG
    beyond_bound = [(s + bound * SECOND, e + CYCLE + SECOND) for s, e in w.hangs]
    times = [e.ns for e in kas] + [stop_ns]
    judged, largest = 0, (0, 0)
    for a, b in zip(times, times[1:]):
        if (disabled.may(is_disabled, a - READ_TAIL, b) or interval.may(too_long, a - READ_TAIL, b)
                or overlaps(hangs, a - settle, b) or overlaps(beyond_bound, a, b)):
            continue
        judged += 1
        largest = max(largest, (b - a, a))
    if largest[0] > ALLOWED_INTERVAL * SECOND + GAP_MARGIN:
        faults_found.append(f"keep-alive gap {largest[0] / 1e9:.3f} s at {largest[1]} while "
                            "enabled and storage answered")
    # A keep-alive right after a read that surely found disabled (storage not holding the
    # read back), or while the model says disabled is surely in force: a value held through
    # an unusable spell of less than a second, or through a lease.
    file_sure = rec.sure_spans("disabled", is_disabled, stop_ns)
    by_read = [e for e in kas if covered(file_sure, e.ns - READ_LAG, e.ns)
               and not overlaps(blind, e.ns - READ_LAG, e.ns)]
    by_model = [e for e in kas if disabled.surely(is_disabled, e.ns - 50_000_000, e.ns)]
    while_disabled = sorted({e.ns for e in by_read + by_model})
    if while_disabled:
        faults_found.append(f"{len(while_disabled)} keep-alives while disabled "
                            f"({len(by_read)} after a read, {len(by_model)} by the model), "
                            f"first at {while_disabled[0]}")
    # Storage that stays hung: keep-alives stop within the bound and one interval.
    stop_after = (bound + ALLOWED_INTERVAL) * SECOND + READ_LAG + SECOND // 2
    fed_while_held = [e for s, e_ in long_held for e in kas if s + stop_after < e.ns < e_]
    if fed_while_held:
        faults_found.append(f"{len(fed_while_held)} keep-alives after the bound while storage "
                            f"stayed hung, first at {fed_while_held[0].ns}")

    # Every line the daemon printed must be explained by the settings and the faults.
    unexplained = []
    # "Settings unreadable" only once reads have been held back for the bound (a second's
    # margin for a read that had already been slow), and before they come back.
    held_long = [(s, e) for s, e in merged(w.hangs) if e - s >= (bound - 1) * SECOND]
    stops = faults.spans("stop")
    unreadable_lines = gone_lines = 0
    for line in err:
        t = line.ns
        if messages.SETTINGS_UNREADABLE.fullmatch(line.text):
            if line.text == messages.settings_unreadable(bound) and any(
                    s + (bound - 1) * SECOND <= t <= e + CYCLE + SECOND
                    or (s + (bound - 1) * SECOND <= t and overlaps(console_stops, t - 1, t))
                    for s, e in held_long):
                unreadable_lines += 1
                continue
        elif m := messages.HELPER_GONE.fullmatch(line.text):
            # A reader is found gone within a cycle (a few seconds once a stopped console
            # passes the line on), or, killed inside a read that storage holds, once storage
            # lets it go; a console only when its stream next gets a line. Each is replaced:
            # the spawners run. The soak touches no spawner, so a line about one is never
            # explained.
            helper = m.group(1)
            if helper != messages.SPAWNER and m.group(3) == "starting a new one" and any(
                    f.start <= t and (helper == messages.CONSOLE or t <= 10 * SECOND + max(
                        [f.end] + [e for s, e in w.hangs if s <= f.end and e >= f.start]))
                    and (f.hits_reader() if helper == messages.READER else f.hits_console())
                    for f in faults.done):
                gone_lines += 1
                continue
        elif messages.PING_FAILED.fullmatch(line.text):
            continue
        unexplained.append(f"stderr {t}: {line.text!r}")
    pings = disabled_lines = 0
    for i, (line, mono, wall) in enumerate((l.text, l.ns, l.wall) for l in out):
        if i == 0 and line == messages.started(o.timeout, 0):
            continue
        if i == 1 and line == messages.debug_mode(True):
            continue
        m = messages.PING.fullmatch(line)
        if m:
            pings += 1
            stamp = calendar.timegm(tuple(map(int, m.groups())) + (0, 0, 0))
            # The line's time must be the wall clock's, in UTC; a console process that was
            # stopped writes what it had queued once it is continued, late.
            if abs(stamp - wall) > 2 and not overlaps(stops, mono - 2 * SECOND, mono):
                unexplained.append(f"{mono}: wrong time: {line!r}")
            continue
        if line == messages.DISABLED and (disabled.may(is_disabled, mono - settle, mono)
                                          or overlaps(blind, mono - settle, mono)):
            disabled_lines += 1
            continue
        unexplained.append(f"{mono}: {line!r}")
    # Lines written while a console process was gone may be lost, no others.
    console_faults = len([f for f in faults.done if f.kind in ("kill", "stop")])
    if pings > len(ok) or (pings < len(ok) and not console_faults):
        faults_found.append(f"{pings} keep-alive lines for {len(ok)} keep-alives")
    if unexplained:
        faults_found.append(f"{len(unexplained)} unexplained lines")

    # Growth is judged from the first minute's sample on: by then every path of the loop has
    # run and touched its pages. The sample at 2 s is shown as the cold figure.
    _, fd0, rss0 = samples[0]
    tw, fdw, rssw = samples[1] if len(samples) > 2 else samples[0]
    _, fd1, rss1 = samples[-1]
    if fd1 != fdw or fd1 != fd0:
        faults_found.append(f"descriptor count went from {fd0} to {fd1}")
    if rss1 > rssw + 64:  # a page or two of jitter is not growth
        faults_found.append(f"RSS grew from {rssw} KiB to {rss1} KiB")

    total_ns = max(stop_ns - first_ns, 1)
    dis_ns = disabled.time_sure(is_disabled, first_ns, stop_ns)
    lease_ns = sum(min(e, stop_ns) - s for s, e in w.leases)
    dstates = rec.states["disabled"]
    unusable = [(st.a, dstates[i + 1].b if i + 1 < len(dstates) else stop_ns)
                for i, st in enumerate(dstates) if st.kind == "unusable"]
    held = [disabled.time_sure(is_disabled, a, b) for a, b in unusable if b > a]
    dis_leased_ns = sum(disabled.time_sure(is_disabled, s, e) for s, e in w.leases)
    kinds = {}
    for f in faults.done:
        kinds[f.name()] = kinds.get(f.name(), 0) + 1
    for g, _, _ in coarse.spans:
        name = f"coarse {g}s" + (" (whole run)" if coarse.whole else "")
        kinds[name] = kinds.get(name, 0) + 1
    coarse_ns = sum(e - s for _, s, e in coarse.spans)
    changed = sum(f.change is not None for f in faults.done if f.kind == "lease")
    lines = [
        f"soak: {o.minutes} min, seed {seed}, fake timeout {o.timeout} s "
        f"(default interval {o.timeout // 2} s, unread bound {bound} s), {steps} writer steps, "
        f"{sum(len(s) for s in rec.states.values())} setting states",
        f"  faults: {len(faults.done)} ({', '.join(f'{n} {k}' for k, n in sorted(kinds.items()))}); "
        f"helper replacement lines: {gone_lines}; settings-unreadable lines: {unreadable_lines}",
        f"  leases: {len(w.leases)}, {lease_ns / 1e9:.1f} s in all, {changed} changed by their "
        f"holder, disabled surely in force for {dis_leased_ns / 1e9:.1f} s of them; "
        f"coarse file times for {coarse_ns / total_ns * 100:.1f}% of the run",
        f"  disabled held through unusable states: {sum(held) / 1e9:.1f} s over "
        f"{sum(h > 0 for h in held)} of {len(unusable)} such states",
        f"  keep-alives: {len(kas)} ({len(kas) - len(ok)} failed, on purpose); "
        f"lines for them: {pings}; cycles while disabled: {disabled_lines}; "
        f"disabled surely in force for {dis_ns / total_ns * 100:.1f}% of the time",
        f"  largest keep-alive gap, enabled, storage answering, interval <= {ALLOWED_INTERVAL} s: "
        f"{largest[0] / 1e9:.3f} s over {judged} gaps (bound {ALLOWED_INTERVAL + GAP_MARGIN / SECOND} s)",
        f"  keep-alives while disabled: {len(while_disabled)}; after the bound while hung: "
        f"{len(fed_while_held)} over {len(long_held)} long hangs",
        f"  descriptors (daemon and helpers): start {fd0}, at {tw:.0f} s {fdw}, end {fd1}, "
        f"max {max(s[1] for s in samples)}",
        f"  RSS: start {rss0} KiB, at {tw:.0f} s {rssw} KiB, end {rss1} KiB, "
        f"max {max(s[2] for s in samples)} KiB",
        f"  unexplained lines: {len(unexplained)}",
    ]
    lines += [f"    {u}" for u in unexplained[:20]]
    lines += [f"  FAULT: {f}" for f in faults_found] or ["  no faults"]
    text = "\n".join(lines) + "\n"
    print(text, end="")
    with open(os.path.join(o.dir, "summary.txt"), "w") as f:
        f.write(text)
    return 1 if faults_found else 0


if __name__ == "__main__":
    main()
