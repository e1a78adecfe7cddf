"""Fault injection, a fixed sample of the matrix (bench/faults/run runs the whole of it): one
system call of the daemon's and its helpers' fails, once or for good, and the daemon still
feeds only as its settings say, ends only with a line that says why, and never spins."""

import pytest

from bench.faults import faults

pytestmark = pytest.mark.faults


@pytest.mark.parametrize("case", faults.sample(), ids=lambda case: case.name)
def test_a_failing_call_never_decides_whether_the_device_is_fed(case, static_amd64, tmp_path):
    broken, figures = faults.run(case, static_amd64, tmp_path)
    assert broken == [], figures
