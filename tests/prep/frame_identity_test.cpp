// A frame source reads the files it was opened on: a file of a directory replaced since the
// directory was indexed is refused when its frame is read, and a second source opened on the
// same text after a file was replaced tells by its identity that it holds other frames (prep's
// second reading thread is refused then, rather than reading frames of another size or scan).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "test_util.h"

using testutil::Bin;
using testutil::Shell;
using testutil::TempDir;

namespace fs = std::filesystem;

namespace {

std::unique_ptr<FrameSource> OpenOrFail(const std::string& source) {
  std::string error;
  std::unique_ptr<FrameSource> s = OpenFrames(source, FrameRole::Projections, &error);
  EXPECT_TRUE(s) << error;
  return s;
}

// The identity of a source opened now (a source that can not be opened, as one whose files no
// longer agree, holds no frames of the first).
std::string IdentityNow(const std::string& source) {
  std::string error;
  std::unique_ptr<FrameSource> s = OpenFrames(source, FrameRole::Projections, &error);
  return s ? s->identity() : "not opened: " + error;
}

// Replaces path by a copy of from, as a writer does: a new file renamed over the old.
void Replace(const std::string& path, const std::string& from) {
  fs::copy_file(from, path + ".new");
  fs::rename(path + ".new", path);
}

TEST(FrameIdentity, ReplacedFilesAreRefusedOrToldApart) {
  TempDir d;
  ASSERT_EQ(Shell("cd " + d.path() + " && " + Bin("ctphantom") +
                  " scan --width 32 --height 8 --views 3 --phantom sphere >/dev/null"),
                  0);
  // A wider frame to replace one with.
  ASSERT_EQ(Shell("mkdir " + (d / "wide") + " && cd " + (d / "wide") + " && " + Bin("ctphantom") +
                  " scan --width 64 --height 8 --views 1 --phantom sphere >/dev/null"),
            0);
  const std::string scan = d / "scan";
  std::unique_ptr<FrameSource> s = OpenOrFail(scan);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->frames(), 4);
  EXPECT_FALSE(s->identity().empty());
  // Unchanged files: a second source is the same frames.
  EXPECT_EQ(IdentityNow(scan), s->identity());

  std::vector<float> frame(32 * 8);
  std::string error;
  ASSERT_TRUE(s->Read(0, 0, 8, frame.data(), &error)) << error;
  for (const char* with : {"wide/scan/p0000.tif", "scan/p0001.tif"}) {
    SCOPED_TRACE(with);
    Replace(scan + "/p0002.tif", d / with);
    error.clear();
    EXPECT_FALSE(s->Read(2, 0, 8, frame.data(), &error));
    EXPECT_EQ(error, scan + "/p0002.tif : changed while being read") << error;
    EXPECT_NE(IdentityNow(scan), s->identity());
  }
  // The other frames still come from the files indexed.
  EXPECT_TRUE(s->Read(3, 0, 8, frame.data(), &error)) << error;

  // One file of all frames stays open: replacing its name leaves its frames as they were, and a
  // second source opened on the name then holds other frames.
  const std::string stack = d / "stack.tif";
  ASSERT_EQ(Shell("tiffcp " + scan + "/p0000.tif " + scan + "/p0001.tif " + stack), 0);
  std::unique_ptr<FrameSource> one = OpenOrFail(stack);
  ASSERT_TRUE(one);
  EXPECT_EQ(IdentityNow(stack), one->identity());
  Replace(stack, scan + "/p0003.tif");
  EXPECT_TRUE(one->Read(1, 0, 8, frame.data(), &error)) << error;
  EXPECT_NE(IdentityNow(stack), one->identity());
}

}  // namespace
