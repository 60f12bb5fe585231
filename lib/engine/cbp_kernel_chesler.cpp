// Fixes the engine's kernel to Chesler (dravik, dravik_sweep).
#include "cbp_thread_int.h"

double CBPKernel(int k) { return Chesler(k); }
