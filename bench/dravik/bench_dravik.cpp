// Benchmark of the reconstruction programs on a generated scan (default 2048 wide, 1800 views,
// 64 rows). It times the whole programs as a user runs them (wall time and peak memory from the
// kernel), and the phases of dravik one by one in this process with the same library calls:
// loading (read, pixel-value map, I0 correction, copy into the stack), one reconstruction, one
// stored slice. Storing overlaps reconstruction when the whole run takes about
// loading + slices x reconstruction rather than that plus slices x storing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "cbp_thread_int.h"
#include "drive.h"
#include "sif_f_fast.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Run {
  double seconds = 0, peakMiB = 0;
  int status = -1;
};

// Runs a program with its output to a file; wall time and the child's peak resident memory.
Run Exec(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto t = Clock::now();
  pid_t pid;
  Run r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  r.seconds = Since(t);
  r.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \n", at)) != std::string::npos) {
    const std::size_t end = line.find_first_of(" \n", at);
    w.push_back(line.substr(at, end - at));
    at = end;
  }
  return w;
}

std::string Slurp(const std::string& path) {
  std::string s;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = argc > 1 ? argv[1] : "/tmp/bench-dravik";
  const int width = argc > 5 ? std::atoi(argv[2]) : 2048;
  const int views = argc > 5 ? std::atoi(argv[3]) : 1800;
  const int rows = argc > 5 ? std::atoi(argv[4]) : 64;
  const int centres = argc > 5 ? std::atoi(argv[5]) : 41;
  const std::string bin = BIN_DIR, scan = scratch + "/scan", slices = scratch + "/slices",
                    sweep = scratch + "/slices-sweep";
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(slices);
  std::filesystem::create_directories(sweep);

  // The scan, and the command lines the generator prints for it.
  auto t = Clock::now();
  Run gen = Exec({bin + "/ctphantom", "--width", std::to_string(width), "--height",
                  std::to_string(rows), "--views", std::to_string(views), "--drift", "0.05",
                  "--noise", "--slice", std::to_string(rows / 2), "--target", slices, scan},
                 scratch + "/commands.txt");
  if (gen.status != 0) return std::fprintf(stderr, "ctphantom failed\n"), 1;
  std::printf("scan: %d wide, %d views, %d rows, generated in %.1f s\n", width, views, rows,
              Since(t));
  const std::string commands = Slurp(scratch + "/commands.txt");
  std::vector<std::string> dravik = Words(commands.substr(0, commands.find('\n')));
  std::vector<std::string> sweepArgs = Words(commands.substr(commands.find('\n') + 1));
  dravik[0] = bin + "/dravik";
  sweepArgs[0] = bin + "/dravik_sweep";
  sweepArgs.back() = sweep;
  // The printed sweep has nine centres in steps of 0.5; widen it to the benchmark's count.
  // dravik RI/ NF top left right Dr RC RA0 TG/, dravik_sweep RI/ NF top left right layer Dr RC_base
  // step count RA0 STG/
  const double Dr = std::atof(dravik[6].c_str()), rc = std::atof(dravik[7].c_str());
  sweepArgs[8] = std::to_string(rc - 0.5 * (centres / 2));
  sweepArgs[9] = "0.5";
  sweepArgs[10] = std::to_string(centres);

  // The whole programs first, while this process is small: a child started from it counts what it
  // shared with this process before its program started in its peak memory.
  const Run whole = Exec(dravik, scratch + "/dravik.out");
  const Run sw = Exec(sweepArgs, scratch + "/sweep.out");

  // Phases, in this process, with the calls dravik makes.
  const int top = std::atoi(dravik[3].c_str()), left = std::atoi(dravik[4].c_str()),
            right = std::atoi(dravik[5].c_str());
  ProjectionSet set = ScanViews(scan.c_str(), "-");
  FloatImage* sino = InitCBP(set.width, set.N);
  const std::size_t nx = static_cast<std::size_t>(set.width);
  std::vector<float> stack(static_cast<std::size_t>(rows) * set.N * nx);
  std::vector<double> profile = ProfileBuffer(top, set.width);
  t = Clock::now();
  for (int v = 0; v < set.N; ++v) {
    FloatImage view;
    LoadCorrectedView(set, v, 0, rows - 1, Margins{top, left, right}, profile, &view);
    for (int r = 0; r < rows; ++r)
      std::copy_n(view[static_cast<std::size_t>(r)], nx,
                  &stack[(static_cast<std::size_t>(r) * set.N + v) * nx]);
  }
  const double loading = Since(t);
  const int layer = rows / 2;
  for (int v = 0; v < set.N; ++v)
    std::copy_n(&stack[(static_cast<std::size_t>(layer) * set.N + v) * nx], nx,
                (*sino)[static_cast<std::size_t>(v)]);
  const double ra0 = std::atof(dravik[8].c_str()) * std::numbers::pi / 180.0;
  // Best of a few calls, after one that touches the engine's buffers for the first time.
  const int repeats = 3;
  const FloatImage* slice = &CBP(Dr, -rc, ra0);
  double reconstruction = 1e30, centre = 1e30;
  for (int k = 0; k < repeats; ++k) {
    t = Clock::now();
    slice = &CBP(Dr, -rc, ra0);
    reconstruction = std::min(reconstruction, Since(t));
  }
  // A sweep's later centres: the filtered views are kept, only the back projection runs.
  for (int k = 0; k < repeats; ++k) {
    t = Clock::now();
    CBP(Dr, -rc - 0.5 * (k + 1), ra0, true);
    centre = std::min(centre, Since(t));
  }
  t = Clock::now();
  StoreImageFile_Float((scratch + "/one.tif").c_str(), *slice, SIF_F_desc);
  const double storing = Since(t);
  TermCBP();
  const double stackMiB = static_cast<double>(stack.size()) * 4 / 1048576.0;
  std::vector<float>().swap(stack);

  std::printf(
      "phases: loading %.3f s (%.2f ms per view), reconstruction %.3f s per slice, storing %.3f s "
      "per slice\n",
      loading, 1e3 * loading / set.N, reconstruction, storing);

  const double serial = loading + rows * (reconstruction + storing);
  const double overlapped = loading + rows * reconstruction + storing;
  std::printf(
      "dravik, %d slices: %.1f s (%.3f s per slice), status %d; peak memory %.0f MiB, stack "
      "R*N*width*4 = %.0f MiB\n",
      rows, whole.seconds, whole.seconds / rows, whole.status, whole.peakMiB, stackMiB);
  std::printf("  expected without overlap %.1f s, with storing overlapped %.1f s\n", serial,
              overlapped);

  std::printf(
      "dravik_sweep, %d centres: %.1f s (%.3f s per centre), status %d; peak memory %.0f MiB\n",
      centres, sw.seconds, sw.seconds / centres, sw.status, sw.peakMiB);
  std::printf(
      "  first centre (filtering and back projection) %.3f s, each later centre %.3f s: filtering "
      "%.0f %% of the first, 0 after\n",
      reconstruction, centre, 100.0 * (reconstruction - centre) / reconstruction);
  std::filesystem::remove_all(scratch);
  return 0;
}
