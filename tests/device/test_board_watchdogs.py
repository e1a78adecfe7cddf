"""Static Vigilor against watchdogs QEMU models as hardware (the `board` fixture), each driven
by Debian's own driver with a 5 s timeout: the i.MX6Q SoC's on QEMU's SABRE Lite board (armmp's
imx2_wdt; armhf Vigilor) and an Intel 6300ESB on the aarch64 virt board's PCI bus (the arm64
kernel's i6300esb; arm64 Vigilor). QEMU reports a firing watchdog as "watchdog: timer fired"
(-action watchdog=debug) or resets the board, which ends QEMU. The SABRE Lite has no clock
(its ping lines show 1970) and cannot power itself off."""
import pytest

from harness.device import MODEL_FIRED, TIMEOUT
from harness.messages import DISABLED_LINE, PING, debug_mode, open_failed, started

pytestmark = [pytest.mark.device, pytest.mark.cross]
REPORT_FIRES = ["-action", "watchdog=debug"]


# S is Vigilor's start: it pings at S+0, 2, 4..., and the steps fall in between.
KEPT_ALIVE_THEN_DISABLED = """
vigilor_debug; sleep 16                  # more than three timeouts
step "start a second vigilor"; status=0; vigilor || status=$?
step "second vigilor exited with status $status"; sleep 1
set_meta disabled true; sleep 10         # last ping S+16 or S+18: fires by S+24
"""


def test_kept_alive_then_disabled_and_a_second_instance(board):
    run = board.boot(KEPT_ALIVE_THEN_DISABLED, extra_args=REPORT_FIRES)
    start = run.step("start vigilor")
    run.measured(f"boot to Vigilor's start: {start:.1f} s")
    run.expect(run.texts("^(Vigilor started|Debug mode)") ==
               [started(TIMEOUT, TIMEOUT // 2), debug_mode(True)],
               "start-up lines: the driver's timeout and half of it")
    second = run.step("start a second vigilor")
    pings = run.at(PING, before=second)
    run.expect(bool(pings) and second - pings[0] >= 3 * TIMEOUT
               and not run.at(MODEL_FIRED, 0, second), "kept alive for three timeouts, never fired")
    run.expect(max(b - a for a, b in zip(pings, pings[1:])) < TIMEOUT, "no gap of a timeout")
    busy = open_failed("EBUSY")
    run.expect(run.texts("Failed") == [busy], f"the second one reports exactly: {busy}")
    run.step("second vigilor exited with status 1")
    disabled = run.step("printf true > .*/tazu.disabled")
    run.expect(bool(run.at(DISABLED_LINE, after=disabled)), "'Vigilor disabled.' lines")
    fires = run.at(MODEL_FIRED, after=disabled)
    run.expect(bool(fires), "the watchdog fired once disabled")
    if fires:
        run.measured(f"fired {fires[0] - disabled:.2f} s after the disable step, "
                f"{fires[0] - max(run.at(PING, before=fires[0])):.2f} s after the last ping")
        run.expect(fires[0] - disabled <= TIMEOUT + TIMEOUT // 2 + 1,
                   "fired within timeout + interval + 1 s of the disable step")
    run.verify()


def test_kill_resets_the_board(board):
    run = board.boot("""
vigilor_debug; sleep 4.5
step "kill -s KILL vigilor"; kill -s KILL "$pid"
sleep 20 # the reset ends QEMU long before this
""")
    kill = run.step("kill -s KILL vigilor")
    run.expect(len(run.at(PING, before=kill)) >= 2, "keep-alives before the kill")
    # A reboot of the guest's own would go through the same watchdog, but say so first.
    run.expect(not run.at("reboot: ") and not run.at("^vm: end$"),
               "QEMU ended by the watchdog's reset, not by a reboot or the script's end")
    run.measured(f"QEMU ended {run.end - kill:.2f} s after kill -9")
    run.expect(run.end - kill <= TIMEOUT + 1, "the board reset within timeout + 1 s of kill -9")
    run.verify()
