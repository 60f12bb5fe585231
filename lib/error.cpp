/*
 * Ends a failing program, flushing first because _Exit may drop buffered output.
 */
#include "error.h"

#include <cstdio>
#include <cstdlib>

void Error(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  ExitFailure();
}

void ExitFailure() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}
