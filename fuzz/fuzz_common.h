// What every harness shares: the fatal exit turned into an exception the harness catches, and a
// scratch file that holds the input, since the readers open their input by path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"

namespace fuzz {

// Thrown by the fatal hook: the reader refused the input, which is a correct outcome.
struct Refused {};

[[noreturn]] inline void ThrowRefused() { throw Refused{}; }

// Sets the hook once; the standard output (frame lines, slice lines) goes nowhere.
inline void Setup() {
  static const bool done = [] {
    SetFatalHook(ThrowRefused);
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return true;
  }();
  (void)done;
}

// A file private to this process, rewritten for every input: under FUZZ_TMPDIR, else in memory
// (/dev/shm) where there is such a filesystem, else under /tmp.
// Removed when the harness ends.
inline std::string ScratchPath(const char* name) {
  static std::vector<std::string> made;
  if (made.empty())
    std::atexit([] {
      for (const std::string& p : made) std::remove(p.c_str());
    });
  const char* base = std::getenv("FUZZ_TMPDIR");
  std::string dir = base && *base ? base : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  made.push_back(dir + "/ctfuzz." + std::to_string(getpid()) + "." + name);
  return made.back();
}

inline void WriteScratch(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
}

}  // namespace fuzz
