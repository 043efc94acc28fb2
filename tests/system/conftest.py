"""Shared fixtures of the system tests: sandboxed hosts running the built tool."""

import os
import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))

import qvsandbox  # noqa: E402


def pytest_configure(config):
    if os.geteuid() != 0:
        pytest.exit("the system tests need root (they start sandboxed hosts)", returncode=2)


@pytest.fixture
def host(request):
    """A fresh sandboxed host, stopped after the test whatever happens."""
    name = "t" + str(abs(hash(request.node.nodeid)) % 100000)
    with qvsandbox.Host(name) as h:
        yield h


@pytest.fixture
def make_host():
    """Factory of extra hosts for one test; all are stopped at its end."""
    hosts = []

    def make(name="qvextra", **kw):
        h = qvsandbox.Host(name, **kw).start()
        hosts.append(h)
        return h

    yield make
    for h in hosts:
        h.stop()
