// volume_plan: how dravik_volume cuts a volume into slice ranges that fit a memory budget, and
// what a rerun finds of a range already made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "slices.h"

// A byte count as the plan prints it ("512.0M", "3.25G").
std::string Size(std::uint64_t bytes);
// Most of what the kernel calls available: 80 %.
std::uint64_t DefaultMemory();
// Slice range parsed from "FIRST-LAST".
bool ParseRange(const char* text, int* first, int* last);

struct Range {
  int first = 0, last = 0;
  std::uint64_t bytes = 0;  // the memory estimate
};

// Consecutive ranges over layer1 .. layer2, as few as fit the budget, of about equal length.
// A range of one slice that does not fit is fatal.
std::vector<Range> Split(const SliceArgs& args, int K, std::uint64_t budget);

// A slice's path and its line as dravik prints it.
struct SliceNames {
  std::string directory;
  int digits;
  std::string Path(int i) const;
};

// What resuming finds of a range: the complete slices' lines, and the slices still to make
// (from .. to; none when to < from).
struct RangeState {
  std::vector<std::string> lines;  // by slice, empty for slices to make
  int from = 0, to = -1;
};

RangeState Inspect(const Range& r, const SliceNames& names, int width);
