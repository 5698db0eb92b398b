"""A failed test's report ends with the last lines that each engine and viewer
it started wrote to standard error: a failure seen once in a loaded round can
be read afterwards, not only the test's own assertion. A conftest takes it
with `pytest_plugins = ["failure_logs"]`."""
import pytest

import jsonlines

TAIL = 60


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.failed:
        for who, lines in jsonlines.CHILDREN:
            report.sections.append((f"the last {TAIL} lines {who} wrote to stderr", "".join(lines[-TAIL:])))
    if call.when == "teardown":
        jsonlines.CHILDREN.clear()
