"""Vigilor under CPU starvation and memory pressure in the emulated device, softdog watching.

    python3 -m bench.starvation.starvation ARCH MINUTES LOGDIR     (from the repository's root)

Two boots, one after the other, each with 2 CPUs and 128 MiB: one busy loop per CPU; then the
same plus a memory hog that the OOM killer ends and the guest starts again, over and over.
Vigilor (harness.device.static_vigilor) runs with DEBUG=true, so every keep-alive is a console
line that the host times with its own clock (harness/device.py). Prints the figures; each
boot's console goes to LOGDIR. Exits 1 only when a boot could not be measured. The guest half
is ./guest.
"""
import re
import statistics
import sys
from pathlib import Path

from harness import device
from harness.device import CLOSED, FIRED, TIMEOUT
from harness.messages import PING

HERE = Path(__file__).resolve().parent

CPUS, MEMORY = 2, 128  # -smp, -m (MiB): little RAM, so the hog reaches the OOM killer quickly
KILLS = r"^oom: kills (\d+), of them the hog's (\d+)$"
STAT = r"^stat: vigilor oom_score=(\S+) rss=(\S+)kB hog oom_score=(\S+) rss=(\S+)kB"


def span(samples):
    """'oom_score low..high, Rss low..high kB' over the samples that found the process alive
    (one on its way out shows no Rss, and an oom_score of 0)."""
    alive = [(int(score), int(rss)) for score, rss in samples if rss != "-"]
    if not alive:
        return "never caught running"
    scores, sizes = sorted(s for s, _ in alive), sorted(r for _, r in alive)
    return f"oom_score {scores[0]}..{scores[-1]}, Rss {sizes[0]}..{sizes[-1]} kB"


def report(run):
    """Prints one boot's figures; returns whether it could be measured."""
    try:
        cpus, loops = map(int, re.match(r"vm: (\d+) cpus, (\d+) busy loops",
                                        run.texts(r"^vm: \d+ cpus")[0]).groups())
        end = run.step("end")
        alive = run.texts(r"^vm: vigilor \w+, \d+ busy loops running$")[0][4:]
    except (IndexError, LookupError) as missing:
        print(f"  not measured: the guest did not get through its steps ({missing})")
        return False
    # Vigilor's logged keep-alives, and the last one the watchdog core gives when it closes.
    pings = sorted(run.at(PING) + run.at(CLOSED))
    if len(pings) < 2:
        print("  not measured: fewer than two keep-alives")
        return False
    # The last gap runs to the end of the watch: a Vigilor that stopped must show.
    times = pings + [end]
    gaps = [b - a for a, b in zip(times, times[1:])]
    worst = max(range(len(gaps)), key=gaps.__getitem__)
    print(f"  busy loops: {loops} on {cpus} guest CPUs (QEMU -smp {CPUS})"
          + ("" if loops == cpus == CPUS else ": NOT one per CPU, so not measured"))
    print(f"  watched: {end - pings[0]:.1f} s from the first keep-alive, {len(pings)} keep-alives")
    print(f"  largest gap between keep-alives: {gaps[worst]:.2f} s, "
          f"at {times[worst] - pings[0]:.0f} s into the run")
    print(f"  gaps: median {statistics.median(gaps):.2f} s, "
          f"{sum(g > 2.5 for g in gaps)} above 2.5 s, {sum(g > TIMEOUT for g in gaps)} above "
          f"the {TIMEOUT} s timeout")
    print(f"  softdog fired: {len(run.at(FIRED))} times")
    for line in run.texts(KILLS):
        kills, hog = re.match(KILLS, line).groups()
        print(f"  OOM kills: {kills}, of them the hog's {hog}")
    for line in run.texts("^oom-last: "):
        print(f"  last OOM kills: {line[10:]}")
    stats = [re.match(STAT, line).groups() for line in run.texts(STAT)]
    if stats:
        hog = run.texts("^vm: start the memory hog$")
        hog = f"; hog {span(s[2:] for s in stats)}" if hog else ""
        print(f"  every 10 s: vigilor {span(s[:2] for s in stats)}{hog}")
    print(f"  at the end: {alive}")
    table = run.texts("^oom-table:")
    rows = [line for line in table if re.search(r" (name|vigilor|hog)$", line)]
    if rows:
        print("  the OOM killer's last table (memory in pages), Vigilor's and the hog's rows:")
        for line in rows:
            print("    " + re.sub(r"^oom-table: \[ *[\d.]+\] ", "", line))
    return loops == cpus == CPUS


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    arch, minutes, logdir = argv[1], int(argv[2]), Path(argv[3])
    vigilor = device.static_vigilor(arch)
    logdir.mkdir(parents=True, exist_ok=True)
    measured = True
    for name, pressure in (("busy", 0), ("busy+memory", 1)):
        log = logdir / f"{arch}-{name.replace('+', '-')}.log"
        print(f"{arch}, {name}: {minutes} min, {CPUS} CPUs, {MEMORY} MiB (console: {log})",
              flush=True)
        with open(log, "w") as out:
            run = device.boot(arch, (HERE / "guest").read_text(), files={"vigilor": vigilor},
                              sources=[HERE / "hog.c"], params={"minutes": minutes,
                                                                "pressure": pressure},
                              memory=MEMORY, cpus=CPUS, limit=minutes * 60 + 240, echo=out)
        measured = report(run) and measured
        sys.stdout.flush()
    return 0 if measured else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
