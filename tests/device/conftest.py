"""The device tier: the `device` fixture, an emulated softdog device per architecture (a test
may name other machines of harness.device.MACHINES for it, with indirect parametrization),
and `board`, the machines with a watchdog QEMU models as hardware."""
import pytest

from harness import device as devices

# What each machine must be, so that a wrong set-up fails every test on it rather than passing
# for the wrong reason: the kernel's machine as `uname -m` reports it in the guest (also to a
# 32-bit program on a 64-bit kernel), and the ELF class and machine of the Vigilor it runs.
KERNEL_MACHINE = {"amd64": "x86_64", "armhf": "armv7l", "sabrelite": "armv7l",
                  "armhf-on-arm64": "aarch64", "arm64": "aarch64", "arm64-i6300esb": "aarch64"}
ELF = {"amd64": (64, "x86-64"), "armhf": (32, "ARM"), "arm64": (64, "AArch64")}
ELF_MACHINES = {62: "x86-64", 40: "ARM", 183: "AArch64"}
# Seconds within which a boot reaches the guest script's first line, or is booted once more
# (harness.device.run): 10 s or less as measured, under TCG two at a time.
STARTED = 60


def elf(path):
    """The ELF class (32 or 64) and machine of an executable."""
    with open(path, "rb") as f:
        header = f.read(20)
    assert header[:4] == b"\x7fELF", f"{path} is no ELF file"
    return 32 * header[4], ELF_MACHINES.get(int.from_bytes(header[18:20], "little"), "other")


class Device:
    """An emulated device (a machine of harness.device.MACHINES) running the static Vigilor
    of its arch; `boot` runs one guest script."""

    def __init__(self, machine):
        self.machine, self.consoles = machine, []
        arch = devices.MACHINES[machine].arch
        try:
            self.vigilor = devices.static_vigilor(arch)
        except FileNotFoundError as missing:
            pytest.fail(str(missing), pytrace=False)
        got = elf(self.vigilor)
        if got != ELF[arch]:
            pytest.fail(f"{self.vigilor} is an ELF{got[0]} {got[1]} program, not the "
                        f"ELF{ELF[arch][0]} {ELF[arch][1]} one the {machine} device runs",
                        pytrace=False)

    def boot(self, script, files=None, **options):
        """harness.device.boot with this machine and Vigilor as /bin/vigilor; files adds more
        (Vigilor under other paths, say); options as there. The console also holds a check
        of the guest's kernel (KERNEL_MACHINE)."""
        files = {"vigilor": self.vigilor, **(files or {})}
        console = devices.boot(self.machine, 'step "kernel $(uname -m)"\n' + script,
                               files=files, started=("^vm: kernel ", STARTED), **options)
        kernel = KERNEL_MACHINE[self.machine]
        console.expect(console.texts("^vm: kernel ") == [f"vm: kernel {kernel}"],
                       f"the guest's kernel is {kernel}")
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


@pytest.fixture(params=[pytest.param("sabrelite", marks=pytest.mark.cross),
                        pytest.param("arm64-i6300esb", marks=pytest.mark.cross)])
def board(request, record_property):
    """The i.MX6Q SABRE Lite board with its SoC watchdog (imx2_wdt, the static armhf Vigilor),
    and the aarch64 virt board with an Intel 6300ESB on its PCI bus (i6300esb, arm64)."""
    yield from booted(request.param, record_property)
