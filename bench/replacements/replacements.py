"""The daemon's side of replacing a helper: its minor page faults, and what a replacement
costs the cycle it happens in.

    python3 -m bench.replacements.replacements [--count N]     (from the repository's root)

The host build runs against the fake device at its 100 ms floor, with DEBUG, in the harness's
sandbox, its descriptor limit raised to 1,048,576 (soft and hard), or to this machine's hard
limit where it may not be raised (no CAP_SYS_RESOURCE). Then N times: the settings
reader is killed, and the daemon finds it gone in its next cycle, has a spawner start a new
one and takes that one's answer, all within the cycle. The fake device logs each keep-alive,
so the cycle that replaced the reader shows as a longer gap between two keep-alives: its cost
is that gap less the median gap of the quiet cycles around it. The daemon's minor faults
(/proc/PID/stat) are read before the first replacement and after the last. The same is done
with close_range(2) refused by a seccomp filter (ENOSYS), as on kernels before 5.9.
"""
import argparse
import os
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path

from harness.daemon import Build, Daemon
from harness import messages

ROOT = Path(__file__).resolve().parents[2]
WANTED = 1_048_576

# Runs argv[1:] with close_range(2) refused (ENOSYS) by a seccomp filter: x86-64 only.
NO_CLOSE_RANGE = """
import ctypes, os, struct, sys
def stmt(code, k): return struct.pack("HBBI", code, 0, 0, k)
def jump(code, k, jt, jf): return struct.pack("HBBI", code, jt, jf, k)
LD, JEQ, RET = 0x20, 0x15, 0x06
program = b"".join([
    stmt(LD, 4), jump(JEQ, 0xC000003E, 1, 0), stmt(RET, 0x7FFF0000),   # another arch: allow
    stmt(LD, 0), jump(JEQ, 436, 0, 1), stmt(RET, 0x00050000 | 38),       # close_range: ENOSYS
    stmt(RET, 0x7FFF0000)])
buf = ctypes.create_string_buffer(program)
prog = struct.pack("HxxxxxxQ", len(program) // 8, ctypes.addressof(buf))
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
assert libc.prctl(38, 1, 0, 0, 0) == 0                                   # PR_SET_NO_NEW_PRIVS
pbuf = ctypes.create_string_buffer(prog)
assert libc.prctl(22, 2, ctypes.addressof(pbuf), 0, 0) == 0              # SECCOMP_MODE_FILTER
os.execvp(sys.argv[1], sys.argv[1:])
"""


def minor_faults(pid):
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[7])


def measure(build, count, close_range, limit):
    launcher = ["prlimit", f"--nofile={limit}:{limit}", "--"]
    if not close_range:
        launcher += [sys.executable, "-c", NO_CLOSE_RANGE]
    with tempfile.TemporaryDirectory() as work:
        daemon = Daemon(build, work)
        daemon.set("ping-interval", "0")
        daemon.start(env={"DEBUG": "true"}, launcher=launcher)
        try:
            daemon.startup_lines()
            time.sleep(2)
            limits = Path(f"/proc/{daemon.pid}/limits").read_text()
            assert f"{limit}" in limits, limits
            faults = minor_faults(daemon.pid)
            kills = []
            for _ in range(count):
                [reader] = daemon.helpers()["reader"]
                kills.append(time.monotonic_ns())
                os.kill(reader, 9)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    now = daemon.helpers()["reader"]
                    if now and now != [reader]:
                        break
                    time.sleep(0.01)
                time.sleep(0.3)  # a few quiet cycles
            faults = minor_faults(daemon.pid) - faults
            said = [line.text for line in daemon.drain("stderr")]
            replaced = said.count(messages.helper_gone(messages.READER, "ended"))
            pings = [e.ns for e in daemon.events("keepalive")]
        finally:
            daemon.close()
    gaps = [(a, b - a) for a, b in zip(pings, pings[1:])]
    quiet = statistics.median(g for _, g in gaps)
    costs = []
    for kill in kills:
        # The first gap that ends after the kill holds the cycle that found the reader gone.
        gap = next(g for a, g in gaps if a + g > kill)
        costs.append((gap - quiet) / 1e6)
    return faults, replaced, quiet / 1e6, costs


def _can_raise(limit):
    try:
        resource.prlimit(os.getpid(), resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE))
        return os.system(f"prlimit --nofile={limit}:{limit} -- true 2>/dev/null") == 0
    except OSError:
        return False


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--count", type=int, default=100)
    o = p.parse_args(argv)
    build = Build.from_dir(ROOT / "build" / "host")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = WANTED if os.geteuid() == 0 and _can_raise(WANTED) else min(WANTED, hard)
    print(f"Helper replacements: {o.count} settings readers killed, the daemon at its 100 ms "
          f"floor, descriptor limit {limit:,}"
          + ("" if limit == WANTED else f" (this machine's hard limit: {WANTED:,} may not be set)"))
    for close_range in (True, False):
        faults, replaced, quiet, costs = measure(build, o.count, close_range, limit)
        costs.sort()
        print(f"  close_range {'available' if close_range else 'refused (ENOSYS)'}: "
              f"{replaced} replaced; daemon's minor faults over them: {faults}; cost of the "
              f"replacing cycle (ms, beyond a quiet cycle's {quiet:.1f}): median "
              f"{statistics.median(costs):.2f}, 95th {costs[int(len(costs) * 0.95) - 1]:.2f}, "
              f"max {costs[-1]:.2f}")


if __name__ == "__main__":
    main()
