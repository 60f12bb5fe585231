#include "error.h"

#include <cstdio>
#include <cstdlib>

void Error(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}
