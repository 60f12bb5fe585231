#include "error.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
FatalHook fatal_hook = nullptr;
thread_local int throwing = 0;  // live FatalThrows objects on this thread
std::atomic<bool> endingOnSignal{false};
thread_local bool onSignalThread = false;  // which never waits for its own end
}  // namespace

void MarkEndingOnSignal() {
  onSignalThread = true;
  endingOnSignal.store(true);
}

bool EndingOnSignal() { return endingOnSignal.load() && !onSignalThread; }

void AwaitSignalEnd() {
  for (;;) pause();
}

FatalThrows::FatalThrows() { ++throwing; }
FatalThrows::~FatalThrows() { --throwing; }

void SetFatalHook(FatalHook hook) { fatal_hook = hook; }

void Error(const char* message) {
  if (throwing > 0) throw FatalError(message);
  // A file taken away under this thread by a signal's clean-up is no failure of the run.
  if (EndingOnSignal()) AwaitSignalEnd();
  std::fprintf(stderr, "%s\n", message);
  ExitFailure();
}

void ErrorAbout(const std::string& subject, const char* text) {
  Error((subject + " : " + text).c_str());
}

void ExitFailure() {
  if (throwing > 0) throw FatalError("failed.");
  if (EndingOnSignal()) AwaitSignalEnd();
  std::fflush(stdout);
  std::fflush(stderr);
  if (fatal_hook) fatal_hook();
  std::_Exit(1);
}
