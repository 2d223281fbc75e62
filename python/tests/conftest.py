"""What the package's tests share: the fixture plug-ins built beside the
helper, the installed zam plug-ins, and a deterministic test signal."""

import os

import numpy as np
import pytest

ZAM_DIR = "/usr/lib/vst3"

# The session fixtures' class ids and the gain fixture's parameters.
EFFECT_CID = "5456335345535346584546464543540A"
INSTRUMENT_CID = "545633534553534658494E5354520A0B"
GAIN_ID = 1
REPORT_ID = 2


def fixture(name):
    """The path of a fixture bundle in the build tree."""
    folder = os.environ.get("TARVEL_TEST_FIXTURES")
    if not folder:
        raise RuntimeError("TARVEL_TEST_FIXTURES names no folder: run these tests through ctest")
    path = os.path.join(folder, name + ".vst3")
    if not os.path.isdir(path):
        raise RuntimeError("the fixture %s is not built" % path)
    return path


def zam(name):
    path = os.path.join(ZAM_DIR, name + ".vst3")
    if not os.path.exists(path):
        raise RuntimeError("%s is missing (is zam-plugins installed?)" % path)
    return path


def signal(channels, frames, seed=7):
    """Tones and a little noise, different in every channel, never silent."""
    t = np.arange(frames) / 48000.0
    rng = np.random.default_rng(seed)
    rows = [0.4 * np.sin(2 * np.pi * 220.0 * (c + 1) * t) + 0.05 * rng.standard_normal(frames) for c in range(channels)]
    return np.ascontiguousarray(np.array(rows, dtype=np.float32))


@pytest.fixture
def gain():
    import tarvel

    with tarvel.load(fixture("session_gain"), channels=2, max_block=256, editor=False) as plugin:
        yield plugin
