"""An installed package finds the helper installed beside it, from its own
place: also when the whole prefix is moved."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import fixture

BUILD = os.environ.get("TARVEL_TEST_BUILD_DIR")
CMAKE = os.environ.get("TARVEL_TEST_CMAKE", "cmake")
PACKAGE_DIR = os.environ.get("TARVEL_TEST_PYTHON_INSTALL_DIR")


def run_installed(prefix):
    env = {k: v for k, v in os.environ.items() if k not in ("TARVEL_HELPER", "PYTHONPATH")}
    env["PYTHONPATH"] = os.path.join(prefix, PACKAGE_DIR)
    script = (
        "import tarvel, numpy as np\n"
        "print(tarvel.__file__)\n"
        "print(tarvel.helper_path())\n"
        "with tarvel.load(%r, editor=False) as p:\n"
        "    print(p.process(np.full((2, 4), 0.5, np.float32)).sum())\n" % fixture("session_gain")
    )
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


@pytest.mark.skipif(not BUILD or not PACKAGE_DIR, reason="run through ctest, which names the build")
def test_the_installed_package_uses_the_installed_helper_wherever_the_prefix_lies(tmp_path):
    prefix = str(tmp_path / "stage")
    install = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    for where in (prefix, str(tmp_path / "moved")):
        if where != prefix:
            shutil.move(prefix, where)
        module, helper, total = run_installed(where)
        assert module == os.path.join(where, PACKAGE_DIR, "tarvel", "__init__.py")
        assert helper == os.path.join(where, "libexec", "tarvel", "TarvelVST3Host")
        assert float(total) == 4.0
