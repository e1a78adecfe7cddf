"""Fixtures of the system tier: the share the guest sees as /host, and one boot per
scenario, shared by the tests that check it."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import machine  # noqa: E402

ROOT = HERE.parent.parent
DEBS = Path(os.environ.get("VIGILOR_DEBS", ROOT / "build" / "debs"))
STATIC = Path(os.environ.get("VIGILOR_STATIC_AMD64", ROOT / "build" / "amd64-static"))


def pytest_configure(config):
    config.addinivalue_line("markers", "system: a real Debian 12 with systemd in QEMU")


def _static_binary():
    binary = STATIC / "app" / "vigilor" if STATIC.is_dir() else STATIC
    if not binary.is_file():
        pytest.fail(f"no static amd64 daemon at {binary}: build it with cmake -S . -B "
                    "build/amd64-static -G Ninja -DVIGILOR_STATIC=ON -DVIGILOR_TESTS=OFF "
                    "&& cmake --build build/amd64-static")
    return binary


@pytest.fixture(scope="session")
def share(tmp_path_factory):
    """The guest's /host: guest.sh, the amd64 .deb as vigilor.deb and the same package with
    a higher version as vigilor-upgrade.deb, the container file and, in image/, the
    stripped static daemon as the container build context."""
    debs = sorted(DEBS.glob("vigilor_*_amd64.deb"))
    if not debs:
        pytest.fail(f"no vigilor_*_amd64.deb in {DEBS}: build it with packaging/build-debs")
    binary = _static_binary()
    share = tmp_path_factory.mktemp("share")
    shutil.copy(HERE / "guest" / "guest.sh", share)
    shutil.copy(ROOT / "Containerfile", share)
    shutil.copy(debs[-1], share / "vigilor.deb")
    # The upgrade: the same package, repacked with a higher version.
    tree = share / "upgrade"
    subprocess.run(["dpkg-deb", "--raw-extract", debs[-1], tree], check=True)
    control = tree / "DEBIAN" / "control"
    lines = control.read_text().splitlines()
    control.write_text("".join(f"{line}+1\n" if line.startswith("Version:") else f"{line}\n"
                               for line in lines))
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree,
                    share / "vigilor-upgrade.deb"], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    (share / "image").mkdir()
    subprocess.run(["strip", "-o", share / "image" / "vigilor", binary], check=True)
    return share


@pytest.fixture(scope="session")
def system(share):
    """system(SCENARIO): the Console of the boot that ran guest.sh's SCENARIO; each
    scenario boots once, however many tests check it."""
    consoles = {}

    def run(scenario):
        if scenario not in consoles:
            consoles[scenario] = machine.boot(scenario, share)
        if consoles[scenario].timed_out:
            pytest.fail(f"the {scenario} boot did not end by itself: see its console log")
        return consoles[scenario]
    return run


MEASURED = []


@pytest.fixture
def measure(request):
    """measure(TEXT): a measured figure, listed at the end of the run."""
    return lambda text: MEASURED.append(f"{request.node.name}: {text}")


def pytest_terminal_summary(terminalreporter):
    if MEASURED:
        terminalreporter.section("measured")
        for line in MEASURED:
            terminalreporter.write_line(line)
