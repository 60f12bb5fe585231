// Bridging marked samples of a row, shared by the defect filling of the correction and the
// stripe removal's dead columns.
#pragma once

#include <cstdint>

// Fills the marked samples of one row from the nearest unmarked ones on either side (linear
// between two, the one value next to an edge, 0 when the whole row is marked).
void FillRow(float* v, const std::uint8_t* bad, int width);
