"""The footprint budgets of the static amd64 daemon, measured by the footprint benchmark's
own code (bench/footprint/footprint.py); the full table stays a benchmark, run by
bench/footprint/run."""

import subprocess

import pytest

from bench.footprint import footprint
from harness.daemon import ROOT

pytestmark = pytest.mark.footprint
# How bench/footprint/run links the empty program: like the static daemon, so the sizes compare.
STATIC_C = ["gcc", "-Os", "-static", "-ffunction-sections", "-fdata-sections",
            "-Wl,--gc-sections"]


@pytest.fixture
def vigilor(static_amd64):
    return footprint.Column("vig-amd64", ("vigilor", "amd64 st"), "amd64", "vigilor",
                            static_amd64)


@pytest.mark.parametrize("row, settings", [("sys0", footprint.NONE), ("sys2", footprint.FAST)],
                         ids=["no-setting-files", "both-setting-files"])
def test_syscalls_per_cycle_are_the_minimum(vigilor, tmp_path, row, settings):
    # Cycles that print nothing: the first half (start-up, first keep-alive's line) stays out.
    figures, note = footprint.syscalls(row, vigilor, settings, 4, tmp_path)
    assert figures[row] <= footprint.MIN_SYSCALLS[row], note


def test_no_heap_allocation_per_cycle(vigilor, tmp_path):
    figures, note = footprint.callgrind(vigilor, 10, tmp_path)
    assert figures["heap"] == 0, note


def test_no_descriptor_growth(vigilor, tmp_path):
    figures, note = footprint.fd_growth(vigilor, 10_000, tmp_path)
    early, late = figures["fds"]
    assert early == late, note


def test_static_size_within_48_kib_of_an_empty_program(vigilor, tmp_path):
    empty = footprint.Column("empty-amd64", ("empty", "amd64"), "amd64", "empty",
                             tmp_path / "empty")
    subprocess.run([*STATIC_C, "-o", str(empty.binary), str(ROOT / "bench" / "footprint" / "empty.c")],
                   check=True)
    size, budget = footprint.stripped_size(vigilor, tmp_path), footprint.stripped_size(empty, tmp_path) + 48
    assert size <= budget, f"{size:.1f} KiB, budget {budget:.1f} KiB"
