/*
 * Builds the command lines the volume tests share and reads back what the programs print. The
 * words MakeScan takes from ctphantom's output lack a target, so the plan helpers add one through
 * With before running dravik_volume with --plan. Failed runs are recorded as test failures but do
 * not stop the helper, which still returns what it could parse.
 */
#include "volume_fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

using testutil::Bin;
using testutil::ReadFile;
using testutil::Run;
using testutil::RunResult;

namespace volume {

Words MakeScan(const std::string& dir, const Words& options, const Words& range) {
  Words args = {"--width", "48", "--height", "14", "--views", "40", "--threads", "1"};
  // Placed after the defaults, so a caller's --width comes later on the command line than the 48
  // given here.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir);
  const RunResult r = Run(Bin("ctphantom"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream line(r.out.substr(0, r.out.find('\n')));
  Words w;
  for (std::string s; line >> s;) w.push_back(s);
  // dravik DIR - top left right Dr RC [Dz] RA0 slices
  EXPECT_GE(w.size(), 10u);
  w.erase(w.begin());
  w.pop_back();
  // With the program name gone, indexes 0 to 4 are directory, -, top, left and right, so the
  // layers land just before Dr.
  if (!range.empty()) w.insert(w.begin() + 5, range.begin(), range.end());
  return w;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    // Skipping dot names also leaves out the hidden files dravik_volume keeps in its target.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order, and the lists are compared element by element.
  std::sort(names.begin(), names.end());
  return names;
}

void ExpectSameSlices(const std::string& a, const std::string& b) {
  const std::vector<std::string> names = Names(a);
  // Without this, two empty directories would pass as equal.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(Names(b), names);
  for (const std::string& n : names)
    EXPECT_TRUE(ReadFile(a + "/" + n) == ReadFile(b + "/" + n)) << n;
}

Words With(Words args, const std::string& target) {
  args.push_back(target);
  return args;
}

unsigned long long PlanBytes(const Words& args, const std::string& target,
                             const std::string& range) {
  Words a = {"--plan", "--memory", "64G"};
  if (!range.empty()) a.push_back("--range=" + range);
  // Ends the options, so a negative Dz is not taken for one.
  a.push_back("--");
  for (const std::string& s : With(args, target)) a.push_back(s);
  const RunResult r = Run(Bin("dravik_volume"), a);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string header, slices;
  std::getline(in, header);
  unsigned long long bytes = 0;
  in >> slices >> bytes;
  return bytes;
}

int PlanRanges(const Words& args, const std::string& target, unsigned long long memory) {
  Words a = {"--plan", "--memory", std::to_string(memory), "--"};
  for (const std::string& s : With(args, target)) a.push_back(s);
  const RunResult r = Run(Bin("dravik_volume"), a);
  EXPECT_EQ(r.status, 0) << r.err;
  // atoi stops at the first non-digit: "4 ranges of slices" gives 4.
  return std::atoi(r.out.c_str());
}

std::vector<std::pair<int, int>> PlanList(const Words& args, const std::string& target,
                                          unsigned long long memory) {
  Words a = {"--plan", "--memory", std::to_string(memory), "--"};
  for (const std::string& s : With(args, target)) a.push_back(s);
  const RunResult r = Run(Bin("dravik_volume"), a);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  std::vector<std::pair<int, int>> ranges;
  while (std::getline(in, line)) {
    int first = 0, last = 0;
    // A line starting "3-6" gives {3, 6}; lines without two numbers are passed over.
    if (std::sscanf(line.c_str(), "%d-%d\t", &first, &last) == 2) ranges.emplace_back(first, last);
  }
  return ranges;
}

}  // namespace volume
