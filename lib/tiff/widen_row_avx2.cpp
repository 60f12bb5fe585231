// The float writer's range test with eight samples per step: compiled with -mavx2 for this file
// alone and called only when the processor has it.
#include "widen_row.h"

void WidenAVX2(const float* row, int width, float* min, float* max) {
  WidenRow(row, width, min, max);
}
