"""ctoolkit.reconstruct against the engine's own time for a 2048 x 1800 slice.

Run from a Release build with benchmarks:
    PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_ctoolkit.py build/bin
Prints the shortest of the repeats for both and the module's overhead in percent (target <= 5).
"""
import subprocess
import sys
import time

import numpy as np

import ctoolkit

WIDTH, VIEWS, WORKERS, REPEATS = 2048, 1800, 2, 5


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    x = (np.arange(WIDTH) - (WIDTH - 1) / 2.0) / (WIDTH / 3.0)
    row = np.where(x * x < 1, 1 - x * x, 0).astype(np.float32)
    sinogram = np.ascontiguousarray(np.tile(row, (VIEWS, 1)))
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        ctoolkit.reconstruct(sinogram, (WIDTH - 1) / 2.0, threads=WORKERS)
        best = min(best, time.perf_counter() - start)
    engine = float(subprocess.run([f"{bin_dir}/bench_engine_call", str(WIDTH), str(VIEWS),
                                   str(WORKERS), str(REPEATS)], check=True, capture_output=True,
                                  text=True).stdout)
    print(f"{WIDTH}x{VIEWS}, {WORKERS} workers: module {best:.4f} s, engine {engine:.4f} s, "
          f"overhead {100 * (best - engine) / engine:+.1f} %")


if __name__ == "__main__":
    main()
