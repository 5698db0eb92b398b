"""Under CI and in scripts/test a test that cannot run fails: a green run must
mean the behaviour was seen. The reason is printed either way (-rs). A
conftest takes the hook with `from strict_skips import pytest_runtest_makereport`."""
import os

import pytest

SKIP_FAILS = os.environ.get("CI") == "true" or os.environ.get("VEXLOR_NO_SKIP") == "1"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if SKIP_FAILS and report.skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = "skipped where a skip is a failure (CI=true or VEXLOR_NO_SKIP=1): " + reason
