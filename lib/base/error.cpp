#include "error.h"

#include <cstdio>
#include <cstdlib>

namespace {
FatalHook fatal_hook = nullptr;
}

void SetFatalHook(FatalHook hook) { fatal_hook = hook; }

void Error(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  ExitFailure();
}

void ExitFailure() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (fatal_hook) fatal_hook();
  std::_Exit(1);
}
