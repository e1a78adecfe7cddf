"""Fixtures shared by the tiers: the builds under test and a daemon to run.

The builds come from environment variables, with defaults under the repository's build/
(as scripts/test configures them):
  VIGILOR_BUILD_HOST    build dir of this machine's daemon and fake (default build/host)
  VIGILOR_BUILD_ARMHF   build dir of the armhf daemon and fake, run under qemu-user
                        (default build/armhf)
  VIGILOR_STATIC_AMD64  the fully static amd64 daemon, a binary or its build dir
                        (default build/amd64-static)
  VIGILOR_STATIC_ARMHF  the same for armhf (default build/armhf-static), for the devices
  VIGILOR_PRELOAD_FIRST libraries put before the fake in LD_PRELOAD (a sanitizer runtime)
  VIGILOR_PASS_ENV      names of variables let through the sandbox (ASAN_OPTIONS ...)
A test whose build is missing fails and names the build to make.
"""

import os
from pathlib import Path

import pytest

from harness.daemon import ROOT, Build, Daemon
from harness.device import static_vigilor

BUILDS = {
    "host": ("VIGILOR_BUILD_HOST", "build/host", None,
             "cmake -S . -B build/host -G Ninja && cmake --build build/host"),
    "armhf": ("VIGILOR_BUILD_ARMHF", "build/armhf", "armhf",
              "cmake -S . -B build/armhf -G Ninja "
              "-DCMAKE_TOOLCHAIN_FILE=cmake/armhf-linux-gnueabihf.cmake && cmake --build build/armhf"),
}


def build_of(name):
    """The Build named `name` ("host" or "armhf"); fails the test when it is not built."""
    var, default, arch, how = BUILDS[name]
    build = Build.from_dir(ROOT / os.environ.get(var, default), arch,
                           preload_first=tuple(os.environ.get("VIGILOR_PRELOAD_FIRST", "").split()),
                           pass_env=tuple(os.environ.get("VIGILOR_PASS_ENV", "").split()))
    if missing := build.missing():
        pytest.fail(f"missing {', '.join(missing)}: build it with `{how}` (or set {var})",
                    pytrace=False)
    return build


@pytest.fixture(params=["host", pytest.param("armhf", marks=pytest.mark.cross)])
def build(request):
    """Each build under test: this machine's, and the armhf one under qemu-user (`cross`)."""
    return build_of(request.param)


@pytest.fixture
def daemon(build, tmp_path):
    """A daemon of `build`, not yet started, with its own settings folder and fake device."""
    with Daemon(build, tmp_path / "run") as d:
        yield d


@pytest.fixture(scope="session")
def static_amd64():
    """The fully static amd64 daemon; fails the test when it is not built."""
    try:
        return static_vigilor("amd64")
    except FileNotFoundError as missing:
        pytest.fail(str(missing), pytrace=False)


def pytest_terminal_summary(terminalreporter):
    """Lists the figures tests recorded with record_property("measured", text), so that they
    show in every run (with -n too), not only in a failing test's captured output."""
    figures = [(report.nodeid, value)
               for reports in terminalreporter.stats.values() for report in reports
               if getattr(report, "when", None) == "teardown"
               for key, value in report.user_properties if key == "measured"]
    if figures:
        terminalreporter.section("measured")
        for nodeid, value in sorted(figures, key=lambda figure: figure[0]):  # stable: in order
            terminalreporter.line(f"{nodeid}: {value}")
