"""Every end-to-end test file gets an X display and a sound server of its
own, an Xvfb and a PulseAudio null sink started here, so that test files can
run side by side: input, clipboard and sound never cross between them."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import fuse_fs
import netns
import router_net
import xvfb

# A skip fails under CI; a failure shows what each engine and viewer wrote last.
pytest_plugins = ["strict_skips", "failure_logs"]


def _wait(check, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return False


def _ok(cmd):
    return subprocess.run(cmd, capture_output=True).returncode == 0


@pytest.fixture(scope="session", autouse=True)
def desktop():
    tmp = tempfile.mkdtemp(prefix="vexlor-e2e-")
    x, display = xvfb.start()
    os.environ["DISPLAY"] = display
    env = dict(os.environ, HOME=tmp, XDG_RUNTIME_DIR=tmp)
    pulse = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "-L", f"module-native-protocol-unix socket={tmp}/native auth-anonymous=1",
         "-L", "module-null-sink sink_name=vexlor rate=48000 channels=2", "-L", "module-always-sink"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.environ["PULSE_SERVER"] = f"unix:{tmp}/native"
    # A loaded machine starts it late (over 5 s seen): the wait ends when it
    # answers or ends, with a long outer bound.
    if not _wait(lambda: pulse.poll() is not None or _ok(["pactl", "info"]), 60) or pulse.poll() is not None:
        raise RuntimeError("PulseAudio did not start")
    yield
    for p in (pulse, x):
        p.terminate()
        p.wait()
    shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture
def link():
    if reason := netns.unavailable():
        pytest.skip(reason)
    with netns.pair() as l:
        yield l


@pytest.fixture
def net():
    """The home network of router_net: LAN host, router and WAN host."""
    if reason := netns.unavailable():
        pytest.skip(reason)
    with router_net.home_network() as n:
        yield n


@pytest.fixture
def fuse(tmp_path):
    """A FUSE file system whose operations the test makes slow, hung or failing (fuse_fs.py)."""
    if reason := fuse_fs.unavailable():
        pytest.skip(reason)
    with fuse_fs.FuseFs(str(tmp_path)) as fs:
        yield fs
