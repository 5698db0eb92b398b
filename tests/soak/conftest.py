"""The soak runs use the end-to-end tests' peers and helpers (tests/e2e) and
a desktop of their own: an Xvfb and a PulseAudio that a run may kill and
start again without touching anybody else's."""
import os
import sys
import tempfile
import shutil

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import netns  # noqa: E402
from test_chromium import driver  # noqa: E402,F401 (the Chromium driver fixture)

from desktop import Desktop  # noqa: E402

# A skip fails under CI; a failure shows what each engine and viewer wrote last.
pytest_plugins = ["strict_skips", "failure_logs"]


@pytest.fixture
def desktop():
    tmp = tempfile.mkdtemp(prefix="vexlor-soak-")
    d = Desktop(tmp)
    try:
        yield d
    finally:
        d.close()
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture
def link():
    if reason := netns.unavailable():
        pytest.skip(reason)
    with netns.pair("10.78.0") as l:
        # Chromium gathers host candidates only with a default route.
        netns._ip("-n", l["viewer_ns"], "route", "add", "default", "via", l["host_ip"])
        yield l
