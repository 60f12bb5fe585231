// The manual pages and the user's guide against the programs: every page in docs/man renders
// without a warning and its synopsis is what the program's --help prints; --help and --version
// of the nine programs print exactly their usage and version; the guide's commands run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

// Paths below are made by appending "/docs/..." or "/scripts/..." to this source directory, so the
// tests don't depend on the directory they are started from.
const std::string kSource = SOURCE_DIR;

// Blank lines inside the text are kept as empty entries, which HelpSynopsis needs to find the end
// of the usage. A final newline adds no entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run of blanks becomes one space, and blanks at either end are dropped: "  a \t b " gives "a
// b". Man's indentation and spacing thus don't count when a synopsis is compared.
std::string Collapsed(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The usage lines of --help: those before the first blank line, without "usage :" or "Usage:".
std::vector<std::string> HelpSynopsis(const std::string& help) {
  std::vector<std::string> lines;
  for (std::string line : Lines(help)) {
    // The test comes before the prefix is cut. A first line of just "usage :", as dravik_phase
    // prints, is therefore not taken for the blank line that ends the usage; once cut it is empty
    // and is left out below.
    if (Collapsed(line).empty()) break;
    for (const char* prefix : {"usage :", "Usage:"})
      if (line.rfind(prefix, 0) == 0) line.erase(0, std::strlen(prefix));
    line = Collapsed(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The SYNOPSIS section of a rendered page (plain ASCII), one entry per non-empty line.
std::vector<std::string> PageSynopsis(const std::string& rendered) {
  std::vector<std::string> lines;
  bool in = false;
  for (const std::string& line : Lines(rendered)) {
    // man indents body text, so a line starting in column 0 is a heading or the page's header or
    // footer. The first such line after SYNOPSIS ends the section.
    if (!line.empty() && line[0] != ' ') {
      if (in) break;
      in = line == "SYNOPSIS";
      continue;
    }
    if (in && !Collapsed(line).empty()) lines.push_back(Collapsed(line));
  }
  return lines;
}

// "<program> <major>.<minor>.<patch>\n"
bool IsVersionLine(const std::string& text, const std::string& program) {
  // These two tests also guarantee at least program.size() + 2 characters, so the length below
  // cannot wrap around. For "orlith 1.2.3\n", 13 characters, it is 13 - 6 - 2 = 5, which leaves
  // "1.2.3".
  if (text.rfind(program + " ", 0) != 0 || !text.ends_with("\n")) return false;
  const std::string version = text.substr(program.size() + 1, text.size() - program.size() - 2);
  int dots = 0;
  for (char c : version) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  // Only digits and dots get this far. Two dots with none at the start, at the end or side by side
  // mean three non-empty numbers; "1..2" and "1.2." are refused.
  return dots == 2 && !version.starts_with(".") && !version.ends_with(".") &&
         version.find("..") == std::string::npos;
}

std::vector<fs::path> Pages() {
  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator(kSource + "/docs/man"))
    if (e.path().extension() == ".1") pages.push_back(e.path());
  // A directory is iterated in no specified order; sorting keeps the order of checks and failures
  // the same from run to run.
  std::sort(pages.begin(), pages.end());
  return pages;
}

TEST(ManPages, RenderWithoutWarningsAndShowTheProgramsOwnUsage) {
  const std::vector<fs::path> pages = Pages();
  // Without a lower bound, a directory with no pages would pass, since the loop would check
  // nothing.
  ASSERT_GE(pages.size(), 12u);
  for (const fs::path& page : pages) {
    SCOPED_TRACE(page.string());
    const RunResult check =
        testutil::Run("/usr/bin/man", {"--warnings", "-l", page.string()}, "", {"MANWIDTH=80"});
    EXPECT_EQ(check.status, 0);
    // man can report a formatting warning and still exit with 0, so the error stream has to be
    // empty as well.
    EXPECT_EQ(check.err, "");
    // Rendered again with wide lines, because PageSynopsis makes an entry of each output line and
    // a wrapped usage would no longer equal the one from --help. The C locale keeps the output
    // plain ASCII.
    const RunResult plain = testutil::Run("/usr/bin/man", {"-l", page.string()}, "",
                                          {"MANWIDTH=200", "LC_ALL=C", "LANG=C"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The newlines on both sides make the heading fill its own line, so the same word within a
    // sentence doesn't count.
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "OUTPUT", "DIAGNOSTICS",
                                "EXIT STATUS", "EXAMPLE", "SEE ALSO"})
      EXPECT_NE(plain.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;

    const std::string program = page.stem().string();
    // A program that is missing fails the test by name, and the remaining pages are still checked.
    if (access(Bin(program).c_str(), X_OK) != 0) {
      ADD_FAILURE() << program << " is not built: its synopsis cannot be checked";
      continue;
    }
    const RunResult help = testutil::Run(Bin(program), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(PageSynopsis(plain.out), HelpSynopsis(help.out));
    // Two empty lists would compare equal above, so a help text without usage lines has to fail
    // here.
    EXPECT_FALSE(HelpSynopsis(help.out).empty());
    EXPECT_TRUE(help.out.ends_with("\nThe manual: man " + program + "\n")) << help.out;
  }
}

TEST(HelpAndVersion, NinePrograms) {
  // Each usage is written without its last newline: --help continues it with a blank line and the
  // manual's line, while the error for wrong arguments ends right after it.
  const std::pair<const char*, const char*> programs[] = {
      {"dravik", "usage : dravik RI/ NF top left right {layer1 layer2} Dr RC {Dz} RA0 TG/"},
      {"dravik_sweep",
       "usage : dravik_sweep RI/ NF top left right layer Dr RC_base step count {Dz} RA0 STG/"},
      {"dravik_phase",
       "usage :\ndravik_phase RR/ NF top left right layer SDD {-}Dp RC_base step count {Dz} RA0 "
       "STG/"},
      {"tesselo", "usage : tesselo Nx Ny Sx Sy PV parent children"},
      {"orlith", "usage : orlith HIS_file"},
      {"orlith_avg", "usage : orlith_avg HIS_file"},
      {"orlith_clock", "usage : orlith_clock HIS_file"},
      {"orlith_remarks", "usage : orlith_remarks HIS_file"},
      {"orlith_glare", "usage : orlith_glare HIS_file"},
  };
  for (const auto& [program, usage] : programs) {
    SCOPED_TRACE(program);
    const RunResult help = testutil::Run(Bin(program), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, std::string(usage) + "\n\nThe manual: man " + program + "\n");
    EXPECT_EQ(help.err, "");
    const RunResult version = testutil::Run(Bin(program), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(IsVersionLine(version.out, program)) << version.out;
    EXPECT_EQ(version.err, "");
    // Only as the single argument: with another one the usage stays the answer.
    const RunResult two = testutil::Run(Bin(program), {"--help", "x"});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.out, "");
    EXPECT_EQ(two.err, std::string(usage) + "\n");
  }
}

TEST(HelpAndVersion, StandardOutputThatCannotBeWrittenFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  // Every write to /dev/full fails for lack of space. With buffered output the error may appear
  // only at the flush, so a program that ignored the flush's result would still exit with 0.
  const int status = Shell(Bin("dravik") + " --help >/dev/full 2>/dev/null");
  EXPECT_EQ(status, 1);
}

TEST(Guide, CommandsRunAsWrittenAndMakeEveryPicture) {
  TempDir dir;
  const RunResult run =
      testutil::Run("/bin/bash", {kSource + "/scripts/guide.sh", BIN_DIR, dir.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::ifstream guide(kSource + "/docs/guide.md");
  std::stringstream text;
  // If the guide cannot be opened, the text stays empty, the loop finds no picture and the count
  // at the end fails.
  text << guide.rdbuf();
  const std::string body = text.str();
  int pictures = 0;
  // Every picture the guide shows: ![caption](pictures/NAME.png)
  for (std::size_t at = body.find("](pictures/"); at != std::string::npos;
       at = body.find("](pictures/", at + 1), ++pictures) {
    const std::size_t end = body.find(')', at);
    ASSERT_NE(end, std::string::npos);
    // Skips the two characters "](" and stops before the bracket: "](pictures/a.png)" gives
    // "pictures/a.png". The same relative name is then looked up in the fresh output and in docs/.
    const std::string name = body.substr(at + 2, end - at - 2);
    EXPECT_TRUE(fs::exists(dir / name)) << name << " is not made by the guide's commands";
    EXPECT_TRUE(fs::exists(kSource + "/docs/" + name)) << name << " is not committed";
    const Bytes png = ReadFile(dir / name);
    // A PNG file opens with an 8-byte signature whose bytes 1 to 3 are "PNG". The size is tested
    // first, so a missing or short file is not indexed past its end.
    EXPECT_TRUE(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G') << name;
  }
  EXPECT_GE(pictures, 5);
}

}  // namespace
