"""Fixtures of the end-to-end tier besides the shared ones (tests/conftest.py)."""

import pytest

from harness.hung_storage import HungStorage


@pytest.fixture
def storage(daemon):
    """The daemon's settings folder as a FUSE mount that the test can make hang."""
    with HungStorage(daemon.meta, daemon.dir / "backing") as s:
        yield s
