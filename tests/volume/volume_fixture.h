// A small generated scan, one dravik run over it, and dravik_volume runs compared with it.
#pragma once

#include <string>
#include <vector>

#include "test_util.h"

namespace volume {

using Words = std::vector<std::string>;

// Makes a scan of `width` x `height` views (16-bit, one strip) with ctphantom in dir/name and
// returns dravik's arguments for it without the target directory, the displacement and the slice
// range already in: ctphantom's proj - top left right Dr RC [Dz] RA0, with layer1 layer2 inserted
// when range is given as {layer1, layer2}.
Words MakeScan(const std::string& dir, const Words& options, const Words& range = {});

// Every file of directory a has the bytes of the same name in b, and b holds nothing else.
void ExpectSameSlices(const std::string& a, const std::string& b);

// The memory estimate of the whole slice range (one range), read from dravik_volume --plan.
unsigned long long PlanBytes(const Words& args, const std::string& target,
                             const std::string& range = "");
// The number of ranges the plan for this budget has.
int PlanRanges(const Words& args, const std::string& target, unsigned long long memory);

// The ranges (first, last) of the plan for this budget.
std::vector<std::pair<int, int>> PlanList(const Words& args, const std::string& target,
                                          unsigned long long memory);

// args + target, as a command line's tail.
Words With(Words args, const std::string& target);

}  // namespace volume
