"""Fixtures of the system tier: the share the guest sees as /host, and one boot per
scenario and arch, shared by the tests that check it.

  VIGILOR_DEBS  the folder with the amd64 and armhf .debs to install (default build/debs,
                made by packaging/build-debs)
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import system as debian
from harness.daemon import ROOT

HERE = Path(__file__).resolve().parent
DEBS = Path(os.environ.get("VIGILOR_DEBS", ROOT / "build" / "debs"))


@pytest.fixture(scope="session")
def share(tmp_path_factory, request):
    """share(ARCH): the guest's /host on ARCH, made once: guest.sh, that arch's .deb as
    vigilor.deb and the same package with a higher version as vigilor-upgrade.deb, the
    container file and, in image/ (amd64 only), the stripped static daemon as the container
    build context."""
    shares = {}

    def make(arch):
        if arch in shares:
            return shares[arch]
        debs = sorted(DEBS.glob(f"vigilor_*_{arch}.deb"))
        if not debs:
            pytest.fail(f"no vigilor_*_{arch}.deb in {DEBS}: build it with packaging/build-debs "
                        "(or set VIGILOR_DEBS)", pytrace=False)
        share = tmp_path_factory.mktemp(f"share-{arch}")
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
        if arch == "amd64":
            (share / "image").mkdir()
            subprocess.run(["strip", "-o", share / "image" / "vigilor",
                            request.getfixturevalue("static_amd64")], check=True)
        shares[arch] = share
        return share
    return make


@pytest.fixture(scope="session")
def system(share):
    """system(SCENARIO, ARCH="amd64", FLAVOUR="systemd", **BOOT): the Console of the boot on
    ARCH's image of FLAVOUR (harness.system.FLAVOURS) that ran guest.sh's SCENARIO (its timed
    lines also in that arch's share, console-SCENARIO.log), with BOOT's arguments to
    harness.system.boot (memory, disk_limits); each scenario boots once per arch, however
    many tests check it."""
    consoles = {}

    def run(scenario, arch="amd64", flavour="systemd", **boot):
        if (scenario, arch) not in consoles:
            folder = share(arch)
            consoles[scenario, arch] = debian.boot(arch, scenario, folder,
                                                   folder / f"console-{scenario}.log",
                                                   flavour=flavour, **boot)
        console = consoles[scenario, arch]
        if console.status < 0:
            pytest.fail(f"the {scenario} boot on {arch} did not end by itself: see "
                        f"{share(arch)}/console-{scenario}.log", pytrace=False)
        return console
    return run


@pytest.fixture
def measure(record_property):
    """measure(TEXT): a measured figure, listed at the end of the run."""
    return lambda text: record_property("measured", text)
