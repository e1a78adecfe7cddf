"""The demo's scripted tour (python3 -m harness.demo --tour): pings at the interval, a live
change, disabled and the reset."""
import pytest

from harness.demo import TOUR, check_tour

pytestmark = pytest.mark.device


# On the armhf device, and on Debian's arm64 kernel: the armhf Vigilor, and arm64.
@pytest.mark.parametrize("device", [pytest.param(m, marks=pytest.mark.cross)
                                    for m in ("armhf", "armhf-on-arm64", "arm64")], indirect=True)
def test_tour(device):
    run = device.boot(TOUR, params={"noboot": 0})
    check_tour(run)
    run.verify()
