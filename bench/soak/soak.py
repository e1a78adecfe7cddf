#!/usr/bin/env python3
"""Soak run of the daemon against the fake watchdog; started by bench/soak/run.

The daemon runs through harness/daemon.py (its sandbox has a fresh /dev, so no real
watchdog is in reach) with the fake device preloaded and DEBUG=true, so that every keep-alive prints a line. A writer
keeps changing both setting files: atomic renames, in-place writes seen half-done,
deletes, and swaps to a directory, a FIFO or a symlink to a device. It records, on the
fake's clock (CLOCK_MONOTONIC), what each file held when; the checks at the end hold the
daemon's output and the fake's log against that record.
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

KEYS = messages.SETTINGS
MAX_BYTES = 64  # what the daemon reads of a setting at most
FLOOR_NS = 100_000_000  # the daemon's shortest pause
ALLOWED_INTERVAL = 2  # gaps are judged only while the interval in force is at most this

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
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                self.r.note(key, t)
                for part in (value[:cut], value[cut:]):
                    if not part:
                        continue
                    t = time.monotonic_ns()
                    os.write(fd, part.encode("latin-1"))
                    self.r.note(key, t)
                    time.sleep(random.uniform(0, 0.15))
            finally:
                os.close(fd)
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


def sample(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return fds, rss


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
    state_log = open(os.path.join(o.dir, "settings.log"), "w")
    rec = Record(str(daemon.meta), default_interval, state_log)
    with open(rec.path("ping-interval"), "w") as f:
        f.write("0")  # the floor pause from the start
    for k in KEYS:
        rec.note(k, time.monotonic_ns())

    daemon.start(env={"VIGILOR_FAKE_TIMEOUT": str(o.timeout), "DEBUG": "true"})
    pid = daemon.pid

    time.sleep(2)
    samples = [(0.0,) + sample(pid)]
    print(f"soak: seed {seed}, {o.minutes} min, daemon pid {pid}, work dir {o.dir}", flush=True)
    writer = Writer(rec)
    start = time.monotonic()
    end = start + o.minutes * 60
    next_sample = start + 60
    steps = 0
    while (now := time.monotonic()) < end:
        if not daemon.alive():
            break
        writer.step()
        steps += 1
        if now >= next_sample:
            samples.append((now - start,) + sample(pid))
            print(f"soak: {(now - start) / 60:5.1f} min, {steps} writes, "
                  f"fds {samples[-1][1]}, RSS {samples[-1][2]} KiB", flush=True)
            next_sample += 60
        # Mostly quick changes; now and then a steady stretch, so full intervals run out.
        time.sleep(random.uniform(0, 0.3) if random.random() < 0.9 else random.uniform(1, 5))
    alive = daemon.alive()
    if alive:
        samples.append((time.monotonic() - start,) + sample(pid))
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

    sys.exit(report(o, rec, daemon, out, err, samples, stop_ns, alive, steps, seed))


def report(o, rec, daemon, out, err, samples, stop_ns, alive, steps, seed):
    faults = []
    events = daemon.events()
    kas = [e for e in events if e.name == "keepalive"]
    opened = [e for e in events if e.name == "open"]
    odd = [e for e in events if e.name not in ("open", "gettimeout", "keepalive")]
    failed = [e for e in kas if not e.detail.startswith("ok")]
    if not alive:
        faults.append("the daemon ended before the soak did")
    if len(opened) != 1 or odd or failed:
        faults.append(f"device: {len(opened)} opens, {len(odd)} other events, "
                      f"{len(failed)} failed keep-alives")
    if daemon.device_contents():
        faults.append("something was written to the device")

    disabled_wide = rec.spans("disabled", bool, stop_ns, wide=True)
    disabled_sure = rec.spans("disabled", bool, stop_ns, wide=False)
    long_wide = rec.spans("ping-interval", lambda v: v > ALLOWED_INTERVAL, stop_ns, wide=True)

    # Gaps between keep-alives, and from the last one to the end of the soak. The interval
    # that follows a keep-alive was read just before it, hence the margin before `a`.
    times = [e.ns for e in kas] + [stop_ns]
    judged, largest, largest_any = 0, (0, 0), (0, 0)
    for a, b in zip(times, times[1:]):
        gap = b - a
        if not overlaps(disabled_wide, a, b):
            largest_any = max(largest_any, (gap, a))
            if not overlaps(long_wide, a - 50_000_000, b):
                judged += 1
                largest = max(largest, (gap, a))
    if largest[0] >= o.timeout * 1_000_000_000:
        faults.append(f"keep-alive gap {largest[0] / 1e9:.3f} s at {largest[1]} reached the "
                      f"{o.timeout} s timeout")
    # A keep-alive sent while the file surely said disabled (read up to 50 ms before).
    while_disabled = [e for e in kas if covered(disabled_sure, e.ns - 50_000_000, e.ns)]
    if while_disabled:
        faults.append(f"{len(while_disabled)} keep-alives while disabled, first at "
                      f"{while_disabled[0].ns}")

    # Every line the daemon printed must be explained by the settings.
    unexplained = [f"stderr: {line.text!r}" for line in err]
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
            if abs(stamp - wall) > 2:  # the line's time must be the wall clock's, in UTC
                unexplained.append(f"{mono}: wrong time: {line!r}")
            continue
        if line == messages.DISABLED and overlaps(disabled_wide, mono - 1_000_000_000, mono):
            disabled_lines += 1
            continue
        unexplained.append(f"{mono}: {line!r}")
    if pings != len(kas):
        faults.append(f"{pings} keep-alive lines for {len(kas)} keep-alives")
    if unexplained:
        faults.append(f"{len(unexplained)} unexplained lines")

    # Growth is judged from the first minute's sample on: by then every path of the loop has
    # run and touched its pages. The sample at 2 s is shown as the cold figure.
    _, fd0, rss0 = samples[0]
    tw, fdw, rssw = samples[1] if len(samples) > 2 else samples[0]
    _, fd1, rss1 = samples[-1]
    if fd1 != fdw or fd1 != fd0:
        faults.append(f"descriptor count went from {fd0} to {fd1}")
    if rss1 > rssw + 64:  # a page or two of jitter is not growth
        faults.append(f"RSS grew from {rssw} KiB to {rss1} KiB")

    dis_ns = sum(e - s for s, e in disabled_sure)
    total_ns = stop_ns - (opened[0].ns if opened else stop_ns)
    lines = [
        f"soak: {o.minutes} min, seed {seed}, fake timeout {o.timeout} s "
        f"(default interval {o.timeout // 2} s), {steps} writer steps, "
        f"{sum(len(c) for c in rec.changes.values())} setting changes",
        f"  keep-alives: {len(kas)}; cycles while disabled: {disabled_lines}; "
        f"disabled for {dis_ns / max(total_ns, 1) * 100:.1f}% of the time",
        f"  largest keep-alive gap, not disabled and interval <= {ALLOWED_INTERVAL} s: "
        f"{largest[0] / 1e9:.3f} s over {judged} gaps (timeout {o.timeout} s)",
        f"  largest keep-alive gap whenever not disabled: {largest_any[0] / 1e9:.3f} s",
        f"  descriptors: start {fd0}, at {tw:.0f} s {fdw}, end {fd1}, "
        f"max {max(s[1] for s in samples)}",
        f"  RSS: start {rss0} KiB, at {tw:.0f} s {rssw} KiB, end {rss1} KiB, "
        f"max {max(s[2] for s in samples)} KiB",
        f"  unexplained lines: {len(unexplained)}",
    ]
    lines += [f"    {u}" for u in unexplained[:20]]
    lines += [f"  FAULT: {f}" for f in faults] or ["  no faults"]
    text = "\n".join(lines) + "\n"
    print(text, end="")
    with open(os.path.join(o.dir, "summary.txt"), "w") as f:
        f.write(text)
    return 1 if faults else 0


if __name__ == "__main__":
    main()
