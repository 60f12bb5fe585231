// Progress lines: on a terminal the reconstruction programs show the views loaded and the slices
// or centres done; the standard output stays as it is, and off a terminal nothing is added (the
// programs' own tests check their exact error stream with pipes).
#include <gtest/gtest.h>

#include <unistd.h>

#include "test_util.h"

using namespace testutil;

namespace {

// Runs a shell command line under a pseudo-terminal (script from util-linux); what the terminal
// showed lands in typescript.
int UnderTerminal(const std::string& command, const std::string& typescript) {
  return Shell("script -qec '" + command + "' " + typescript + " >/dev/null 2>&1 </dev/null");
}

class ProgressLines : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/script", X_OK) != 0)
      GTEST_SKIP() << "script (util-linux) is not installed: no pseudo-terminal to test with";
    ASSERT_EQ(Shell(Bin("ctphantom") + " --width 64 --height 4 --views 40 " + (dir / "p") +
                    " >/dev/null"),
              0);
    ASSERT_EQ(Shell("mkdir " + (dir / "s") + " " + (dir / "w")), 0);
  }
  TempDir dir;
};

TEST_F(ProgressLines, ShownOnATerminalOnly) {
  struct Case {
    std::string args;
    std::vector<std::string> shown;
  } cases[] = {
      {"dravik " + (dir / "p") + " - 0 5 5 1 31.5 0 " + (dir / "s"),
       {"\rloading views 40 of 40, ", "\rslices 4 of 4, "}},
      {"dravik_sweep " + (dir / "p") + " - 0 5 5 2 1 30.5 0.5 3 0 " + (dir / "w"),
       {"\rloading views 40 of 40, ", "\rcentres 3 of 3, "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string program = c.args.substr(0, c.args.find(' '));
    const std::string command = BIN_DIR "/" + c.args;
    // Standard output and error off the terminal: the reference.
    ASSERT_EQ(Shell(command + " >" + (dir / "plain.out") + " 2>" + (dir / "plain.err")), 0);
    EXPECT_EQ(ReadFile(dir / "plain.err").size(), 0u);
    // Everything on the terminal: progress lines, and the output lines between them.
    ASSERT_EQ(UnderTerminal(command, dir / "all.ts"), 0);
    const Bytes all = ReadFile(dir / "all.ts");
    const std::string shown(all.begin(), all.end());
    for (const std::string& s : c.shown) EXPECT_NE(shown.find(s), std::string::npos) << shown;
    // Standard output to a file while the error stream is the terminal: the same bytes as
    // off the terminal; the terminal shows the progress and is cleared at the end.
    ASSERT_EQ(UnderTerminal(command + " >" + (dir / "tty.out"), dir / "err.ts"), 0);
    EXPECT_EQ(ReadFile(dir / "tty.out"), ReadFile(dir / "plain.out"));
    const Bytes err = ReadFile(dir / "err.ts");
    const std::string progress(err.begin(), err.end());
    for (const std::string& s : c.shown) EXPECT_NE(progress.find(s), std::string::npos);
    EXPECT_GT(progress.rfind("\r\033[K"), progress.rfind(" of ")) << "not cleared: " << progress;
    // Output lines start on a line of their own: the progress line is taken down first.
    EXPECT_NE(shown.find(program == "dravik" ? "\r\033[K0\t" : "\r\033[K2\t"), std::string::npos);
  }
}

}  // namespace
