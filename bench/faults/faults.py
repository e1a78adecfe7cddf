"""Systematic fault injection: every system call that the daemon and its helpers make fails,
once at its N-th call or from its N-th call on, counted in each process, under strace's inject.

    python3 -m bench.faults.faults [--sample] [--jobs N]    (from the repository's root)

Each case runs the static amd64 daemon in a sandbox (bench.footprint's: a fresh /dev whose
/dev/watchdog is an empty regular file, every ioctl made to succeed, so the loop runs as on a
device) at its 100 ms floor, with the settings' storage healthy, for 5 s: tazu.disabled says
true for the first 2.5 s, then false. The oracle:
- while disabled, not one keep-alive, except where the failing call reads the settings and the
  failure lasts (the usual meaning of a setting that cannot be read then rightly holds);
- once enabled, keep-alives within 1.5 s and until the end, or the daemon has ended with a line
  on standard error that says why;
- it never ends without such a line, and never spins (a loop without rest shows as tens of
  thousands of calls).
A case that breaks a rule is a failure, with the rule it broke.
"""

import argparse
import concurrent.futures
import os
import re
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from bench.footprint.footprint import NA, Sandbox
from harness.device import static_vigilor
from harness.messages import SETTING_PREFIX

# Every call the static daemon and its helpers make, as a trace of a run shows them, but for
# the C library's exec and exit, and brk: a static glibc calls it before main, and a failed one
# there ends the program with SIGSEGV before it can say anything (a static musl never calls
# it; the C library, not the daemon, is what fails there).
CALLS = ("arch_prctl", "clock_nanosleep", "clone", "close", "close_range", "fcntl", "futex",
         "getpid", "getppid", "getrandom", "ioctl", "mlock", "mlockall", "mmap", "mprotect",
         "newfstatat", "openat", "pipe2", "poll", "prctl", "prlimit64", "read", "readlink",
         "recvmsg", "rseq", "rt_sigaction", "sendmsg", "set_robust_list", "set_tid_address",
         "socketpair", "write")
ERRORS = ("EINTR", "ENOMEM", "EIO", "EAGAIN", "EMFILE", "EPERM")
# Errors a kernel can keep returning; EINTR and EAGAIN (but for a fork's) never last.
LASTING = ("ENOMEM", "EIO", "EMFILE", "EPERM")
# The calls that read the settings: a failure of theirs that lasts rightly means "not given".
READS_SETTINGS = ("openat", "newfstatat", "read", "close")

SECOND = 1.0
RUN, ENABLED_AT = 5.0, 2.5
RESUME_WITHIN = 1.5
# Calls in the last 2 s that make a spin: a healthy run makes some 1,500 (the watch's reads
# every 10 ms included), a loop without rest tens of thousands. close(2) does not count: where
# close_range fails, a new spawner closes its descriptors one by one up to the limit (20,000
# here), a bounded burst that strace stretches over seconds.
SPIN = 8_000


@dataclass(frozen=True)
class Case:
    call: str
    error: str
    when: str  # "1", "2": once, at that call; "1+": every call from the first on

    @property
    def name(self):
        return f"{self.call}-{self.error}-{self.when}"

    @property
    def lasting(self):
        return self.when.endswith("+")


def cases():
    """The whole matrix, in a fixed order."""
    out = []
    for call in CALLS:
        for error in ERRORS:
            out += [Case(call, error, "1"), Case(call, error, "2")]
            if error in LASTING or (error == "EAGAIN" and call == "clone"):
                out.append(Case(call, error, "1+"))
    return out


def sample():
    """A fixed sample of the matrix for the test tier: every lasting failure of the calls
    that start and talk to helpers and read the settings, and every fifteenth of the rest."""
    core = {"clone", "openat", "read", "write", "poll", "pipe2", "socketpair", "recvmsg",
            "sendmsg", "getppid", "prctl", "futex", "mmap"}
    every = cases()
    return [c for i, c in enumerate(every) if (c.lasting and c.call in core) or i % 15 == 0]


STAMP = re.compile(r"^\d+\s+(\d+\.\d+) (?!close\(|<\.\.\. close resumed)")
KEEPALIVE = re.compile(r"^\d+\s+(\d+\.\d+) ioctl\(\d+, WDIOC_KEEPALIVE")


def run(case, binary, tmp):
    """Runs one case; the rules it broke (an empty list when it held), and its figures."""
    log = tmp / f"{case.name}.trace"
    argv = ["strace", "-f", "-qq", "-ttt", "-o", str(log), "-e", "inject=ioctl:retval=0",
            "-e", f"inject={case.call}:error={case.error}:when={case.when}", str(binary)]
    with Sandbox(argv, {"ping-interval": "0", "disabled": "true"}, tmp) as box:
        began = time.time()
        time.sleep(ENABLED_AT)
        meta = box.dir / "meta"
        (meta / ".new").write_text("false")
        os.replace(meta / ".new", meta / f"{SETTING_PREFIX}disabled")
        enabled = time.time()
        time.sleep(RUN - ENABLED_AT)
        ended = box.proc.poll() is not None
        end = time.time()
    said = [line for line in box.stderr.read_text(errors="replace").splitlines()
            if line and not line.startswith(("bwrap:", "strace:"))]
    lines = log.read_text(errors="replace").splitlines() if log.exists() else []
    fed = [float(m[1]) for line in lines if (m := KEEPALIVE.match(line))]
    broken = []
    disabled_fed = [t for t in fed if began <= t < enabled]
    if disabled_fed and not (case.lasting and case.call in READS_SETTINGS):
        broken.append(f"{len(disabled_fed)} keep-alives while disabled")
    if ended and not said:
        broken.append("ended without a line")
    if not ended:
        after = [t for t in fed if t >= enabled]
        if not after or after[0] - enabled > RESUME_WITHIN:
            broken.append("no keep-alive within 1.5 s of being enabled")
        elif end - after[-1] > RESUME_WITHIN:
            broken.append(f"keep-alives stopped {end - after[-1]:.1f} s before the end")
    late = sum(1 for line in lines if (m := STAMP.match(line)) and float(m[1]) >= end - 2)
    if late > SPIN:
        broken.append(f"spins: {late} calls in its last 2 s")
    log.unlink(missing_ok=True)
    return broken, {"ended": ended, "said": said[-1] if said else "", "calls": len(lines)}


def run_all(chosen, jobs, out=sys.stdout):
    """Runs `chosen` cases, `jobs` at a time; the failed ones with the rules they broke."""
    binary = static_vigilor("amd64")
    failed = {}
    ended = 0
    with tempfile.TemporaryDirectory(prefix="vigilor-faults-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            runs = {pool.submit(run, c, binary, Path(tmp)): c for c in chosen}
            for done in concurrent.futures.as_completed(runs):
                case = runs[done]
                try:
                    broken, figures = done.result()
                except NA as e:
                    broken, figures = [f"not run: {e}"], {}
                ended += bool(figures.get("ended"))
                if broken:
                    failed[case.name] = broken
                    print(f"FAIL {case.name}: {'; '.join(broken)}", file=out, flush=True)
    print(f"{len(chosen)} cases, {len(chosen) - len(failed)} held, {len(failed)} failed; "
          f"{ended} ended with a line", file=out)
    return failed


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m bench.faults.faults", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sample", action="store_true", help="the test tier's sample only")
    ap.add_argument("--jobs", type=int, default=8, help="cases at once (each mostly sleeps)")
    o = ap.parse_args(argv)
    started = time.monotonic()
    failed = run_all(sample() if o.sample else cases(), o.jobs)
    print(f"took {time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
