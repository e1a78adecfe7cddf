#!/usr/bin/env python3
"""Soak run of the daemon against the fake watchdog; started by bench/soak/run.

The daemon runs through harness/daemon.py (its sandbox has a fresh /dev, so no real
watchdog is in reach) with the fake device preloaded and DEBUG=true, so that every
keep-alive prints a line. Its settings folder is the FUSE file system of
harness/hung_storage.py. A writer keeps changing both setting files: atomic renames,
in-place writes seen half-done, deletes, and swaps to a directory, a FIFO or a symlink to a
device. Faults come between, in random order and now and then two at once: the daemon's
helper processes killed (SIGKILL, SIGTERM, SIGHUP) or stopped and continued, storage that
hangs for less or longer than the daemon's bound, keep-alives that fail. Everything is
recorded on the fake's clock (CLOCK_MONOTONIC): what each file held when (after each whole
write), and when each fault was on. The checks at the end hold the daemon's output and the
fake's log against that record:
  - no keep-alive while the last whole value said disabled (unless a hang kept the daemon
    from reading it);
  - no gap between keep-alives beyond the interval + 1.5 s while enabled and storage answers;
  - keep-alives stop within the bound + one interval once storage stays hung;
  - no growth of descriptors or memory, helper replacements included.
"""

import argparse
import calendar
import os
import random
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

from harness import messages
from harness.daemon import Build, Daemon
from harness.hung_storage import HungStorage

KEYS = messages.SETTINGS
MAX_BYTES = 64  # what the daemon reads of a setting at most
FLOOR_NS = 100_000_000  # the daemon's shortest pause
ALLOWED_INTERVAL = 2  # gaps are judged only while the interval in force is at most this
SECOND = 1_000_000_000
GAP_MARGIN = 1.5 * SECOND  # beyond the interval, what a gap may take while enabled
# How long a value that does not parse is taken for a rewrite under way, and the longest a
# cycle waits for its read (two graces): the daemon may act on a change that much later.
REWRITE_WINDOW = SECOND
READ_LAG = 200_000_000

# Faults, with weights: (kind, argument).
FAULTS = [(("kill", signal.SIGKILL), 4), (("kill", signal.SIGTERM), 3), (("kill", signal.SIGHUP), 2),
          (("stop", None), 3), (("hang", "short"), 4), (("hang", "long"), 1), (("ping-fail", None), 2)]

# Values the writer puts in the files, with weights. Intervals stay small (or fail, which
# brings in the default); a few sit at the edges of the rules and of the 64-byte bound.
INTERVALS = [("0", 10), ("1", 10), ("2", 10), ("00", 2), ("+1", 3), ("-1", 3), ("02", 2),
             ("-2147483648", 2), ("0" * 63 + "1", 2), ("0" * 64 + "1", 2), ("2147483648", 2),
             ("1\n", 2), (" 1", 1), ("abc", 1), ("", 2), ("+-1", 1), ("1.5", 1), ("-", 1)]
DISABLED = [("false", 20), ("0", 5), ("f", 3), ("F", 2), ("False", 3), ("FALSE", 2),
            ("", 2), ("no", 1), ("false\n", 2), ("true", 1), ("1", 1), ("t", 1), ("True", 1),
            ("TRUE", 1), ("T", 1)]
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


def read_setting(path):
    """What a daemon's read of `path` gives now: the text, or None when it fails."""
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            return None
        with open(path, "rb") as f:
            data = f.read(MAX_BYTES + 1)
    except OSError:
        return None
    if len(data) > MAX_BYTES:
        return None
    return data.decode("latin-1")


class Record:
    """Spans of what each setting meant. Each change is stamped before and after the file
    operation, since the daemon may have seen the old or the new state in between."""

    def __init__(self, meta, default_interval, log):
        self.meta = meta
        self.default = default_interval
        self.log = log
        self.changes = {k: [] for k in KEYS}  # (t_before, t_after, meaning)

    def path(self, key):
        return os.path.join(self.meta, messages.SETTING_PREFIX + key)

    def meaning(self, key):
        text = read_setting(self.path(key))
        if key == "disabled":
            return text is not None and BOOLS.get(text, False)
        v = parse_int(text) if text is not None else None
        return self.default if v is None else v

    def note(self, key, t_before):
        m = self.meaning(key)
        t_after = time.monotonic_ns()
        ch = self.changes[key]
        if not ch or ch[-1][2] != m:
            ch.append((t_before, t_after, m))
            self.log.write(f"{t_before} {t_after} {key} {m}\n")

    def spans(self, key, pred, end_ns, wide):
        """Time spans in which `pred(meaning)` may have held (wide) or surely held."""
        out = []
        ch = self.changes[key]
        for i, (b, a, m) in enumerate(ch):
            if not pred(m):
                continue
            nb, na = (ch[i + 1][0], ch[i + 1][1]) if i + 1 < len(ch) else (end_ns, end_ns)
            out.append((b, na) if wide else (a, nb))
        return out


def overlaps(spans, lo, hi):
    return any(s < hi and e > lo for s, e in spans)


def covered(spans, lo, hi):
    return any(s <= lo and e >= hi for s, e in spans)


class Writer:
    def __init__(self, record):
        self.r = record

    def remove(self, path):
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)
        except FileNotFoundError:
            pass

    def step(self):
        key = random.choice(KEYS)
        path = self.r.path(key)
        tmp = path + ".soak-tmp"
        action = pick(ACTIONS)
        value = pick(INTERVALS if key == "ping-interval" else DISABLED)
        t = time.monotonic_ns()
        if action == "rename":
            with open(tmp, "w", encoding="latin-1") as f:
                f.write(value)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)  # rename(2) will not put a file over a directory
                self.r.note(key, t)
                t = time.monotonic_ns()
            os.rename(tmp, path)
            self.r.note(key, t)
        elif action == "inplace":
            st = os.lstat(path) if os.path.lexists(path) else None
            if st is not None and not stat.S_ISREG(st.st_mode):
                self.remove(path)
                self.r.note(key, t)
                t = time.monotonic_ns()
            # Split where the first part means nothing worse than the whole value does.
            cut = random.randint(0, len(value))
            if key == "ping-interval":
                head = parse_int(value[:cut])
                if head is not None and head > ALLOWED_INTERVAL:
                    cut = 0
            # Only the whole value counts as what the file holds: the states in between are
            # what the daemon must not act on. The first stamp is from before the open.
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                if cut:
                    os.write(fd, value[:cut].encode("latin-1"))
                time.sleep(random.uniform(0, 0.15))
                if value[cut:]:
                    os.write(fd, value[cut:].encode("latin-1"))
            finally:
                os.close(fd)
            self.r.note(key, t)
        elif action == "delete":
            self.remove(path)
            self.r.note(key, t)
        elif action == "dir":
            self.remove(path)
            os.mkdir(path)
            self.r.note(key, t)
        elif action == "fifo":
            os.mkfifo(tmp)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            os.rename(tmp, path)
            self.r.note(key, t)
        elif action == "devlink":
            os.symlink("/dev/zero", tmp)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            os.rename(tmp, path)
            self.r.note(key, t)


class Faults:
    """Starts and ends the faults, one or two at a time, and records when each was on."""

    def __init__(self, daemon, storage, bound_s):
        self.daemon, self.storage, self.bound = daemon, storage, bound_s
        self.on = []  # (kind, argument, start ns, end ns, undo)
        self.done = []  # (kind, argument, start ns, end ns)
        self.next = time.monotonic() + random.uniform(5, 20)

    def quiet(self):
        return not self.on

    def tick(self):
        now = time.monotonic_ns()
        for fault in [f for f in self.on if f[3] <= now]:
            fault[4]()
            self.on.remove(fault)
            self.done.append((fault[0], fault[1], fault[2], time.monotonic_ns()))
        if time.monotonic() < self.next or len(self.on) >= 2:
            return
        # Mostly one at a time; now and then a second on top of one under way.
        self.next = time.monotonic() + (random.uniform(0, 5) if random.random() < 0.2
                                        else random.uniform(10, 40))
        kind, arg = pick(FAULTS)
        if any(f[0] == kind for f in self.on):
            return
        start = time.monotonic_ns()
        undo, seconds = (lambda: None), 0.0
        if kind in ("kill", "stop"):
            helpers = self.daemon.helpers()
            pids = random.choice([helpers["console"], helpers["reader"],
                                  helpers["console"] + helpers["reader"]])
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
        self.on.append((kind, arg, start, start + int(seconds * SECOND), undo))

    def end_all(self):
        for kind, arg, start, _, undo in self.on:
            undo()
            self.done.append((kind, arg, start, time.monotonic_ns()))
        self.on = []

    def spans(self, kind, arg=None):
        return [(s, e) for k, a, s, e in self.done if k == kind and arg in (None, a)]


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def sample(daemon):
    """Descriptors of the daemon and its helpers, and the daemon's own RSS in KiB."""
    with open(f"/proc/{daemon.pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return daemon.descriptors(), rss


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True, help="the repository")
    ap.add_argument("--minutes", type=float, default=30.0)
    ap.add_argument("--timeout", type=int, default=5,
                    help="what the fake device reports as its timeout (default interval: half)")
    ap.add_argument("--dir", default="/tmp/vigilor-soak", help="work dir, kept for inspection")
    ap.add_argument("--seed", type=int, default=None)
    o = ap.parse_args()
    seed = o.seed if o.seed is not None else int(time.time())
    random.seed(seed)

    subprocess.run(["rm", "-rf", o.dir], check=True)
    bins = Path(o.dir, "bin")
    daemon = Daemon(Build(bins / "vigilor", bins / "fakewatchdog.so"), o.dir)
    bins.mkdir()
    # Copies, so that a rebuild of build/host during the soak changes nothing.
    for src, dst in ((Build.from_dir(Path(o.root, "build/host")).binary, daemon.build.binary),
                     (Build.from_dir(Path(o.root, "build/host")).fake, daemon.build.fake)):
        subprocess.run(["cp", src, dst], check=True)

    default_interval = o.timeout // 2
    bound = max(3 * o.timeout, 30)
    state_log = open(os.path.join(o.dir, "settings.log"), "w")
    with HungStorage(daemon.meta, Path(o.dir, "backing")) as storage:
        rec = Record(str(storage.backing), default_interval, state_log)
        with open(rec.path("ping-interval"), "w") as f:
            f.write("0")  # the floor pause from the start
        for k in KEYS:
            rec.note(k, time.monotonic_ns())

        daemon.start(env={"VIGILOR_FAKE_TIMEOUT": str(o.timeout), "DEBUG": "true"})
        time.sleep(2)
        samples = [(0.0,) + sample(daemon)]
        print(f"soak: seed {seed}, {o.minutes} min, daemon pid {daemon.pid}, work dir {o.dir}",
              flush=True)
        writer = Writer(rec)
        faults = Faults(daemon, storage, bound)
        start = time.monotonic()
        end = start + o.minutes * 60
        next_sample = start + 60
        steps = 0
        while (now := time.monotonic()) < end:
            if not daemon.alive():
                break
            faults.tick()
            writer.step()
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
        alive = daemon.alive()
        stop_ns = time.monotonic_ns()
        if alive:
            daemon.signal(signal.SIGKILL)
        daemon.wait(10)
        daemon.close()
    out, err = daemon.drain("stdout"), daemon.drain("stderr")
    for k in KEYS:
        rec.note(k, stop_ns)
    state_log.close()
    with open(os.path.join(o.dir, "stdout.log"), "w") as f:
        f.writelines(f"{line.ns} {line.text}\n" for line in out)
    with open(os.path.join(o.dir, "faults.log"), "w") as f:
        f.writelines(f"{s} {e} {k} {a}\n" for k, a, s, e in faults.done)

    sys.exit(report(o, rec, faults, bound, daemon, out, err, samples, stop_ns, alive, steps,
                    seed))


def report(o, rec, faults, bound, daemon, out, err, samples, stop_ns, alive, steps, seed):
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

    hangs = faults.spans("hang")
    long_hangs = faults.spans("hang", "long")
    # While storage hangs the daemon cannot read a change; after it answers, the next cycle
    # reads (at most an interval and two graces on).
    blind = [(s, e + ALLOWED_INTERVAL * SECOND + READ_LAG) for s, e in hangs]
    disabled_wide = rec.spans("disabled", bool, stop_ns, wide=True)
    disabled_sure = rec.spans("disabled", bool, stop_ns, wide=False)
    long_wide = rec.spans("ping-interval", lambda v: v > ALLOWED_INTERVAL, stop_ns, wide=True)

    # Gaps between keep-alives (failed ones included: their pace is the same), and from the
    # last one to the end of the soak, while enabled and storage answers. A change to
    # enabled lands within the rewrite window, an interval and the read's lag.
    settle = REWRITE_WINDOW + ALLOWED_INTERVAL * SECOND + READ_LAG
    times = [e.ns for e in kas] + [stop_ns]
    judged, largest = 0, (0, 0)
    for a, b in zip(times, times[1:]):
        if (overlaps(disabled_wide, a - settle, b) or overlaps(long_wide, a - settle, b)
                or overlaps(hangs, a - settle, b)):
            continue
        judged += 1
        largest = max(largest, (b - a, a))
    if largest[0] > ALLOWED_INTERVAL * SECOND + GAP_MARGIN:
        faults_found.append(f"keep-alive gap {largest[0] / 1e9:.3f} s at {largest[1]} while "
                            "enabled and storage answered")
    # A keep-alive while the last whole value said disabled, since long enough for a read
    # to see it, and storage was not keeping the daemon from reading it.
    while_disabled = [e for e in kas if covered(disabled_sure, e.ns - READ_LAG, e.ns)
                      and not overlaps(blind, e.ns - READ_LAG, e.ns)]
    if while_disabled:
        faults_found.append(f"{len(while_disabled)} keep-alives while disabled, first at "
                            f"{while_disabled[0].ns}")
    # Storage that stays hung: keep-alives stop within the bound and one interval.
    stop_after = (bound + ALLOWED_INTERVAL) * SECOND + READ_LAG + SECOND // 2
    fed_while_hung = [e for s, e_ in long_hangs for e in kas if s + stop_after < e.ns < e_]
    if fed_while_hung:
        faults_found.append(f"{len(fed_while_hung)} keep-alives after the bound while storage "
                            f"stayed hung, first at {fed_while_hung[0].ns}")

    # Every line the daemon printed must be explained by the settings and the faults.
    stderr_ok = (messages.HELPER_GONE, messages.SETTINGS_UNREADABLE, messages.PING_FAILED)
    unexplained = [f"stderr: {line.text!r}" for line in err
                   if not any(p.fullmatch(line.text) for p in stderr_ok)]
    gone_lines = sum(bool(messages.HELPER_GONE.fullmatch(line.text)) for line in err)
    stops = faults.spans("stop")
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
        if line == messages.DISABLED and (overlaps(disabled_wide, mono - settle, mono)
                                          or overlaps(blind, mono - settle, mono)):
            disabled_lines += 1
            continue
        unexplained.append(f"{mono}: {line!r}")
    # Lines written while a console process was gone may be lost, no others.
    console_faults = len([f for f in faults.done if f[0] in ("kill", "stop")])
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

    dis_ns = sum(e - s for s, e in disabled_sure)
    total_ns = stop_ns - (opened[0].ns if opened else stop_ns)
    kinds = {}
    for k, a, _, _ in faults.done:
        name = f"{k} {a.name if isinstance(a, signal.Signals) else a}" if a else k
        kinds[name] = kinds.get(name, 0) + 1
    lines = [
        f"soak: {o.minutes} min, seed {seed}, fake timeout {o.timeout} s "
        f"(default interval {o.timeout // 2} s, unread bound {bound} s), {steps} writer steps, "
        f"{sum(len(c) for c in rec.changes.values())} setting changes",
        f"  faults: {len(faults.done)} ({', '.join(f'{n} {k}' for k, n in sorted(kinds.items()))}); "
        f"helper replacement lines: {gone_lines}",
        f"  keep-alives: {len(kas)} ({len(kas) - len(ok)} failed, on purpose); "
        f"lines for them: {pings}; cycles while disabled: {disabled_lines}; "
        f"disabled for {dis_ns / max(total_ns, 1) * 100:.1f}% of the time",
        f"  largest keep-alive gap, enabled, storage answering, interval <= {ALLOWED_INTERVAL} s: "
        f"{largest[0] / 1e9:.3f} s over {judged} gaps (bound {ALLOWED_INTERVAL + GAP_MARGIN / SECOND} s)",
        f"  keep-alives while disabled: {len(while_disabled)}; after the bound while hung: "
        f"{len(fed_while_hung)} over {len(long_hangs)} long hangs",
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
