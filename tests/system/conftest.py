"""Fixtures of the system tier: the share the guest sees as /host, and one boot per
scenario and system (an arch, or armhf-on-arm64: harness.system.SYSTEMS), shared by the
tests that check it.

  VIGILOR_DEBS  the folder with the amd64 and armhf .debs to install (default build/debs,
                made by packaging/build-debs)
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import device
from harness import system as debian
from harness.daemon import ROOT

HERE = Path(__file__).resolve().parent
DEBS = Path(os.environ.get("VIGILOR_DEBS", ROOT / "build" / "debs"))
# The kernel each system boots, as `uname -m` reports it in the guest (guest.sh's fact
# "kernel"): a boot on another kernel fails every test of it, rather than passing them for
# the wrong reason.
KERNEL = {"amd64": "x86_64", "armhf": "armv7l", "armhf-on-arm64": "aarch64",
          "bullseye-armhf": "armv7l", "bullseye-amd64": "x86_64", "trixie-amd64": "x86_64"}


@pytest.fixture(scope="session")
def share(tmp_path_factory, request):
    """share(SYSTEM): the guest's /host on SYSTEM, made once: guest.sh, its arch's .deb as
    vigilor.deb and the same package with a higher version as vigilor-upgrade.deb, the
    container file and, in image/ (amd64 only), the stripped static daemon as the container
    build context; on armhf-on-arm64, arm64's busybox as busybox-arm64."""
    shares = {}

    def make(system):
        if system in shares:
            return shares[system]
        arch = debian.SYSTEMS[system]
        debs = sorted(DEBS.glob(f"vigilor_*_{arch}.deb"))
        if not debs:
            pytest.fail(f"no vigilor_*_{arch}.deb in {DEBS}: build it with packaging/build-debs "
                        "(or set VIGILOR_DEBS)", pytrace=False)
        share = tmp_path_factory.mktemp(f"share-{system}")
        shutil.copy(HERE / "guest.sh", share)
        shutil.copy(ROOT / "Containerfile", share)
        shutil.copy(debs[-1], share / "vigilor.deb")
        # The upgrade: the same package, repacked with a higher version.
        tree = share / "upgrade"
        subprocess.run(["dpkg-deb", "--raw-extract", debs[-1], tree], check=True)
        control = tree / "DEBIAN" / "control"
        control.write_text("".join(f"{line}+1\n" if line.startswith("Version:") else f"{line}\n"
                                   for line in control.read_text().splitlines()))
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree,
                        share / "vigilor-upgrade.deb"], check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(tree)
        if system == "armhf-on-arm64":
            # A 64-bit program for that kernel, beside the 32-bit userland.
            shutil.copy(device.cache() / "arm64" / "busybox", share / "busybox-arm64")
        if system == "amd64":
            (share / "image").mkdir()
            subprocess.run(["strip", "-o", share / "image" / "vigilor",
                            request.getfixturevalue("static_amd64")], check=True)
        shares[system] = share
        return share
    return make


@pytest.fixture(scope="session")
def system(share):
    """system(SCENARIO, SYSTEM="amd64", FLAVOUR="systemd", **BOOT): the Console of the boot
    of SYSTEM's image of FLAVOUR (harness.system.FLAVOURS) that ran guest.sh's SCENARIO (its
    timed lines also in that system's share, console-SCENARIO.log), with BOOT's arguments to
    harness.system.boot (memory, disk_limits, reboots); each scenario boots once per system,
    however many tests check it. Fails the test when the boot did not end by itself or ran
    (any of its boots) on another kernel than SYSTEM's (KERNEL)."""
    consoles = {}

    def run(scenario, system="amd64", flavour="systemd", **boot):
        if (scenario, system) not in consoles:
            folder = share(system)
            consoles[scenario, system] = debian.boot(system, scenario, folder,
                                                     folder / f"console-{scenario}.log",
                                                     flavour=flavour, **boot)
        console = consoles[scenario, system]
        log = f"{share(system)}/console-{scenario}.log"
        if console.status < 0:
            # CI keeps only this text: the console's last lines say where the boot stuck.
            tail = "\n".join(f"{t:7.2f}  {line}" for t, line in console.lines[-15:])
            pytest.fail(f"the {scenario} boot on {system} did not end by itself: see {log}; "
                        f"its last lines:\n{tail}", pytrace=False)
        kernel = set(console.texts("^fact: kernel="))
        if kernel != {f"fact: kernel={KERNEL[system]}"}:
            pytest.fail(f"the {scenario} boot on {system} ran on {kernel or 'no known kernel'}, "
                        f"not on {KERNEL[system]}: see {log}", pytrace=False)
        return console
    return run


@pytest.fixture
def measure(record_property):
    """measure(TEXT): a measured figure, listed at the end of the run."""
    return lambda text: record_property("measured", text)
