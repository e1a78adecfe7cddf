"""The device tier: the `device` fixture, one emulated softdog device per architecture, and
`imx6`, the i.MX6Q board with its SoC watchdog."""
import pytest

from harness import device as devices


class Device:
    """An emulated device (a machine of harness.device.MACHINES) running the static Vigilor
    of its arch; `boot` runs one guest script."""

    def __init__(self, machine):
        self.machine, self.consoles = machine, []
        try:
            self.vigilor = devices.static_vigilor(devices.MACHINES[machine].arch)
        except FileNotFoundError as missing:
            pytest.fail(str(missing), pytrace=False)

    def boot(self, script, files=None, **options):
        """harness.device.boot with this machine and Vigilor as /bin/vigilor; files adds more
        (Vigilor under other paths, say); options as there."""
        files = {"vigilor": self.vigilor, **(files or {})}
        console = devices.boot(self.machine, script, files=files, **options)
        self.consoles.append(console)
        return console


def booted(machine, record_property):
    """A Device; its figures ("measured: ...") are listed after the run."""
    dev = Device(machine)
    yield dev
    for console in dev.consoles:
        for figure in console.figures:
            record_property("measured", figure)


@pytest.fixture(params=["amd64", pytest.param("armhf", marks=pytest.mark.cross)])
def device(request, record_property):
    """The softdog device of each architecture."""
    yield from booted(request.param, record_property)


@pytest.fixture
def imx6(record_property):
    """The i.MX6Q SABRE Lite board with its SoC watchdog (imx2_wdt)."""
    yield from booted("sabrelite", record_property)
