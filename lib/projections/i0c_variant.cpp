// The program's I0 variant, built twice: as is for the logarithmic one, with I0C_OFFSET for the
// offset one.
#include "i0c.h"

void I0Correction(int nx, int y0, int y1, FloatImage& rows, int top, double* profile, int left,
                  int right) {
#ifdef I0C_OFFSET
  I0Correct(I0Mode::Offset, nx, y0, y1, rows, top, profile, left, right);
#else
  I0Correct(I0Mode::Log, nx, y0, y1, rows, top, profile, left, right);
#endif
}

void I0CorrectionApply(int nx, int y0, int y1, FloatImage& rows, const double* profile, int left,
                       int right) {
#ifdef I0C_OFFSET
  I0Apply(I0Mode::Offset, nx, y0, y1, rows, profile, left, right);
#else
  I0Apply(I0Mode::Log, nx, y0, y1, rows, profile, left, right);
#endif
}
