// The reconstruction circle, shared by every engine that fills a slice.
#include <cmath>

#include "cbp_thread_int.h"

void ReconstructionCircle(int nx, double r0, int* v1, int* v2, int* H0, int* dH) {
  const double cx = (nx - 1) * 0.5;
  const double R = cx - std::fabs(r0 + cx);
  if (!(R >= 0.0)) {  // the axis projects off the detector (or r0 is not a number): no row
    *v1 = 0;
    *v2 = -1;
    return;
  }
  *v1 = static_cast<int>(std::ceil(cx - R));
  *v2 = static_cast<int>(cx + R);
  double d = cx - *v1;
  for (int y = *v1; y <= *v2; ++y, d -= 1.0) {
    const double hw = std::sqrt(R * R - d * d);
    H0[y] = static_cast<int>(std::ceil(cx - hw));
    dH[y] = static_cast<int>(cx + hw) - H0[y];
  }
}
