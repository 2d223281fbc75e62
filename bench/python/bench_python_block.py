"""One stereo block through ZamCompX2 in a helper: from Python
(Plugin.process, one array of one block at a time) beside the typed C++
session (bench_typed_block, the same block one request at a time). Prints µs
per block, medians of the repetitions.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/python/bench_python_block.py <build>
"""

import statistics
import subprocess
import sys
import time

import numpy as np

import tarvel

BUNDLE = "/usr/lib/vst3/ZamCompX2.vst3"


def python_block(frames, blocks, repetitions):
    with tarvel.load(BUNDLE, channels=2, max_block=frames, editor=False) as plugin:
        plugin.parameters.set_normalized("Threshold", 0.5)
        i = np.arange(frames, dtype=np.float32)
        block = np.ascontiguousarray(np.stack([0.4 * np.sin(0.01 * (c + 1) * i) for c in range(2)]).astype(np.float32))
        for _ in range(500):
            plugin.process(block)
        per_block = []
        for _ in range(repetitions):
            start = time.perf_counter()
            for _ in range(blocks):
                plugin.process(block)
            per_block.append((time.perf_counter() - start) / blocks * 1e6)
        return statistics.median(per_block), plugin.cid


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
    frames, blocks, repetitions = 512, 5000, 5
    py, cid = python_block(frames, blocks, repetitions)
    typed = subprocess.run(
        [build + "/bench/python/bench_typed_block", BUNDLE, cid, str(frames), str(blocks), str(repetitions)],
        check=True, capture_output=True, text=True,
    )
    cpp = float(typed.stdout)
    print("ZamCompX2, %d-frame stereo block, one at a time, µs per block (median of %d x %d)" % (frames, repetitions, blocks))
    print("  Python Plugin.process:     %8.2f" % py)
    print("  C++ PluginBridgeSession:   %8.2f" % cpp)
    print("  Python / C++:              %8.2f" % (py / cpp))


if __name__ == "__main__":
    main()
