// Installing: cmake --install into a fresh prefix puts every program, its manual page and the
// documents in place; the Debian package made by cpack installs and removes cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "test_util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

const std::string kBuild = BUILD_DIR;
const std::string kSource = SOURCE_DIR;

// The programs: one manual page each, and the nine and the three tools in any case.
std::vector<std::string> Programs() {
  std::vector<std::string> names = {
      "dravik",       "dravik_sweep",   "dravik_phase", "tesselo",   "orlith",  "orlith_avg",
      "orlith_clock", "orlith_remarks", "orlith_glare", "ctphantom", "his_make"};
  if (access(Bin("slice2png").c_str(), X_OK) == 0) names.push_back("slice2png");
  for (const auto& e : fs::directory_iterator(kSource + "/docs/man")) {
    const std::string name = e.path().stem();
    if (e.path().extension() == ".1" && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  return names;
}

std::string Text(const RunResult& r) { return r.out + r.err; }

TEST(Install, FreshPrefixHoldsProgramsPagesAndDocuments) {
  TempDir prefix;
  const RunResult install =
      testutil::Run("/usr/bin/cmake", {"--install", kBuild, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << Text(install);
  for (const std::string& program : Programs()) {
    SCOPED_TRACE(program);
    const std::string bin = prefix / ("bin/" + program);
    EXPECT_EQ(access(bin.c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(prefix / ("share/man/man1/" + program + ".1.gz")));
    const RunResult version = testutil::Run(bin, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(program + " ", 0), 0u) << version.out;
    // man finds the installed page through the prefix.
    const RunResult where =
        testutil::Run("/usr/bin/man", {"-w", program}, "", {"MANPATH=" + (prefix / "share/man")});
    EXPECT_EQ(where.out, prefix / ("share/man/man1/" + program + ".1.gz\n")) << where.err;
  }
  for (const char* doc :
       {"README.md", "guide.md", "ctphantom.md", "his_make.md", "copyright", "changelog.gz"})
    EXPECT_TRUE(fs::exists(prefix / (std::string("share/doc/ct-toolkit/") + doc))) << doc;
  // An installed page names the documents where this install put them.
  const RunResult page =
      testutil::Run("/bin/gzip", {"-dc", prefix / "share/man/man1/dravik.1.gz"});
  EXPECT_NE(page.out.find(prefix / "share/doc/ct-toolkit/guide.md"), std::string::npos)
      << page.out << page.err;
  EXPECT_EQ(page.out.find("/usr/share/doc/"), std::string::npos);
  // Test programs and libraries stay in the build.
  for (const auto& e : fs::directory_iterator(prefix / "bin")) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.ends_with("_tests")) << name;
  }
  // lib holds the Python module only, where Debian's python3 looks under the prefix.
  const fs::path modules = prefix / "lib/python3/dist-packages";
  if (fs::exists(prefix / "lib"))
    for (const auto& e : fs::recursive_directory_iterator(prefix / "lib")) {
      if (e.is_directory()) continue;
      EXPECT_TRUE(e.path().parent_path() == modules &&
                  e.path().filename().string().starts_with("ctoolkit."))
          << e.path();
    }
  EXPECT_FALSE(fs::exists(prefix / "include"));
#ifdef CT_PYTHON_MODULE
  const RunResult import = testutil::Run(
      CT_PYTHON_MODULE, {"-c", "import ctoolkit; print(ctoolkit.__file__)"}, "",
      {"PYTHONPATH=" + modules.string()});
  EXPECT_EQ(import.status, 0) << Text(import);
  EXPECT_EQ(import.out.rfind(modules.string(), 0), 0u) << import.out;
#endif
}

// Holds an exclusive lock for the test's use of the machine's package database, so that two
// test runs on one machine do not install and remove the package under each other.
class MachineLock {
 public:
  MachineLock() : fd_(open("/tmp/ct_toolkit_package_test.lock", O_CREAT | O_RDWR, 0666)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~MachineLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

TEST(Package, DebianPackageInstallsAndRemovesCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg -i and dpkg -r need root";
  for (const char* tool : {"/usr/bin/cpack", "/usr/bin/dpkg", "/usr/bin/dpkg-shlibdeps"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (dpkg-dev, cmake)";
  TempDir out;
  const RunResult pack = testutil::Run(
      "/usr/bin/cpack", {"-G", "DEB", "--config", kBuild + "/CPackConfig.cmake", "-B", out.path()});
  ASSERT_EQ(pack.status, 0) << Text(pack);
  std::string deb;
  for (const auto& e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << Text(pack);
  // What a distribution asks of a package: lintian finds no error (stripped programs, compressed
  // pages, copyright, changelog, a description).
  if (access("/usr/bin/lintian", X_OK) == 0) {
    const RunResult lint = testutil::Run("/usr/bin/lintian", {"--no-cfg", deb});
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << Text(lint);
  }
  const RunResult contents = testutil::Run("/usr/bin/dpkg-deb", {"-c", deb});
  for (const char* doc : {"copyright", "changelog.gz", "guide.md"})
    EXPECT_NE(contents.out.find(std::string("./usr/share/doc/ct-toolkit/") + doc + "\n"),
              std::string::npos)
        << doc;
  for (const std::string& program : Programs()) {
    EXPECT_NE(contents.out.find("./usr/bin/" + program + "\n"), std::string::npos) << program;
    EXPECT_NE(contents.out.find("./usr/share/man/man1/" + program + ".1"), std::string::npos)
        << program;
  }

  MachineLock lock;
  if (testutil::Run("/usr/bin/dpkg-query", {"-W", "-f=${Status}", "ct-toolkit"}).out ==
      "install ok installed")
    GTEST_SKIP() << "ct-toolkit is installed on this machine already; not touching it";
  const RunResult install = testutil::Run("/usr/bin/dpkg", {"-i", deb});
  ASSERT_EQ(install.status, 0) << Text(install);
  const RunResult version = testutil::Run("/usr/bin/dravik", {"--version"});
  const RunResult page = testutil::Run("/usr/bin/man", {"-w", "dravik"});
#ifdef CT_PYTHON_MODULE
  // Debian's python3 finds the packaged module without help.
  const RunResult import = testutil::Run(CT_PYTHON_MODULE, {"-c", "import ctoolkit"});
  EXPECT_EQ(import.status, 0) << Text(import);
#endif
  const RunResult remove = testutil::Run("/usr/bin/dpkg", {"-r", "ct-toolkit"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dravik ", 0), 0u);
  EXPECT_EQ(page.out.rfind("/usr/share/man/man1/dravik.1", 0), 0u) << page.out << page.err;
  ASSERT_EQ(remove.status, 0) << Text(remove);
  for (const std::string& program : Programs()) {
    EXPECT_FALSE(fs::exists("/usr/bin/" + program)) << program;
    EXPECT_FALSE(fs::exists("/usr/share/man/man1/" + program + ".1")) << program;
  }
  EXPECT_FALSE(fs::exists("/usr/share/doc/ct-toolkit/guide.md"));
  EXPECT_NE(testutil::Run("/usr/bin/dpkg-query", {"-W", "-f=${Status}", "ct-toolkit"}).out,
            "install ok installed");
}

}  // namespace
