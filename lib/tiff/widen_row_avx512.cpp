// The float writer's range test with sixteen samples per step: compiled with -mavx512f for this file
// alone and called only when the processor has it.
#include "widen_row.h"

void WidenAVX512(const float* row, int width, float* min, float* max) {
  WidenRow(row, width, min, max);
}
