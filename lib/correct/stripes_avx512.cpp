// ColumnSums with the wider steps of AVX512: this file alone is compiled for them, and it is
// called only when the processor has them. The same sums as the baseline path, bit for bit.
#include "stripes_rows.h"

void ColumnSumsAVX512(int views, int width, std::size_t stride, const float* s, double* sums) {
  ColumnSumsOf(views, width, stride, s, sums);
}
