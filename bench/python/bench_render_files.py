"""render_files over 64 short stereo files through ZamCompX2: a local pool of
2 worker processes beside a pool of 1 and one file after another in this
process (each file through a fresh helper every way, the class chosen by one
scan of the bundle). Prints seconds for the whole batch, and the pool of 2's
time over one after another.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/python/bench_render_files.py [files] [seconds each]
"""

import os
import sys
import tempfile
import time

import numpy as np
import soundfile

import tarvel
from tarvel._plugin import choose_class
from tarvel._render import render_file

BUNDLE = "/usr/lib/vst3/ZamCompX2.vst3"


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    spec = {"path": BUNDLE, "normalized": {"Threshold": 0.5}, "block": 4096}
    with tempfile.TemporaryDirectory() as folder:
        rng = np.random.default_rng(1)
        inputs = []
        for i in range(count):
            frames = int(seconds * 48000)
            t = np.arange(frames) / 48000.0
            audio = np.stack([0.4 * np.sin(2 * np.pi * (220 + 10 * i) * (c + 1) * t) + 0.05 * rng.standard_normal(frames)
                              for c in range(2)]).astype(np.float32)
            path = os.path.join(folder, "in%02d.wav" % i)
            soundfile.write(path, audio.T, 48000, subtype="FLOAT")
            inputs.append(path)

        def outputs(tag):
            os.makedirs(os.path.join(folder, tag), exist_ok=True)
            return [os.path.join(folder, tag, os.path.basename(p)) for p in inputs]

        start = time.perf_counter()
        pooled = tarvel.render_files(spec, inputs, outputs("pool"), workers=2)
        pool_seconds = time.perf_counter() - start
        assert not pooled["failed"], pooled["failed"]

        start = time.perf_counter()
        single = tarvel.render_files(spec, inputs, outputs("pool1"), workers=1)
        single_seconds = time.perf_counter() - start
        assert not single["failed"], single["failed"]

        # One after another, the class chosen once as render_files does it.
        start = time.perf_counter()
        chosen = dict(spec, _class=choose_class(BUNDLE))
        records = [render_file(chosen, i, o) for i, o in zip(inputs, outputs("serial"))]
        serial_seconds = time.perf_counter() - start
        assert all(r["error"] is None for r in records), records

    print("render_files, %d files of %.1f s stereo through ZamCompX2, seconds:" % (count, seconds))
    print("  local pool of 2 workers:        %7.2f" % pool_seconds)
    print("  local pool of 1 worker:         %7.2f" % single_seconds)
    print("  one after another, one worker:  %7.2f" % serial_seconds)
    print("  pool of 2 / one after another:  %7.2f" % (pool_seconds / serial_seconds))


if __name__ == "__main__":
    main()
