// The base helpers: ParseSize, AtomicFile, and --help / --version through a program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "cli.h"
#include "error.h"
#include "test_util.h"

using namespace testutil;

namespace {

// ---- The fatal path ----------------------------------------------------------------------------

struct Fatal {};
// Throwing unwinds out of the failing call before it can end the process, so the test can go on.
[[noreturn]] void ThrowFatal() { throw Fatal{}; }
void ReturnFromHook() {}

TEST(FatalHook, LeavesTheFailureInsteadOfTheProcess) {
  SetFatalHook(ThrowFatal);
  EXPECT_THROW(Error("bad number."), Fatal);
  EXPECT_THROW(ExitFailure(), Fatal);
  // The hook outlives the test that sets it; left in place, it would make the first case of the
  // death test below throw instead of exit.
  SetFatalHook(nullptr);
}

TEST(FatalHookDeathTest, MessageAndStatusOneWithOrWithoutAHookThatReturns) {
  EXPECT_EXIT(Error("bad number."), testing::ExitedWithCode(1), Exact("bad number.\n"));
  // The statement runs in the death test's child process, so the hook set there never reaches the
  // parent and needs no reset.
  EXPECT_EXIT(
      {
        SetFatalHook(ReturnFromHook);
        Error("bad number.");
      },
      testing::ExitedWithCode(1), Exact("bad number.\n"));
}

// ---- Sizes, atomic files, --help and --version -------------------------------------------------

TEST(ParseSize, Table) {
  // The largest size accepted is 2^62: 4294967296G is 2^32 * 2^30 and passes, one byte more is
  // refused. A fraction of a byte is cut off, so 2.25 gives 2, while 0.0001K is 0.1024 bytes,
  // comes to 0 and is refused like a plain 0. 1.0000000001G is refused although cutting it off
  // would leave 2^30.
  struct Case {
    const char* text;
    bool ok;
    unsigned long long bytes;
  } cases[] = {
      {"1", true, 1},
      {"512", true, 512},
      {"4k", true, 4096},
      {"4K", true, 4096},
      {"3m", true, 3ULL << 20},
      {"2G", true, 2ULL << 30},
      {"4611686018427387904", true, 1ULL << 62},
      {"4294967296G", true, 1ULL << 62},
      {"4611686018427387905", false, 0},
      {"4294967297G", false, 0},
      {"99999999999999999999999", false, 0},
      {"0", false, 0},
      {"0K", false, 0},
      {"", false, 0},
      {"K", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.5K", true, 1536},
      {"1.5G", true, 3ULL << 29},
      {"0.5M", true, 1ULL << 19},
      {"2.25", true, 2},
      {"4294967295.5G", true, (1ULL << 62) - (1ULL << 29)},
      {"4294967296.5G", false, 0},
      {"0.0001K", false, 0},
      {"1.", false, 0},
      {".5K", false, 0},
      {"1.5.5K", false, 0},
      {"1.0000000001G", false, 0},
      {"1KB", false, 0},
      {"1T", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 7, so a result of 7 shows that nothing was written.
    unsigned long long bytes = 7;
    EXPECT_EQ(ParseSize(c.text, &bytes), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(bytes, c.ok ? c.bytes : 7) << '"' << c.text << "\" (untouched when refused)";
  }
}

TEST(AtomicFile, AppearsOnlyWhenCommitted) {
  TempDir dir;
  const std::string path = dir / "out.bin";
  AtomicFile f;
  ASSERT_TRUE(f.Open(path));
  std::fputs("complete", f.file());
  EXPECT_EQ(FileNames(dir.path()).size(), 1u);  // the hidden temporary file only
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  ASSERT_TRUE(f.Commit());
  // The AtomicFile is still alive here, so finding the whole text shows that Commit itself flushed
  // the stream.
  const Bytes bytes = ReadFile(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "complete");
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"out.bin"});
  // An ordinary create's permissions, not the temporary file's 0600.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, hence the second call that puts it back. With a mask of
  // 022 the expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Covers both ways of giving up, an explicit Abandon and destruction without Commit. The old
// content must survive each, so Open may not truncate the target.
TEST(AtomicFile, AbandonedOrDestroyedLeavesNothing) {
  TempDir dir;
  const std::string path = dir / "out.bin";
  WriteFile(path, std::string("old"));
  {
    AtomicFile f;
    ASSERT_TRUE(f.Open(path));
    std::fputs("new", f.file());
    f.Abandon();
    EXPECT_FALSE(f.Commit());
  }
  {
    AtomicFile f;
    ASSERT_TRUE(f.Open(path));
    std::fputs("new", f.file());
  }
  // Checked after the inner scope closes, because the second file is only cleaned up by its
  // destructor.
  const Bytes bytes = ReadFile(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old");
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(AtomicFile, WriteFailureIsNotCommitted) {
  // A file size limit makes the writes fail as a full disk would (EFBIG instead of ENOSPC).
  TempDir dir;
  const std::string path = dir / "out.bin";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ would kill the test process; with the signal ignored, the write
  // returns an error instead.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered: an unprivileged process could not raise the hard limit again
  // afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Starts as true so that a failing Open, which skips the block below, fails the test instead of
  // passing unnoticed.
  bool committed = true;
  {
    AtomicFile f;
    if (f.Open(path)) {
      // 65536 bytes are 16 times the limit, so the data cannot fit. The result of fwrite is
      // ignored on purpose: Commit has to notice the failure.
      const std::vector<char> block(65536, 'x');
      std::fwrite(block.data(), 1, block.size(), f.file());
      committed = f.Commit();
    }
  }
  // Undone before the expectations, since the limit holds for every file the process writes. The
  // limit goes first, so the signal is not back to its old handling while the small limit is in
  // force.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(committed);
  EXPECT_TRUE(FileNames(dir.path()).empty());
}

TEST(AtomicFile, DirectoryThatIsMissing) {
  TempDir dir;
  AtomicFile f;
  // Cleared so that the ENOENT expected below cannot be left over from an earlier call.
  errno = 0;
  EXPECT_FALSE(f.Open(dir / "missing/out.bin"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(f.Commit());
}

TEST(AtomicFile, DirectoryWithoutWritePermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a directory without write permission";
  TempDir dir;
  AtomicFile f;
  const std::string locked = dir / "locked";
  // 0555 refuses new files but still lets the directory be listed, which the last check needs.
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  errno = 0;
  EXPECT_FALSE(f.Open(locked + "/out.bin"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(FileNames(locked).empty());
}

TEST(HelpOrVersion, AsTheSingleArgumentOfAProgram) {
  const std::string probe = Bin("base_probe");
  // An option counts only when it is the sole argument and matches exactly, as --versions shows;
  // otherwise the probe runs on and prints its argument count, the program name not included.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--version"}, "base_probe " + std::string(ToolkitVersion()) + "\n"},
      {{"--help"}, "usage : base_probe A B\n\nThe manual: man base_probe\n"},
      // Anything else is the program's own business.
      {{"--help", "x"}, "2 arguments\n"},
      {{"x", "--version"}, "2 arguments\n"},
      {{"--versions"}, "1 arguments\n"},
      {{}, "0 arguments\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = testutil::Run(probe, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Every write to /dev/full fails with ENOSPC. Buffered output may meet that error only when it is
// flushed, so success of the printing calls alone proves nothing.
TEST(HelpOrVersion, StandardOutputThatCannotBeWritten) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string err = dir / "err";
  for (const char* option : {"--help", "--version"}) {
    // The shell truncates the error file for each option, so it holds the message of this run
    // only.
    EXPECT_EQ(Shell(Bin("base_probe") + " " + option + " >/dev/full 2>" + err), 1) << option;
    const Bytes bytes = ReadFile(err);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "standard output not written.\n");
  }
}

}  // namespace
