// Helpers shared by the test suites: temporary directories, whole-file bytes, exact-message
// matchers for death tests, and running the built programs with captured streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// A fresh directory under TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using Bytes = std::vector<std::uint8_t>;

void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, const std::string& text);
Bytes ReadFile(const std::string& path);

// A regex that matches exactly text (for EXPECT_EXIT / EXPECT_DEATH on the error stream).
std::string Exact(const std::string& text);

// The names in directory dir, sorted.
std::vector<std::string> FileNames(const std::string& dir);

// Path of a built program.
std::string Bin(const std::string& program);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out, err;
};
// Runs program with args (no shell), standard input from stdinData, extra environment
// assignments "NAME=value" (or "NAME" alone to remove it), and captures both streams.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& stdinData = "", const std::vector<std::string>& env = {});

// As Run (no standard input), but once ready() holds, asked every 2 ms while the program runs,
// the program gets signal sig; it may have ended by itself before.
RunResult RunAndSignal(const std::string& program, const std::vector<std::string>& args,
                       const std::function<bool()>& ready, int sig,
                       const std::vector<std::string>& env = {});

// Runs a shell command line (for libtiff's tools); returns its exit status.
int Shell(const std::string& command);

// Little-endian / big-endian byte builders for hand-made fixtures.
void Put2(Bytes& b, unsigned v, bool bigEndian = false);
void Put4(Bytes& b, std::uint32_t v, bool bigEndian = false);

}  // namespace testutil
