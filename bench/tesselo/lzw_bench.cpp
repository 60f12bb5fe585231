// Times StoreImageFile on a 16-bit 8192 x 8192 mosaic (a 4 x 4 grid of 2008 x 2008 slices with
// 32-pixel gaps and margins of fill value 0, as tesselo lays it out) and compares speed and size
// with libtiff's tiffcp -c lzw on an uncompressed copy of the same image. Two contents: slices
// with detector noise in their low bits (as reconstructed) and noiseless smooth slices.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image.h"
#include "sif.h"

namespace {

constexpr int kSize = 8192, kCells = 4, kGap = 32, kChild = (kSize - (kCells + 1) * kGap) / kCells;
constexpr int kRuns = 5;

unsigned Noise(std::uint32_t x, std::uint32_t y) {
  std::uint32_t v = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  return (v ^ v >> 13) & 0xFFFF;
}

// A slice: a disc of material with an inner structure on a faint background.
unsigned Slice(int cell, int x, int y, bool noisy) {
  const double u = (x - kChild / 2.0) / (kChild / 2.0), v = (y - kChild / 2.0) / (kChild / 2.0);
  const double r2 = u * u + v * v;
  double value = 1200;
  if (r2 < 0.9) value = 24000 + 6000 * std::cos(6 * u + cell) * std::sin(5 * v) * (1 - r2);
  if (noisy)
    value += static_cast<double>(Noise(static_cast<std::uint32_t>(x + cell * kSize),
                                       static_cast<std::uint32_t>(y)) %
                                 601) -
             300;
  return static_cast<unsigned>(value);
}

GrayImage Mosaic(bool noisy) {
  GrayImage image;
  if (!image.Allocate(kSize, kSize)) std::exit(1);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) image[y][x] = 0;
  for (int cy = 0; cy < kCells; ++cy)
    for (int cx = 0; cx < kCells; ++cx) {
      const int left = kGap + cx * (kChild + kGap), top = kGap + cy * (kChild + kGap);
      for (int y = 0; y < kChild; ++y)
        for (int x = 0; x < kChild; ++x)
          image[top + y][left + x] =
              static_cast<std::uint16_t>(Slice(cy * kCells + cx, x, y, noisy));
    }
  return image;
}

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// User plus system CPU seconds of this process, or of its finished children.
double CpuSeconds(int who) {
  rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Timing {
  double wall = 1e30, cpu = 1e30;  // best of the runs
};

double FileMiB(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : -1;
}

// Runs a shell command.
void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Times one run of work into best: wall clock, and the CPU time of this process and its children.
template <typename Work>
void Measure(Timing& best, Work work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
  work();
  best.wall = std::min(best.wall, Seconds(start));
  best.cpu = std::min(best.cpu, CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = argc > 1 ? argv[1] : std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tesselo_bench.XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  const double rawMiB = 2.0 * kSize * kSize / (1 << 20);
  std::printf("16-bit %d x %d mosaic (%.0f MiB of samples), best of %d runs\n\n", kSize, kSize,
              rawMiB, kRuns);
  std::printf(
      "| content | writer | wall (s) | CPU (s) | MiB/s of samples per CPU second | file (MiB) | "
      "ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (bool noisy : {true, false}) {
    const char* content = noisy ? "slices with noise" : "smooth slices";
    const GrayImage image = Mosaic(noisy);
    const std::string ours = dir + "/ours.tif", raw = dir + "/raw.tif", lzw = dir + "/lzw.tif",
                      predicted = dir + "/predicted.tif", copy = dir + "/copy.tif";
    StoreImageFile(ours.c_str(), kSize, kSize, 16, image, nullptr);
    Shell("tiffcp -c none '" + ours + "' '" + raw + "'");
    // The writers take turns, so that all see the same load of a shared machine.
    Timing t[4];
    for (int i = 0; i < kRuns; ++i) {
      Measure(t[0], [&] { StoreImageFile(ours.c_str(), kSize, kSize, 16, image, nullptr); });
      Measure(t[1], [&] { Shell("tiffcp -c lzw '" + raw + "' '" + lzw + "'"); });
      Measure(t[2], [&] { Shell("tiffcp -c lzw:2 '" + raw + "' '" + predicted + "'"); });
      Measure(t[3], [&] { Shell("tiffcp -c none '" + raw + "' '" + copy + "'"); });
    }
    const auto row = [&](const char* writer, const Timing& timing, const std::string& file) {
      std::printf("| %s | %s | %.2f | %.2f | %.0f | %.1f | %.3f |\n", content, writer, timing.wall,
                  timing.cpu, rawMiB / timing.cpu, FileMiB(file), FileMiB(file) / rawMiB);
    };
    row("StoreImageFile", t[0], ours);
    row("tiffcp -c lzw", t[1], lzw);
    row("tiffcp -c lzw:2 (predictor)", t[2], predicted);
    row("tiffcp -c none (copy only)", t[3], copy);
    for (const std::string& f : {ours, raw, lzw, predicted, copy}) unlink(f.c_str());
  }
  rmdir(dir.c_str());
  return 0;
}
