"""How the harness reads an emulated device's console: kernel messages that land inside a
program's line, and a boot that never reaches the guest's script."""
import warnings

import pytest

from harness.device import Joiner, run

pytestmark = pytest.mark.device

CLOSED = "[   41.204512] watchdog: watchdog0: watchdog did not stop!"


@pytest.mark.parametrize("raw, lines", [
    (["vm: kill -9 3", CLOSED], ["vm: kill -9 3", CLOSED]),
    (["vm: kil" + CLOSED, "l -9 3"], [CLOSED, "vm: kill -9 3"]),
    # Two messages inside one line, and one right at its start: the line still comes whole.
    (["journal: Watchdog pi" + CLOSED, "ng" + CLOSED, " at 2026."],
     [CLOSED, CLOSED, "journal: Watchdog ping at 2026."]),
    (["vm: a" + CLOSED, CLOSED, "b", "vm: c"], [CLOSED, CLOSED, "vm: ab", "vm: c"]),
])
def test_a_line_cut_by_a_kernel_message_is_put_back_together(raw, lines):
    joined = Joiner()
    assert [joined(t, line)[1] for t, line in enumerate(raw)] == lines


def test_a_line_put_back_together_keeps_the_time_of_its_first_part():
    joined = Joiner()
    got = [joined(t, line) for t, line in [(1.0, "vm: ki" + CLOSED), (1.5, CLOSED), (2.0, "ll")]]
    assert got == [(1.0, CLOSED), (1.5, CLOSED), (1.0, "vm: kill")]


# What a stand-in for QEMU prints on each boot: its Nth run does BOOTS[N].
BOOTS = {
    "wedged": "echo 'Welcome'; exec sleep 60",  # never reaches the script
    "script": "echo 'Welcome'; echo 'vm: kernel x'",  # the script's first line, then the end
    "script-hung": "echo 'vm: kernel x'; exec sleep 60",  # hangs once the script runs
    "ended": "echo 'Welcome'",  # ends by itself without the script
}


@pytest.mark.parametrize("boots, runs, ended, last", [
    (["wedged", "script"], 2, True, "vm: kernel x"),
    (["wedged", "wedged"], 2, False, "Welcome"),  # once more, not more
    (["script-hung"], 1, False, "vm: kernel x"),  # the hard limit's, not a second boot
    (["ended"], 1, True, "Welcome"),
])
def test_a_boot_that_never_reaches_its_script_is_booted_once_more(tmp_path, boots, runs, ended,
                                                                   last):
    count = tmp_path / "runs"
    count.write_text("")
    cases = "".join(f"  {n}) {BOOTS[b]} ;;\n" for n, b in enumerate(boots, 1))
    qemu = f'echo . >>"$1"\ncase $(wc -l <"$1") in\n{cases}esac\n'
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        console = run(["sh", "-c", qemu, "sh", count], limit=4, echo=False,
                      started=("^vm: kernel ", 1))
    assert len(count.read_text().split()) == runs
    assert console.boots == runs
    assert len(warned) == runs - 1  # a second boot is never silent
    assert (console.status >= 0) == ended
    assert [line for _, line in console.lines][-1] == last
    # The Console is the last boot's alone.
    assert len(console.lines) == (2 if boots[-1] == "script" else 1)
