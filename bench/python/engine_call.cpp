// The engine's own time for one slice, as ctoolkit.reconstruct spends it but without the module:
// set-up, the reconstruction and the release, the sinogram filled in place. Prints the shortest
// of the repeats in seconds. Usage: bench_engine_call WIDTH VIEWS WORKERS REPEATS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cbp_thread_int.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage : bench_engine_call WIDTH VIEWS WORKERS REPEATS\n", stderr);
    return 1;
  }
  const int nx = std::atoi(argv[1]), views = std::atoi(argv[2]), workers = std::atoi(argv[3]);
  const int repeats = std::atoi(argv[4]);
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    CBPEngine engine;
    FloatImage* P = engine.Init(nx, views, workers, Chesler);
    if (!P) return 1;
    const auto initialised = std::chrono::steady_clock::now();
    // The same sinogram as bench_ctoolkit.py: a disc's chord lengths, every view alike.
    for (int v = 0; v < views; ++v)
      for (int k = 0; k < nx; ++k) {
        const double x = (k - (nx - 1) / 2.0) / (nx / 3.0);
        (*P)[static_cast<std::size_t>(v)][k] = x * x < 1 ? static_cast<float>(1 - x * x) : 0.0f;
      }
    const auto filled = std::chrono::steady_clock::now();
    engine.Run(1.0, -(nx - 1) / 2.0, 0.0);
    engine.Term();
    const auto end = std::chrono::steady_clock::now();
    // The filling stands for the caller's copy, not the engine's work.
    best = std::min(best, std::chrono::duration<double>((initialised - start) + (end - filled))
                              .count());
  }
  std::printf("%.6f\n", best);
  return 0;
}
