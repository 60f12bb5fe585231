// Benchmark of the centre finders on scans made by ctphantom, whose true axis is known.
//   scores:   every focus score on every case over a fine series of centres about the truth:
//             how often its best candidate lies within 0.25 sample of the truth, and the half
//             width of its peak (samples; smaller is sharper)
//   accuracy: the programs as a user runs them (default settings) on every case: absolute error
//             of the estimate, mean and largest
//   hard:     the hard classes (opaque objects, strong refraction, a tilted axis, 360-degree scans
//             with the axis near a row end): how often the programs answer, how often within 0.25
//             sample, and how often wrong with status 0 (never, by design)
//   speed:    a 2048-wide, 1800-view scan: the whole estimate against a dravik_sweep of 10 centres
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "centre.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;
const std::string kBin = BIN_DIR;

struct Run {
  int status = -1;
  double seconds = 0, cpu = 0;  // wall time; processor time (user + system) of the child
  std::string out;
};

Run Exec(const Words& args, const std::string& outFile) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    r.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
            static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(outFile);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

Words Split(const std::string& line) {
  std::istringstream in(line);
  Words w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// One generated case: a scan and the centre finder's layer arguments for it.
struct Case {
  std::string name;
  double truth = 0;
  bool phase = false;
  Words layer;  // RI/ NF top left right layer Dr|SDD Dp [Dz] RA0
};

// Generates the scan with ctphantom and turns its printed sweep line into the layer arguments.
Case Make(const std::string& dir, const std::string& name, int width, int views, double offset,
          const Words& extra, bool dropLast) {
  Case c;
  c.name = name;
  c.truth = (width - 1) * 0.5 + offset;
  c.phase = std::find(extra.begin(), extra.end(), "--refraction") != extra.end();
  char rc[32];
  std::snprintf(rc, sizeof rc, "%.4f", c.truth);
  const std::string scan = dir + "/" + name;
  std::filesystem::remove_all(scan);
  Words args = {kBin + "/ctphantom",
                "--width",
                std::to_string(width),
                "--height",
                "12",
                "--views",
                std::to_string(views),
                "--rc",
                rc};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(scan);
  const Run gen = Exec(args, dir + "/gen.out");
  if (gen.status != 0) {
    std::fprintf(stderr, "ctphantom failed for %s\n", name.c_str());
    std::exit(1);
  }
  std::istringstream lines(gen.out);
  std::string line;
  std::getline(lines, line);
  // A tilted axis: the truth is the axis column at the layer (slice 6 of 12 rows).
  const auto tilt = std::find(extra.begin(), extra.end(), "--tilt");
  if (tilt != extra.end() && tilt + 1 != extra.end())
    c.truth += std::atof((tilt + 1)->c_str()) * (6 - 5.5) / 11;
  if (line.find("_centre --360 ") != std::string::npos) {
    // A 360-degree scan: ctphantom prints the centre finder's own line.
    const Words w = Split(line);
    c.layer.assign(w.begin() + 1, w.end());
    return c;
  }
  if (!c.phase) std::getline(lines, line);
  const Words w =
      Split(line);  // program RI/ NF top left right layer scale.. RCb step count [Dz] RA0 T
  const int scale = c.phase ? 2 : 1;
  c.layer.assign(w.begin() + 1, w.begin() + 7 + scale);
  c.layer.insert(c.layer.end(), w.begin() + 10 + scale, w.end() - 1);
  if (dropLast) {
    char last[32];
    std::snprintf(last, sizeof last, "/p%04d.tif", views);
    std::filesystem::remove(scan + last);
  }
  return c;
}

struct Condition {
  const char* name;
  Words extra;
  bool dropLast;
};

std::vector<Case> Cases(const std::string& dir, int width, int views,
                        const std::vector<Condition>& conditions);

std::vector<Case> Cases(const std::string& dir, int width, int views) {
  return Cases(dir, width, views,
               {
                   {"clean", {"--sub", "2"}, false},
                   {"noise", {"--noise"}, false},
                   {"drift", {"--noise", "--drift", "0.05"}, false},
                   {"dz", {"--noise", "--dz", "2.5", "--height", "24", "--slice", "14"}, false},
                   {"nolast", {"--noise"}, true},
                   {"phase", {"--refraction", "--noise"}, false},
               });
}

std::vector<Case> Cases(const std::string& dir, int width, int views,
                        const std::vector<Condition>& conditions) {
  // The true axis at non-integer offsets from -0.4 to +0.4 of the width about the detector's
  // middle, under the conditions of real scans in turn.
  const double fractions[] = {-0.4, -0.3, -0.2, -0.1, 0.0, 0.1, 0.2, 0.3, 0.4};
  std::vector<Case> cases;
  int k = 0;
  for (const Condition& cond : conditions)
    for (double f : fractions) {
      // A fraction of a sample that differs from case to case.
      const double offset = f * width + 0.13 + 0.37 * (k++ % 3);
      if ((width - 1) * 0.5 + offset >= width - 3) continue;
      char name[64];
      std::snprintf(name, sizeof name, "%s_%+.1f", cond.name, f);
      cases.push_back(Make(dir, name, width, views, offset, cond.extra, cond.dropLast));
    }
  return cases;
}

Words Command(const Case& c, const Words& options) {
  Words args = {kBin + (c.phase ? "/dravik_phase_centre" : "/dravik_centre")};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), c.layer.begin(), c.layer.end());
  return args;
}

// The candidate lines and the estimate of a run.
void Parse(const std::string& out, std::vector<double>& centres, std::vector<double>& scores,
           double& estimate) {
  std::istringstream in(out);
  estimate = NAN;
  for (std::string line; std::getline(in, line);) {
    const Words w = Split(line);
    if (w.size() != 2) continue;
    if (w[0] == "centre")
      estimate = std::atof(w[1].c_str());
    else {
      centres.push_back(std::atof(w[0].c_str()));
      scores.push_back(std::atof(w[1].c_str()));
    }
  }
}

int Scores(const std::string& dir) {
  const std::vector<Case> cases = Cases(dir, 256, 120);
  std::printf(
      "| score | within 0.25 of the truth | mean abs. error of the best candidate | "
      "mean peak half width |\n|---|---|---|---|\n");
  for (FocusMeasure m : {FocusMeasure::kGradientEnergy, FocusMeasure::kTotalVariation,
                         FocusMeasure::kEntropy, FocusMeasure::kNegativeMass}) {
    int hits = 0;
    double error = 0, width = 0;
    for (const Case& c : cases) {
      char lo[32], hi[32];
      std::snprintf(lo, sizeof lo, "%.2f", std::round(c.truth * 10) / 10 - 3);
      std::snprintf(hi, sizeof hi, "%.2f", std::round(c.truth * 10) / 10 + 3);
      const Run r =
          Exec(Command(c, {"--score", FocusMeasureName(m), "--step", "0.1", "--range", lo, hi}),
               dir + "/run.out");
      std::vector<double> cs, ss;
      double estimate;
      Parse(r.out, cs, ss, estimate);
      if (cs.empty()) continue;
      const int best = static_cast<int>(std::max_element(ss.begin(), ss.end()) - ss.begin());
      const double e = std::fabs(cs[static_cast<std::size_t>(best)] - c.truth);
      hits += e <= 0.25;
      error += e;
      width += PeakHalfWidth(cs, ss, best);
      std::fprintf(stderr, "%s %s truth %.2f best %.2f\n", FocusMeasureName(m), c.name.c_str(),
                   c.truth, cs[static_cast<std::size_t>(best)]);
    }
    std::printf("| %s | %d of %zu | %.3f | %.2f |\n", FocusMeasureName(m), hits, cases.size(),
                error / static_cast<double>(cases.size()),
                width / static_cast<double>(cases.size()));
  }
  return 0;
}

int Accuracy(const std::string& dir) {
  const std::vector<Case> cases = Cases(dir, 256, 180);
  double sum = 0, most = 0, time = 0;
  int failed = 0;
  std::printf(
      "| case | truth | estimate | error | candidates | seconds |\n|---|---|---|---|---|---|\n");
  for (const Case& c : cases) {
    const Run r = Exec(Command(c, {}), dir + "/run.out");
    std::vector<double> cs, ss;
    double estimate;
    Parse(r.out, cs, ss, estimate);
    const double e = std::fabs(estimate - c.truth);
    if (r.status != 0 || !std::isfinite(e))
      ++failed;
    else {
      sum += e;
      most = std::max(most, e);
    }
    time += r.seconds;
    std::printf("| %s | %.2f | %.2f | %.2f | %zu | %.2f |\n", c.name.c_str(), c.truth, estimate, e,
                cs.size(), r.seconds);
  }
  // With every case failed there is no error to average.
  const std::size_t good = cases.size() - static_cast<std::size_t>(failed);
  std::printf(
      "\n%zu cases (256 wide, 180 views): mean absolute error %.3f, largest %.3f, "
      "failed %d, mean time %.2f s\n",
      cases.size(), good > 0 ? sum / static_cast<double>(good) : NAN, most, failed,
      time / static_cast<double>(cases.size()));
  return 0;
}

int Hard(const std::string& dir) {
  const std::vector<Condition> conditions = {
      {"opaque", {"--contrast", "20"}, false},
      {"opaque-noise", {"--contrast", "20", "--noise"}, false},
      {"nearly-opaque-noise", {"--contrast", "8", "--noise"}, false},
      {"refraction-x100", {"--refraction", "--contrast", "100", "--noise"}, false},
      {"refraction-x1000", {"--refraction", "--contrast", "1000", "--noise"}, false},
      {"tilt-3", {"--tilt", "3", "--noise"}, false},
      {"full-turn", {"--360", "--noise"}, false},
  };
  std::printf(
      "| class | cases | answered | within 0.25 | wrong with status 0 | mean abs. error of the "
      "answers |\n|---|---|---|---|---|---|\n");
  int wrongAll = 0;
  for (const Condition& cond : conditions) {
    const bool full = std::string(cond.name) == "full-turn";
    // Over 360 degrees the fractions of 0.4 put the axis 25 samples from a row end.
    const std::vector<Case> cases = Cases(dir, 256, full ? 240 : 300, {cond});
    int answered = 0, right = 0, wrong = 0;
    double sum = 0;
    for (const Case& c : cases) {
      const Run r = Exec(Command(c, {}), dir + "/run.out");
      std::vector<double> cs, ss;
      double estimate;
      Parse(r.out, cs, ss, estimate);
      const double e = std::fabs(estimate - c.truth);
      if (r.status == 0 && std::isfinite(e)) {
        ++answered;
        sum += e;
        if (e <= 0.25)
          ++right;
        else
          ++wrong;
      }
      std::fprintf(stderr, "%s truth %.2f status %d estimate %.2f\n", c.name.c_str(), c.truth,
                   r.status, estimate);
    }
    wrongAll += wrong;
    std::printf("| %s | %zu | %d | %d | %d | %.3f |\n", cond.name, cases.size(), answered, right,
                wrong, answered > 0 ? sum / answered : NAN);
  }
  std::printf("\nwrong answers with status 0: %d\n", wrongAll);
  return wrongAll == 0 ? 0 : 1;
}

int Speed(const std::string& dir) {
  const Case c = Make(dir, "wide", 2048, 1800, 37.3, {"--noise", "--drift", "0.05"}, false);
  const std::string sweep = dir + "/sweep";
  std::filesystem::create_directories(sweep);
  Words sw = {kBin + "/dravik_sweep"};
  sw.insert(sw.end(), c.layer.begin(), c.layer.begin() + 7);  // up to Dr
  char rc[32];
  std::snprintf(rc, sizeof rc, "%.1f", c.truth - 2.5);
  sw.insert(sw.end(), {rc, "0.5", "10"});
  sw.insert(sw.end(), c.layer.begin() + 7, c.layer.end());
  sw.push_back(sweep);
  double best[2] = {1e30, 1e30}, cpu[2] = {1e30, 1e30};
  double estimate = NAN;
  for (int round = 0; round < 2; ++round) {
    const Run s = Exec(sw, dir + "/sweep.out");
    const Run e = Exec(Command(c, {}), dir + "/centre.out");
    if (s.status != 0 || e.status != 0) {
      std::fprintf(stderr, "a program failed\n");
      return 1;
    }
    best[0] = std::min(best[0], e.seconds);
    best[1] = std::min(best[1], s.seconds);
    cpu[0] = std::min(cpu[0], e.cpu);
    cpu[1] = std::min(cpu[1], s.cpu);
    std::vector<double> cs, ss;
    Parse(e.out, cs, ss, estimate);
  }
  std::printf(
      "2048 wide, 1800 views, best of two runs: dravik_centre %.2f s wall, %.2f s "
      "processor (estimate %.2f, truth %.2f); dravik_sweep of 10 centres %.2f s wall, "
      "%.2f s processor\n",
      best[0], cpu[0], estimate, c.truth, best[1], cpu[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string parent = argc > 2 ? argv[2] : ".";
  if (mode != "scores" && mode != "accuracy" && mode != "speed" && mode != "hard") {
    std::fprintf(stderr, "usage : bench_centre scores|accuracy|hard|speed [SCRATCH_DIR]\n");
    return 2;
  }
  // The scans go into a fresh directory of their own inside SCRATCH_DIR, and only that one is
  // removed afterwards: the directory given may hold the user's own files.
  std::filesystem::create_directories(parent);
  std::string pattern = parent + "/bench-centre-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "no scratch directory in %s\n", parent.c_str());
    return 1;
  }
  const std::string dir = pattern;
  int status = 2;
  if (mode == "scores")
    status = Scores(dir);
  else if (mode == "accuracy")
    status = Accuracy(dir);
  else if (mode == "speed")
    status = Speed(dir);
  else if (mode == "hard")
    status = Hard(dir);
  std::filesystem::remove_all(dir);
  return status;
}
