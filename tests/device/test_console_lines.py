"""How the harness reads an emulated device's console: kernel messages that land inside a
program's line."""
import pytest

from harness.device import Joiner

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
