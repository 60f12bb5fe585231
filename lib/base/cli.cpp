/*
 * Answers --help and --version, parses option numbers and sizes, and guards the standard output.
 * HelpOrVersion prints and then ends the program through Finish, which checks the output first;
 * the parsers report failure by returning false and leave the caller's value untouched.
 */
#include "cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error.h"

#ifndef CT_VERSION
#define CT_VERSION "unknown"
#endif

const char* ToolkitVersion() { return CT_VERSION; }

void PrintVersion(const char* program) { std::printf("%s %s\n", program, ToolkitVersion()); }

bool ParseReal(const char* text, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // end == text means no number was found; an overflowing one comes back from strtod as infinity
  // and fails the last test.
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

namespace {
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

[[noreturn]] void Finish() {
  CheckOutput();
  // _Exit flushes no streams and runs no destructors, so CheckOutput has to flush before it.
  std::_Exit(0);
}
}  // namespace

void LineBufferedOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void CheckOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("standard output not written.");
}

void HelpOrVersion(int argc, char** argv, const char* usage) {
  if (argc != 2) return;
  const char* program = BaseName(argv[0]);
  if (std::strcmp(argv[1], "--version") == 0) {
    PrintVersion(program);
    Finish();
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::printf("%s\n\nThe manual: man %s\n", usage, program);
    Finish();
  }
}

bool ParseSize(const char* text, unsigned long long* bytes) {
  unsigned long long v = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > (1ULL << 62)) return false;
  }
  // A decimal fraction ("1.5G"), up to nine digits, taken in whole bytes.
  unsigned long long fraction = 0, scale = 1;
  if (*p == '.') {
    ++p;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
      // A tenth decimal is refused, even a zero, which keeps scale within 1e9.
      if (scale == 1000000000ULL) return false;
      fraction = fraction * 10 + static_cast<unsigned>(*p - '0');
      scale *= 10;
    }
  }
  int shift = 0;
  switch (*p) {
    case 'k':
    case 'K':
      shift = 10;
      ++p;
      break;
    case 'm':
    case 'M':
      shift = 20;
      ++p;
      break;
    case 'g':
    case 'G':
      shift = 30;
      ++p;
      break;
    default:
      break;
  }
  // Comparing with the limit shifted down keeps v << shift from overflowing.
  if (*p != '\0' || v > ((1ULL << 62) >> shift)) return false;
  // fraction < scale <= 1e9 < 2^30, so fraction << 30 fits in 64 bits.
  const unsigned long long total = (v << shift) + (fraction << shift) / scale;
  if (total == 0 || total > (1ULL << 62)) return false;
  *bytes = total;
  return true;
}
