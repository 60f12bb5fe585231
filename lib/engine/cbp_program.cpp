// The program's engine: one CBPEngine per process behind InitCBP, CBP and TermCBP, with the
// kernel the program links (CBPKernel) and CBP_THREADS workers. Apart from the engine itself, so
// that a caller that makes its own engines needs no CBPKernel.
#include "cbp_detail.h"
#include "cbp_thread_int.h"

namespace {
CBPEngine& ProgramEngine() {
  static CBPEngine engine;
  return engine;
}
}  // namespace

namespace cbp {
void UsePath(Path p) { ProgramEngine().UsePath(p); }
Path CurrentPath() { return ProgramEngine().CurrentPath(); }
}  // namespace cbp

FloatImage* InitCBP(int nx, int views) {
  const int workers = CheckCBPThreads(views);
  return ProgramEngine().Init(nx, views, workers, CBPKernel);
}

const FloatImage& CBP(double dr, double r0, double t0, bool sinogramUnchanged) {
  return ProgramEngine().Run(dr, r0, t0, sinogramUnchanged);
}

void TermCBP() { ProgramEngine().Term(); }
