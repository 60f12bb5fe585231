// Takes --help and --version as every positional program does, then says what it was left with.
#include <cstdio>

#include "cli.h"

int main(int argc, char** argv) {
  HelpOrVersion(argc, argv, "usage : base_probe A B");
  std::printf("%d arguments\n", argc - 1);
  return 0;
}
