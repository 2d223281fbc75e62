"""A plug-in that crashes or hangs costs its helper, never this interpreter:
each is an exception of its own, every later call on that plug-in says the
same, and the next load starts a fresh helper."""

import os
import subprocess
import sys
import time

import numpy as np
import pytest

import tarvel
from conftest import fixture, signal


def helper_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.parametrize(
    "bundle, raised, timeout",
    [("session_crash_process", tarvel.PluginCrashed, 10.0), ("session_hang_process", tarvel.PluginTimedOut, 1.0)],
)
@pytest.mark.parametrize("frames", [64, 64 * 20])  # one block, and many in flight
def test_a_plugin_that_fails_in_a_block_raises_and_the_next_load_is_fresh(bundle, raised, timeout, frames):
    plugin = tarvel.load(fixture(bundle), max_block=64, timeout=timeout, editor=False)
    pid = plugin._session.pid
    started = time.monotonic()
    with pytest.raises(raised) as error:
        plugin.process(signal(2, frames))
    assert isinstance(error.value, tarvel.PluginError)
    assert error.value.kind == ("crashed" if raised is tarvel.PluginCrashed else "hung")
    if raised is tarvel.PluginCrashed:
        assert "the plug-in probably crashed" in str(error.value)
    else:
        assert str(error.value) == "the plug-in did not answer in time"
        assert time.monotonic() - started < 8, "the hang was not cut at its timeout"
    assert helper_gone(pid)
    # Every later call is told the same, at once.
    with pytest.raises(raised):
        plugin.parameters["Gain"]
    with pytest.raises(raised):
        plugin.process(signal(2, 8))
    plugin.close()

    with tarvel.load(fixture("session_gain"), editor=False) as fresh:
        audio = signal(2, 100)
        np.testing.assert_array_equal(fresh.process(audio), audio)


def test_a_plugin_that_crashes_while_opening_raises_at_load():
    with pytest.raises(tarvel.PluginCrashed, match="the plug-in probably crashed"):
        tarvel.load(fixture("session_crash_open"), editor=False)
    with tarvel.load(fixture("session_gain"), editor=False) as fresh:
        assert fresh.output_channels == 2


def test_a_helper_that_cannot_be_started_is_a_plugin_error(monkeypatch):
    monkeypatch.setenv("TARVEL_HELPER", "/nonexistent/TarvelVST3Host")
    with pytest.raises(tarvel.PluginError):
        tarvel.load(fixture("session_gain"))


def test_without_a_named_helper_the_one_built_beside_the_package_is_used():
    env = {k: v for k, v in os.environ.items() if k != "TARVEL_HELPER"}
    script = (
        "import tarvel, numpy as np\n"
        "print(tarvel.helper_path())\n"
        "with tarvel.load(%r, editor=False) as p:\n"
        "    print(p.process(np.ones((2, 4), np.float32)).sum())\n" % fixture("session_gain")
    )
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    helper, total = run.stdout.split()
    assert os.path.samefile(helper, os.environ["TARVEL_HELPER"])
    assert float(total) == 8.0
