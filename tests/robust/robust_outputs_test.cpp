// The new programs' user-named outputs never take the place of what the run reads: an output
// that is an input (by name, hard link or symbolic link) or lies in a source directory is refused
// before anything is read, with a message naming both, and the run leaves every file as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "projset.h"

using namespace testutil;

namespace {

namespace fs = std::filesystem;

// Every entry under root, hidden ones included, with its bytes (a link: its target; a
// directory: nothing): equal snapshots mean no input changed and nothing was left behind.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    if (e.is_symlink()) {
      all[p] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const Bytes b = ReadFile(p);
      all[p] = std::string(b.begin(), b.end());
    } else {
      all[p] = "dir";
    }
  }
  return all;
}

struct Case {
  const char* program;
  std::vector<std::string> args;  // "@" stands for the temporary directory
  std::string err;                // "@" as in args
};

std::string Expand(std::string s, const std::string& dir) {
  for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir);
  return s;
}

TEST(Outputs, AnOutputInThePlaceOfAnInputIsRefused) {
  TempDir dir;
  const std::string d = dir.path();
  MakeSet(dir / "proj", 4, 16, 12);
  fs::copy_file(dir / "proj/v000.tif", dir / "one.tif");
  fs::copy_file(dir / "proj/v001.tif", dir / "dark.tif");
  fs::create_symlink(dir / "one.tif", dir / "link.tif");
  ASSERT_EQ(link((dir / "one.tif").c_str(), (dir / "hard.tif").c_str()), 0);
  const std::vector<std::string> layer = {"@/proj", "-", "0", "0", "0", "5", "1", "0"};
  auto centre = [&](const char* option, const std::string& file) {
    std::vector<std::string> a = {option, file};
    a.insert(a.end(), layer.begin(), layer.end());
    return a;
  };
  const Case cases[] = {
      // The report
      {"dravik_prep",
       {"--report", "@/one.tif", "@/one.tif", "@/out"},
       "dravik_prep : @/one.tif : output would replace the input @/one.tif.\n"},
      {"dravik_prep",
       {"--report", "@/link.tif", "@/one.tif", "@/out"},
       "dravik_prep : @/link.tif : output would replace the input @/one.tif.\n"},
      {"dravik_prep",
       {"--report", "@/hard.tif", "@/one.tif", "@/out"},
       "dravik_prep : @/hard.tif : output would replace the input @/one.tif.\n"},
      {"dravik_prep",
       {"--dark", "@/dark.tif", "--report", "@/dark.tif", "@/proj", "@/out"},
       "dravik_prep : @/dark.tif : output would replace the input @/dark.tif.\n"},
      {"dravik_prep",
       {"--report", "@/proj/v002.tif", "@/proj", "@/out"},
       "dravik_prep : @/proj/v002.tif : output lies in the source directory @/proj.\n"},
      {"dravik_prep",
       {"--report", "@/proj/new.txt", "@/proj", "@/out"},
       "dravik_prep : @/proj/new.txt : output lies in the source directory @/proj.\n"},
      // a frame source with a suffix names its file before the ':'
      {"dravik_prep",
       {"--report", "@/one.tif", "@/one.tif:0-1", "@/out"},
       "dravik_prep : @/one.tif : output would replace the input @/one.tif.\n"},
      // OUT_DIR
      {"dravik_prep",
       {"@/proj", "@/proj/out"},
       "dravik_prep : @/proj/out : output lies in the source directory @/proj.\n"},
      {"dravik_prep",
       {"@/proj", "@/proj"},
       "dravik_prep : @/proj : output lies in the source directory @/proj.\n"},
      // The centre finders' pictures
      {"dravik_centre", centre("--plot", "@/proj/v001.tif"),
       "dravik_centre : @/proj/v001.tif : output lies in the source directory @/proj.\n"},
      {"dravik_centre", centre("--sheet", "@/proj/sheet.png"),
       "dravik_centre : @/proj/sheet.png : output lies in the source directory @/proj.\n"},
      {"dravik_phase_centre",
       {"--plot", "@/proj/v003.tif", "@/proj", "-", "0", "0", "0", "5", "1", "-1", "0"},
       "dravik_phase_centre : @/proj/v003.tif : output lies in the source directory @/proj.\n"},
      // dravik_volume's target
      {"dravik_volume",
       {"--", "@/proj", "-", "0", "0", "0", "1", "7", "0", "@/proj"},
       "dravik_volume : @/proj : output lies in the source directory @/proj.\n"},
      {"dravik_volume",
       {"--", "@/proj", "-", "0", "0", "0", "1", "7", "0", "@/proj/slices"},
       "dravik_volume : @/proj/slices : output lies in the source directory @/proj.\n"},
      // slice2png
      {"slice2png",
       {"@/one.tif", "@/one.tif"},
       "@/one.tif : output would replace the input @/one.tif.\n"},
      {"slice2png",
       {"@/one.tif", "@/link.tif", "0", "1"},
       "@/link.tif : output would replace the input @/one.tif.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a, d));
    SCOPED_TRACE(std::string(c.program) + " " + args[0] + " " + args[1]);
    const auto before = Snapshot(d);
    const RunResult r = testutil::Run(Bin(c.program), args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Expand(c.err, d));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Snapshot(d) == before);
  }
}

// slice2png's window: two numbers, the low end not above the high one; "--" ends the options.
TEST(Outputs, Slice2pngWindowAndOptionEnd) {
  TempDir dir;
  const std::string d = dir.path();
  MakeSet(dir / "proj", 1, 16, 12);
  const Case cases[] = {
      {"slice2png",
       {"@/proj/v000.tif", "@/a.png", "abc", "xyz"},
       "bad window abc xyz: two numbers, low <= high.\n"},
      {"slice2png",
       {"@/proj/v000.tif", "@/a.png", "4", "1"},
       "bad window 4 1: two numbers, low <= high.\n"},
      {"slice2png",
       {"@/proj/v000.tif", "@/a.png", "1", "4x"},
       "bad window 1 4x: two numbers, low <= high.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a, d));
    SCOPED_TRACE(args[2] + " " + args[3]);
    const auto before = Snapshot(d);
    const RunResult r = testutil::Run(Bin(c.program), args);
    EXPECT_EQ(r.err, Expand(c.err, d));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Snapshot(d) == before);
  }
  // After "--" a name may begin with "--"; a negative window stays a window.
  EXPECT_EQ(Shell("cd '" + d + "' && '" + Bin("slice2png") +
                  "' --bar -- proj/v000.tif --bar.png -5 5 2>&1"),
            0);
  EXPECT_TRUE(fs::is_regular_file(dir / "--bar.png"));
}

}  // namespace

namespace {

// A staging directory left beside OUT_DIR by a run on this host that has ended is named and
// taken away by the next run; one of a process that still runs (or of another host, which cannot
// be looked at) means OUT_DIR is in use, and the run is refused before anything is loaded.
TEST(Outputs, StaleStagingOfAnEndedRunIsRemoved) {
  TempDir dir;
  MakeSet(dir / "proj", 4, 16, 12);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string h = host;
  for (char& c : h)
    if (c == '/' || c == '-') c = '_';
  const std::string ended = dir / (".out.dravik_prep-" + h + "-999999999");
  const std::string alive = dir / (".out.dravik_prep-" + h + "-" + std::to_string(getpid()));
  const std::string elsewhere = dir / ".out.dravik_prep-elsewhere-42";
  auto unfinished = [](const std::string& staging) {
    fs::create_directory(staging);
    WriteFile(staging + "/p0000.tif", std::string("part"));
  };
  unfinished(ended);
  const std::string removed =
      "dravik_prep : " + ended + " : staging directory of an ended run (process 999999999) removed.\n";
  const struct {
    std::string live;  // the staging directory of a live run
    std::string owner;
  } held[] = {{alive, "process " + std::to_string(getpid()) + " on " + h},
              {elsewhere, "process 42 on elsewhere"}};
  for (const auto& c : held) {
    SCOPED_TRACE(c.live);
    unfinished(c.live);
    const bool stale = fs::exists(ended);
    const RunResult r = testutil::Run(Bin("dravik_prep"), {dir / "proj", dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, (stale ? removed : "") + "dravik_prep : " + dir / "out" +
                         " : in use by another run (" + c.owner + ").\n");
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(fs::exists(c.live));
    fs::remove_all(c.live);
  }
  unfinished(ended);
  const RunResult r = testutil::Run(Bin("dravik_prep"), {dir / "proj", dir / "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(removed, 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_EQ(FileNames(dir / "out").size(), 5u);
}

// A run ended by SIGTERM or SIGINT while it stores frames leaves nothing: no OUT_DIR, no staging
// directory, no report; the next run gives the bytes of a run never interrupted.
TEST(Outputs, AKilledPrepLeavesNothingAndTheNextRunsWhole) {
  TempDir dir;
  MakeSet(dir / "proj", 400, 256, 16, [](int v, int y, int x) { return 1000 + v + 3 * y + x; });
  const std::vector<std::string> whole = {"--stripes", "sort", "--report", dir / "whole.txt",
                                          dir / "proj", dir / "whole"};
  const RunResult expected = testutil::Run(Bin("dravik_prep"), whole);
  ASSERT_EQ(expected.status, 0) << expected.err;
  const auto before = Snapshot(dir / "proj");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string out = dir / ("out" + std::to_string(sig));
    const std::string report = out + ".txt";
    const std::vector<std::string> args = {"--stripes", "sort", "--report", report, dir / "proj",
                                           out};
    // Frames are being stored in the staging directory.
    const RunResult killed = RunAndSignal(
        Bin("dravik_prep"), args,
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(dir.path(), ec))
            if (e.path().filename().string().rfind(".out" + std::to_string(sig) + ".", 0) == 0 &&
                !fs::is_empty(e.path(), ec))
              return true;
          return false;
        },
        sig);
    ASSERT_EQ(killed.status, 128 + sig) << "the run ended before the signal\n" << killed.err;
    std::vector<std::string> left;
    for (const std::string& n : FileNames(dir.path()))
      if (n.find("out" + std::to_string(sig)) != std::string::npos) left.push_back(n);
    EXPECT_EQ(left, std::vector<std::string>{});
    const RunResult again = testutil::Run(Bin("dravik_prep"), args);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::vector<std::string> names = FileNames(dir / "whole");
    ASSERT_EQ(FileNames(out), names);
    for (const std::string& n : names)
      EXPECT_TRUE(ReadFile(out + "/" + n) == ReadFile(dir / "whole" + "/" + n)) << n;
    EXPECT_TRUE(ReadFile(report) == ReadFile(dir / "whole.txt"));
  }
  // A run killed while it stores keeps the report an earlier run left at its path.
  const auto report = ReadFile(dir / "whole.txt");
  const RunResult killed = RunAndSignal(
      Bin("dravik_prep"), {"--report", dir / "whole.txt", dir / "proj", dir / "again"},
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path(), ec))
          if (e.path().filename().string().rfind(".again.", 0) == 0 && !fs::is_empty(e.path(), ec))
            return true;
        return false;
      },
      SIGTERM);
  ASSERT_EQ(killed.status, 128 + SIGTERM) << "the run ended before the signal\n" << killed.err;
  EXPECT_TRUE(ReadFile(dir / "whole.txt") == report);
  EXPECT_FALSE(fs::exists(dir / "again"));
  EXPECT_TRUE(Snapshot(dir / "proj") == before);
}

}  // namespace
