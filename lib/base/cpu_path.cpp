/*
 * Tests the processor for vector paths and keeps one kernel's choice: Use stores a supported path,
 * and InUse returns the stored one or, while it is still negative, settles on the best supported.
 */
#include "cpu_path.h"

bool CpuPathSupported(CpuPath p) {
  __builtin_cpu_init();
  switch (p) {
    case CpuPath::AVX2:
      return __builtin_cpu_supports("avx2");
    case CpuPath::AVX512:
      return __builtin_cpu_supports("avx512f");
    default:
      return true;
  }
}

bool CpuPathChoice::Use(CpuPath p) {
  if (!CpuPathSupported(p)) return false;
  path_.store(static_cast<int>(p));
  return true;
}

CpuPath CpuPathChoice::InUse() {
  int p = path_.load();
  if (p < 0) {
    p = static_cast<int>(CpuPathSupported(CpuPath::AVX512) ? CpuPath::AVX512
                         : CpuPathSupported(CpuPath::AVX2) ? CpuPath::AVX2
                                                           : CpuPath::Plain);
    int unset = -1;
    // If another thread stored a path first, the failed exchange puts that path in unset, and it
    // is returned instead.
    if (!path_.compare_exchange_strong(unset, p)) p = unset;
  }
  return static_cast<CpuPath>(p);
}
