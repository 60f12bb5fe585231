// The projection-set scanner: view order from every name source, the exact messages with their
// subjects, refusal of over-long input, and the size maxima over the whole set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "csi_f.h"
#include "tiff_build.h"

using namespace testutil;

namespace {

// A 1 x 1 8-bit projection.
void Projection(const std::string& path) { WriteFile(path, GreyImage(1, 1, 8, {0}).Build()); }

// The file names of paths, after checking that each begins with dir and one "/".
std::vector<std::string> Names(const PathList& paths, const std::string& dir) {
  // A wrong prefix is recorded but does not stop the loop; a path too short to hold dir and the
  // "/" makes the second substr throw.
  std::vector<std::string> names;
  for (const std::string& p : paths) {
    EXPECT_EQ(p.substr(0, dir.size() + 1), dir + "/");
    names.push_back(p.substr(dir.size() + 1));
  }
  return names;
}

// Runs the scanner with only the count requested and returns the names without dir. The count
// starts at -1, which no list size equals, so a count left unwritten fails the check.
std::vector<std::string> Scan(const std::string& dir, const std::string& names) {
  int count = -1;
  PathList paths =
      CheckSliceImages_Float(dir.c_str(), names.c_str(), nullptr, nullptr, &count, nullptr);
  EXPECT_EQ(count, static_cast<int>(paths.size()));
  return Names(paths, dir);
}

// The files are created in the order given, and order holds the names as the scan must return
// them.
struct ListingCase {
  const char* option;
  std::vector<std::string> files;
  std::vector<std::string> order;
};

TEST(CheckSliceImagesFloat, ListingOrder) {
  const std::vector<std::string> p = {"p10.tif", "p9.tif", "p100.tif"};
  // All four names carry the value 1, so the name decides: "+" sorts before "0" and "0" before "1"
  // or "t". The reversed option turns these ties round too.
  const std::vector<std::string> ties = {"v1.tif", "v1.0.tif", "v01.tif", "v+1.tif"};
  const std::vector<std::string> tiesByName = {"v+1.tif", "v01.tif", "v1.0.tif", "v1.tif"};
  const std::vector<std::string> tiesReversed(tiesByName.rbegin(), tiesByName.rend());
  // Only plain decimal numbers count: no hexadecimal, no infinity, no second search.
  const std::vector<std::string> forms = {"p0x10.tif", "p5.tif",  "z+inf5.tif",
                                          "e1e2.tif",  "e50.tif", "m-.5.tif"};
  // A hyphen before digits is a sign, so x-002 (-2) comes before x-001 (-1). Names without a
  // number come before all numbered ones: z+inf5 has none and precedes m-.5 (-0.5), then 0x10
  // counts as 0, and e1e2 as 100, after e50. Text after both sorting letters is ignored.
  const ListingCase cases[] = {
      {"-", {"b.tif", "a.tif"}, {"a.tif", "b.tif"}},
      {"--r", {"b.tif", "a.tif"}, {"b.tif", "a.tif"}},
      {"--n", p, {"p9.tif", "p10.tif", "p100.tif"}},
      {"-", p, {"p10.tif", "p100.tif", "p9.tif"}},
      {"--nr", p, {"p100.tif", "p10.tif", "p9.tif"}},
      {"--rn", p, {"p100.tif", "p10.tif", "p9.tif"}},
      {"--nr-and-more", p, {"p100.tif", "p10.tif", "p9.tif"}},
      {"--n", {"x-001.tif", "x-002.tif"}, {"x-002.tif", "x-001.tif"}},
      {"--n", {"p1.tif", "dark.tif"}, {"dark.tif", "p1.tif"}},
      {"--nr", {"p1.tif", "dark.tif"}, {"p1.tif", "dark.tif"}},
      {"--n", {"c.tif", "a.tif", "b.tif"}, {"a.tif", "b.tif", "c.tif"}},
      {"--nr", {"c.tif", "a.tif", "b.tif"}, {"c.tif", "b.tif", "a.tif"}},
      {"--n", ties, tiesByName},
      {"--nr", ties, tiesReversed},
      {"--n", forms, {"z+inf5.tif", "m-.5.tif", "p0x10.tif", "p5.tif", "e50.tif", "e1e2.tif"}},
      {"-", {".hidden", "a.tif"}, {".hidden", "a.tif"}},
  };
  for (const ListingCase& c : cases) {
    // The inner parentheses make a std::string first; two C strings can not be added.
    SCOPED_TRACE(c.option + (" on " + c.files.front()));
    // A new directory for each case, since the scan would also list the files of the case before.
    TempDir d;
    for (const std::string& f : c.files) Projection(d / f);
    EXPECT_EQ(Scan(d.path(), c.option), c.order);
  }
}

struct NameFileCase {
  const char* what;
  std::string text;
  std::vector<std::string> order;
};

TEST(CheckSliceImagesFloat, NameFileAndInlineList) {
  // 5 + 2041 characters, the longest line accepted; ExactMessages has 2047 refused.
  const std::string longest = "a.tif" + std::string(2041, ' ');  // 2046 characters
  // Only the first word of a line is a name. The text with the NUL needs its length of 13 spelled
  // out, because a C string would end at its first byte; that line is then skipped like an empty
  // one.
  const NameFileCase cases[] = {
      {"further words", "a.tif more words\n", {"a.tif"}},
      {"no final newline", "a.tif more words", {"a.tif"}},
      {"file order, empty lines skipped", "b.tif\n\n  \t\na.tif x\n", {"b.tif", "a.tif"}},
      {"line starting with NUL", std::string("\0c.tif\nb.tif\n", 13), {"b.tif"}},
      {"CR LF lines", "c.tif\r\nb.tif\r\n", {"c.tif", "b.tif"}},
      {"longest line", longest + "\n", {"a.tif"}},
      {"longest last line", longest, {"a.tif"}},
  };
  for (const NameFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    for (const char* f : {"a.tif", "b.tif", "c.tif"}) Projection(d / f);
    WriteFile(d / "names", c.text);
    EXPECT_EQ(Scan(d.path(), d / "names"), c.order);
  }

  // After a single "-", names separated by spaces, tabs or newlines are all taken, in the order
  // given, unlike a name file's one per line.
  TempDir d;
  for (const char* f : {"a.tif", "b.tif"}) Projection(d / f);
  EXPECT_EQ(Scan(d.path(), "-b.tif a.tif"), (std::vector<std::string>{"b.tif", "a.tif"}));
  EXPECT_EQ(Scan(d.path(), "-\ta.tif  b.tif\n"), (std::vector<std::string>{"a.tif", "b.tif"}));
  // The separator is added even after a trailing one.
  PathList paths = CheckSliceImages_Float((d.path() + "/").c_str(), "-a.tif", nullptr, nullptr,
                                          nullptr, nullptr);
  EXPECT_EQ(paths, PathList{d.path() + "//a.tif"});
}

// The maxima come from different files: the width 6 from d.tif, the height 5 and the 16 bits from
// b.tif. This shows that each is kept on its own.
TEST(CheckSliceImagesFloat, MaximaOverAllFiles) {
  TempDir d;
  WriteFile(d / "a.tif", GreyImage(3, 2, 8, std::vector<std::uint32_t>(6)).Build());
  WriteFile(d / "b.tif", GreyImage(2, 5, 16, std::vector<std::uint32_t>(10)).Build());
  TiffBuilder f;
  // One row of 4 float samples of 32 bits fills the 16 bytes of the strip.
  f.Long(256, 4).Long(257, 1).Short(258, 32).Short(339, 3).Short(262, 1).Strip(Bytes(16));
  WriteFile(d / "c.tif", f.Build());
  // One file written by libtiff: big-endian and LZW-compressed.
  WriteFile(d / "src", GreyImage(6, 3, 8, std::vector<std::uint32_t>(18, 7)).Build());
  ASSERT_EQ(Shell("tiffcp -B -c lzw " + (d / "src") + " " + (d / "d.tif")), 0);
  // The listing takes every file of the directory, so the source left in place would make the
  // count 5.
  std::filesystem::remove(d / "src");

  int width = -1, height = -1, count = -1, bits = -1;
  PathList paths = CheckSliceImages_Float(d.path().c_str(), "-", &width, &height, &count, &bits);
  EXPECT_EQ(Names(paths, d.path()), (std::vector<std::string>{"a.tif", "b.tif", "c.tif", "d.tif"}));
  EXPECT_EQ(width, 6);
  EXPECT_EQ(height, 5);
  EXPECT_EQ(count, 4);
  // The 32 bits of the float file c.tif do not count.
  EXPECT_EQ(bits, 16);

  // A set of float files only reports 0 bits; every out-pointer may be null.
  paths =
      CheckSliceImages_Float(d.path().c_str(), "-c.tif c.tif", nullptr, nullptr, nullptr, &bits);
  // A name given twice stays twice in the list. The 16 left in bits by the call before shows that
  // the 0 is really written.
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(bits, 0);
}

struct MessageCase {
  std::string directory, names, message;
};

TEST(CheckSliceImagesFloatDeathTest, ExactMessages) {
  TempDir d;
  for (const char* sub : {"one", "empty", "mixed"}) std::filesystem::create_directory(d / sub);
  Projection(d / "one/a.tif");
  Projection(d / "mixed/a.tif");
  WriteFile(d / "mixed/notes.txt", "hello\n");
  // Three lines that give no name: an empty one, one of blanks and one starting with NUL. The
  // length 11 keeps the bytes after the NUL.
  WriteFile(d / "blank", std::string("\n  \n\0x.tif\n", 11));
  WriteFile(d / "long", std::string(2047, 'a') + "\n");
  WriteFile(d / "longlast", std::string(2047, 'a'));
  // The first name exists, so the message must name the second.
  WriteFile(d / "gone", "a.tif\nzz.tif\n");
  const std::string one = d / "one";
  const std::string name2047(2047, 'n'), name2048(2048, 'n');
  // The directory's path, a "/" and the padding make 2046 characters, the longest name that still
  // reaches the attempt to open it. The temporary path must not exceed 2045 characters, or the
  // unsigned subtraction wraps.
  const std::string dir2046 = d.path() + "/" + std::string(2045 - d.path().size(), 'x');
  const std::string dir2047 = dir2046 + "x";

  // A message about the names argument quotes it without its first "-", so "--x" is reported as
  // "-x". An empty directory is reported before an unknown option. A name of 2047 characters is
  // still looked up, one of 2048 is refused by length.
  const MessageCase cases[] = {
      {d / "missing", "-", d / "missing" + " : directory not open."},
      {d / "empty", "-", d / "empty" + " : no image file name."},
      {d / "empty", "--x", d / "empty" + " : no image file name."},
      {one, "--x", "-x : unknown sorting option."},
      {one, "--", "- : unknown sorting option."},
      {one, "--rx", "-rx : unknown sorting option."},
      {one, "- ", "  : no image file name."},
      {one, d / "nofile", d / "nofile" + " : name file not open."},
      {one, d / "blank", d / "blank" + " : no image file name."},
      {one, d / "long", d / "long" + " : too long line."},
      {one, d / "longlast", d / "longlast" + " : too long line."},
      {one, d / "gone", one + "/zz.tif : file not found."},
      {d / "mixed", "-", d / "mixed/notes.txt" + " : bad magic number."},
      {dir2047, "-", dir2047 + " : too long directory name."},
      {dir2046, "-", dir2046 + " : directory not open."},
      {one, "-a.tif " + name2048, "a.tif " + name2048 + " : too long image file name."},
      {one, "-" + name2047, one + "/" + name2047 + " : file not found."},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.names.substr(0, 80));
    // The scanner ends the process on an error, so each call runs in a child process, and
    // returning normally would fail the test.
    EXPECT_EXIT(CheckSliceImages_Float(c.directory.c_str(), c.names.c_str(), nullptr, nullptr,
                                       nullptr, nullptr),
                testing::ExitedWithCode(1), Exact(c.message + "\n"));
  }
}

// A name file that cannot be read twice (a pipe) runs out on the second pass.
// A pipe as the name file (it could be read only once, and a FIFO would block) is refused like
// a name file that cannot be opened.
TEST(CheckSliceImagesFloatDeathTest, NameFileThatIsAPipe) {
  TempDir d;
  Projection(d / "a.tif");
  // Runs in the child process, which makes its own pipe. Status 2 keeps a failed set-up apart from
  // the scanner's status 1.
  auto scanPipe = [&] {
    int fd[2];
    if (pipe(fd) != 0 || write(fd[1], "a.tif\n", 6) != 6) std::exit(2);
    // With the write end closed, a reader would meet the end of the data after the 6 bytes instead
    // of waiting for more.
    close(fd[1]);
    const std::string names = "/dev/fd/" + std::to_string(fd[0]);
    CheckSliceImages_Float(d.path().c_str(), names.c_str(), nullptr, nullptr, nullptr, nullptr);
  };
  // The descriptor's number is not known beforehand, so a pattern stands in for the exact message.
  EXPECT_EXIT(scanPipe(), testing::ExitedWithCode(1), "^/dev/fd/[0-9]+ : name file not open\\.\n$");
}

}  // namespace
