"""The device tier: the `device` fixture, one emulated device per architecture."""
import pytest

from harness import device as devices


class Device:
    """An emulated arch device running the static Vigilor; `boot` runs one guest script."""

    def __init__(self, arch, vigilor):
        self.arch, self.vigilor, self.consoles = arch, vigilor, []

    def boot(self, script, **options):
        """harness.device.boot with this arch and Vigilor as /bin/vigilor; options as there."""
        console = devices.boot(self.arch, script, files={"vigilor": self.vigilor}, **options)
        self.consoles.append(console)
        return console


@pytest.fixture(params=["amd64", pytest.param("armhf", marks=pytest.mark.cross)])
def device(request, record_property):
    """A Device per architecture. Its figures ("measured: ...") are listed after the run."""
    try:
        vigilor = devices.static_vigilor(request.param)
    except FileNotFoundError as missing:
        pytest.fail(str(missing), pytrace=False)
    dev = Device(request.param, vigilor)
    yield dev
    for console in dev.consoles:
        for figure in console.figures:
            record_property("measured", figure)
