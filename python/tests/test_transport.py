"""The tempo and time signature load() names reach every block the plug-in
runs (read from the log the recording fixture writes); values no block can
carry are the helper's PluginError."""

import numpy as np
import pytest

import tarvel
from conftest import fixture


def transports(log):
    seen = []
    with open(log) as lines:
        for line in lines:
            words = line.split()
            if words and words[0] == "transport":
                seen.append((float(words[2]), int(words[3]), int(words[4])))
    return seen


@pytest.mark.parametrize(
    "options, tempo, signature",
    [({}, 120.0, (4, 4)), ({"tempo": 93.5, "time_signature": (7, 8)}, 93.5, (7, 8)), ({"tempo": 60}, 60.0, (4, 4))],
)
def test_the_transport_reaches_every_block(tmp_path, monkeypatch, options, tempo, signature):
    log = tmp_path / "events.log"
    monkeypatch.setenv("TV3_FIXTURE_EVENT_LOG", str(log))
    with tarvel.load(fixture("session_records_events"), editor=False, max_block=256, **options) as plugin:
        plugin.process(np.ones((2, 1000), np.float32))
    seen = transports(log)
    assert len(seen) == 4
    assert all(t == (tempo, signature[0], signature[1]) for t in seen)


@pytest.mark.parametrize(
    "options, error",
    [({"tempo": 0}, "tempo of 0 BPM"), ({"tempo": 1200}, "1 to 999"), ({"time_signature": (4, 3)}, "4/3")],
)
def test_a_transport_no_block_can_carry_is_a_plugin_error(options, error):
    with pytest.raises(tarvel.PluginError, match=error):
        tarvel.load(fixture("session_gain"), editor=False, **options)
