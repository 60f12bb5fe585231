// cpu_path: the vector paths a kernel is built for, chosen at run time by what the processor
// has. Each kernel keeps its own choice (tests force one path at a time on one kernel).
#pragma once

#include <atomic>

enum class CpuPath { Plain, AVX2, AVX512 };

// Whether this processor runs p (AVX512: the foundation instructions).
bool CpuPathSupported(CpuPath p);

// One kernel's path: the best the processor has, taken at first use, unless one is chosen.
class CpuPathChoice {
 public:
  // False, and the path unchanged, when the processor lacks p.
  bool Use(CpuPath p);
  CpuPath InUse();

 private:
  std::atomic<int> path_{-1};
};
