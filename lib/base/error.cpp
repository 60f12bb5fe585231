#include "error.h"

#include <cstdio>
#include <cstdlib>

namespace {
FatalHook fatal_hook = nullptr;
thread_local int throwing = 0;  // live FatalThrows objects on this thread
}  // namespace

FatalThrows::FatalThrows() { ++throwing; }
FatalThrows::~FatalThrows() { --throwing; }

void SetFatalHook(FatalHook hook) { fatal_hook = hook; }

void Error(const char* message) {
  if (throwing > 0) throw FatalError(message);
  std::fprintf(stderr, "%s\n", message);
  ExitFailure();
}

void ErrorAbout(const std::string& subject, const char* text) {
  Error((subject + " : " + text).c_str());
}

void ExitFailure() {
  if (throwing > 0) throw FatalError("failed.");
  std::fflush(stdout);
  std::fflush(stderr);
  if (fatal_hook) fatal_hook();
  std::_Exit(1);
}
