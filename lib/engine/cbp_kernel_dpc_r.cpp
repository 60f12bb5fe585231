// Fixes the engine's kernel to the refraction kernel DPC_R (dravik_phase).
#include "cbp_thread_int.h"
#include "dpc.h"

double CBPKernel(int k) { return DPC_R(k); }
