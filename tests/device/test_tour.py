"""The demo's scripted tour (python3 -m harness.demo --tour) on the armhf device."""
import pytest

from harness.demo import TOUR, check_tour

pytestmark = pytest.mark.device


@pytest.mark.parametrize("device", [pytest.param("armhf", marks=pytest.mark.cross)], indirect=True)
def test_tour(device):
    run = device.boot(TOUR, params={"noboot": 0})
    check_tour(run)
    run.verify()
