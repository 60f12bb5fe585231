// The safeguards behind the programs: atomic output files, inputs that must be regular files,
// uncompressed strip tables, the tiling grid's memory, and the inputs the fuzzing harnesses once
// failed on, replayed through the readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "regular_file.h"
#include "rif.h"
#include "rif_f.h"
#include "tiff_build.h"
#include "tiling.h"

using namespace testutil;

namespace {

std::string Text(const std::string& path) {
  const Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

TEST(AtomicFile, AppearsOnlyWhenComplete) {
  TempDir dir;
  const std::string path = dir / "slice.tif";
  {
    AtomicFile f;
    ASSERT_TRUE(f.Open(path));
    std::fputs("complete", f.file());
    std::fflush(f.file());
    // While it is written, only a hidden temporary file is there.
    const std::vector<std::string> during = FileNames(dir.path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".slice.tif.", 0), 0u);
    ASSERT_TRUE(f.Commit());
  }
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"slice.tif"});
  EXPECT_EQ(Text(path), "complete");
  // Abandoned (or destroyed unfinished): the old file stays, the temporary file goes.
  {
    AtomicFile f;
    ASSERT_TRUE(f.Open(path));
    std::fputs("partial", f.file());
  }
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"slice.tif"});
  EXPECT_EQ(Text(path), "complete");
  // No directory to write in: Open fails, nothing is left.
  AtomicFile none;
  EXPECT_FALSE(none.Open(dir / "missing/x.tif"));
}

TEST(AtomicFile, ReplacedFilesKeepTheirModeAndLinks) {
  TempDir dir;
  const std::string path = dir / "a.tif", link = dir / "link.tif";
  WriteFile(path, std::string("old"));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(symlink("a.tif", link.c_str()), 0);
  AtomicFile f;
  ASSERT_TRUE(f.Open(link));
  std::fputs("new", f.file());
  ASSERT_TRUE(f.Commit());
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link still points at the file it named
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Text(path), "new");
  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"a.tif", "link.tif"}));
}

// Devices are written in place, never renamed over; a full one fails the commit.
TEST(AtomicFile, DevicesAreWrittenInPlace) {
  for (const char* device : {"/dev/null", "/dev/full"}) {
    SCOPED_TRACE(device);
    AtomicFile f;
    ASSERT_TRUE(f.Open(device));
    std::fputs("bytes", f.file());
    EXPECT_EQ(f.Commit(), std::string(device) == "/dev/null");
    struct stat st;
    ASSERT_EQ(stat(device, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

TEST(RegularFile, OnlyRegularFilesOpen) {
  TempDir dir;
  const std::string file = dir / "f", fifo = dir / "p";
  WriteFile(file, std::string("x"));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::FILE* f = OpenRegularFile(file.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'x');
  std::fclose(f);
  // A FIFO with no writer would block an ordinary open.
  for (const std::string& other : {fifo, dir.path(), std::string("/dev/zero"), dir / "none"})
    EXPECT_EQ(OpenRegularFile(other.c_str()), nullptr) << other;
}

// Uncompressed strips whose bytes overlap are refused by both readers; a strip that runs past
// the end of the file stops there with "unexpected end of file." (after the warnings of the
// strips before it), and bytes a strip claims beyond what its rows take are only a warning.
// Strips in another order, and compressed strips that share their codes, are read.
TEST(StripTable, UncompressedStripsMustBeDisjointAndInTheFile) {
  TempDir dir;
  const std::string path = dir / "s.tif";
  auto image = [](std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> counts,
                  unsigned compression = 1) {
    TiffBuilder t;
    t.Long(256, 4).Long(257, 4).Short(258, 8).Short(262, 1).Short(259, compression).Long(278, 1);
    // PackBits: 253, 7 is four sevens.
    t.Strip(compression == 1 ? Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}
                             : Bytes{253, 7, 0, 0})
        .NoAutoStrips();
    t.Longs(273, offsets).Longs(279, counts);
    return t.Build();
  };
  // The file's size does not depend on the table's values: a strip at end - 2 runs past it.
  const auto end = static_cast<std::uint32_t>(image({8, 12, 16, 20}, {4, 4, 4, 4}).size());
  const std::string overlap = path + " : bad strip offset.\n";
  const std::string cut = path + " : unexpected end of file.\n";
  const std::string tooMany = path + " : too many codes (warning).\n";
  const struct {
    const char* name;
    std::vector<std::uint32_t> offsets, counts;
    std::string message;  // the warning alone: read, with the last row 13 14 15 16
  } cases[] = {
      {"all strips on the same bytes", {8, 8, 8, 8}, {4, 4, 4, 4}, overlap},
      {"two strips sharing one byte", {8, 11, 16, 20}, {4, 4, 4, 4}, overlap},
      {"overlap out of order", {20, 8, 12, 9}, {4, 4, 4, 4}, overlap},
      {"overlap, the other strip past the end", {8, 8, 16, end - 2}, {4, 4, 4, 4}, overlap},
      {"beyond the end of the file", {8, 12, 16, 100000}, {4, 4, 4, 4}, cut},
      {"last strip cut by the end", {8, 12, 16, end - 2}, {4, 4, 4, 4}, cut},
      {"cut after a strip's warning", {8, 12, 16, end - 2}, {5, 4, 4, 4}, tooMany + cut},
      {"count beyond the end", {8, 12, 16, 20}, {4, 4, 4, 0xFFFFFFF0u}, tooMany},
      {"claimed bytes overlap the next strip", {8, 12, 16, 20}, {8, 4, 4, 4}, tooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, image(c.offsets, c.counts));
    if (c.message != tooMany) {
      FloatImage f;
      GrayImage g;
      EXPECT_EXIT(ReadImageFile_Float(path.c_str(), nullptr, nullptr, &f, nullptr),
                  testing::ExitedWithCode(1), Exact(c.message));
      EXPECT_EXIT(ReadImageFile(path.c_str(), nullptr, nullptr, nullptr, &g, nullptr),
                  testing::ExitedWithCode(1), Exact(c.message));
      continue;
    }
    FloatImage f;
    GrayImage g;
    testing::internal::CaptureStderr();
    ReadImageFile_Float(path.c_str(), nullptr, nullptr, &f, nullptr);
    ReadImageFile(path.c_str(), nullptr, nullptr, nullptr, &g, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + c.message);
    EXPECT_EQ(f[3][3], 16);
    EXPECT_EQ(g[3][0], 13);
  }
  // Reversed order: read as the table says.
  WriteFile(path, image({20, 16, 12, 8}, {4, 4, 4, 4}));
  GrayImage g;
  ReadImageFile(path.c_str(), nullptr, nullptr, nullptr, &g, nullptr);
  EXPECT_EQ(g[0][0], 13);
  EXPECT_EQ(g[3][3], 4);
  // PackBits strips on the same codes: each strip is its own expansion.
  WriteFile(path, image({8, 8, 8, 8}, {2, 2, 2, 2}, 32773));
  GrayImage p;
  ReadImageFile(path.c_str(), nullptr, nullptr, nullptr, &p, nullptr);
  EXPECT_EQ(p[3][3], 7);
}

TEST(TilingMemory, GridCellsCostNothingUntilUsed) {
  TileGrid grid;
  ASSERT_TRUE(grid.Allocate(2147483647, 2147483647));
  TileCell& cell = grid.InFillOrder(0, false, false);
  cell.width = 5;
  cell.height = 3;
  // Every empty column still adds its gap: 2^31 - 1 gaps of 1 plus the margin, plus the child.
  EXPECT_EQ(grid.LayoutColumns(1, true), 2147483648 + 5);
  EXPECT_EQ(grid.LayoutColumns(0, false), 5);
  EXPECT_GT(grid.LayoutRows(std::uint64_t{1} << 40, true), INT32_MAX);
  EXPECT_EQ(grid.LayoutRows(0, true), 3);
  EXPECT_EQ(cell.left, 0);
  EXPECT_EQ(cell.top, 0);
}

// Inputs kept from fuzzing: each must end with status 0 or 1 (a message), never a crash.
TEST(FuzzRegressions, ReadersEndCleanly) {
  const std::string root = FUZZ_REGRESSIONS;
  int replayed = 0;
  for (const char* harness : {"tiff_float", "tiff_int"}) {
    const std::string dir = root + "/" + harness;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string path = e.path();
      SCOPED_TRACE(path);
      ++replayed;
      EXPECT_EXIT(
          {
            FloatImage f;
            GrayImage g;
            if (std::string(harness) == "tiff_float")
              ReadImageFile_Float(path.c_str(), nullptr, nullptr, &f, nullptr);
            else
              ReadImageFile(path.c_str(), nullptr, nullptr, nullptr, &g, nullptr);
            std::exit(0);
          },
          [](int status) {
            return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
          },
          "");
    }
  }
  if (replayed == 0) GTEST_SKIP() << "no kept inputs under " << root;
}

}  // namespace
