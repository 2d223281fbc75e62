"""show_editor on an X server of the test's own: it waits while the editor is
open, answers the edits the user made when it closes, and Ctrl-C closes it."""

import _thread
import os
import shutil
import subprocess
import threading
import time

import pytest

import tarvel
from conftest import fixture

pytestmark = pytest.mark.skipif(
    shutil.which("Xvfb") is None or shutil.which("xdotool") is None, reason="needs Xvfb and xdotool"
)


@pytest.fixture
def display(monkeypatch):
    """An Xvfb of this test alone; DISPLAY names it for the helpers. It never
    resets: a reset when the last client leaves would refuse the next one."""
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write)
    number = b""
    with os.fdopen(read, "rb") as told:
        while not number.endswith(b"\n"):
            chunk = told.read(1)
            if not chunk:
                break
            number += chunk
    assert number.strip(), "Xvfb told no display number"
    monkeypatch.setenv("DISPLAY", ":" + number.decode().strip())
    yield os.environ["DISPLAY"]
    server.terminate()
    server.wait(10)


def window_titled(title, seconds=20):
    found = subprocess.run(
        ["xdotool", "search", "--sync", "--onlyvisible", "--name", title],
        capture_output=True,
        text=True,
        timeout=seconds,
    )
    assert found.returncode == 0, found.stderr
    return found.stdout.split()[0]


def test_show_editor_waits_for_the_close_and_answers_the_users_edits(display):
    title = "tarvel python editor test"
    with tarvel.load(fixture("x11_view"), editor=True) as plugin:
        problems = []

        def user():
            try:
                window = window_titled(title)
                for _ in range(2):
                    subprocess.run(["xdotool", "mousemove", "--window", window, "20", "20", "click", "1"], check=True)
                time.sleep(0.5)
            except Exception as error:  # told to the test below
                problems.append(error)
            finally:
                # As the window's close button does.
                plugin._session.close_editor()

        clicker = threading.Thread(target=user)
        clicker.start()
        edits = plugin.show_editor(title=title)
        clicker.join(30)
        assert not problems, problems
        # Each click counts, and the fixture's view turns its first click
        # into one parameter edit of its own, which counts too.
        assert edits == 3
        count, still_open = plugin._session.status()
        assert not still_open and count == 0


def test_ctrl_c_closes_the_editor_and_the_plugin_goes_on(display):
    title = "tarvel python ctrl-c test"
    with tarvel.load(fixture("x11_view"), editor=True) as plugin:

        def interrupt():
            window_titled(title)
            _thread.interrupt_main()

        threading.Thread(target=interrupt, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            plugin.show_editor(title=title)
        _, still_open = plugin._session.status()
        assert not still_open
        assert subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title]).returncode != 0


def test_without_a_display_the_editor_is_a_plugin_error_and_the_plugin_goes_on(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    with tarvel.load(fixture("x11_view"), editor=True) as plugin:
        with pytest.raises(tarvel.PluginError, match="no display is available for the editor"):
            plugin.show_editor()
        assert plugin.parameters.list()
