// error: the common fatal exit of every program.
#pragma once

#include <stdexcept>
#include <string>

// Writes message and a newline to the error stream and ends the program with exit status 1.
[[noreturn]] void Error(const char* message);

// Ends the program with exit status 1 after flushing the standard streams. It does not run exit
// handlers or static destructors, so a storing thread may end the program while the engine's
// workers still use their buffers. Every fatal message of every module ends here.
[[noreturn]] void ExitFailure();

// Once a thread has taken a signal that ends the run (MarkEndingOnSignal, from run_owner), the
// run is being taken away under the other threads, and a failure they meet (a file removed under
// them) is the signal's, reported by its status alone: EndingOnSignal is then true on every
// other thread, and Error and ExitFailure wait there (AwaitSignalEnd) for the signal's end.
void MarkEndingOnSignal();
bool EndingOnSignal();
[[noreturn]] void AwaitSignalEnd();

// The hook runs first on every fatal exit. A fuzzing harness runs the readers in one process for
// millions of inputs, so its hook leaves the failing input (by throwing or jumping back to the
// harness). A program may set a hook that only takes away unfinished output and returns; the
// program then ends as above. One hook at a time: setting one replaces the last.
using FatalHook = void (*)();
void SetFatalHook(FatalHook hook);

// A caller that lives on after a failure (the Python module) turns the fatal path into an
// exception on its own thread: while a FatalThrows object lives on a thread, Error and every
// fatal message of the library throw FatalError with the message's text (no newline) instead of
// printing it and ending the process. The programs never make one, so they end as above.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
class FatalThrows {
 public:
  FatalThrows();
  ~FatalThrows();
  FatalThrows(const FatalThrows&) = delete;
  FatalThrows& operator=(const FatalThrows&) = delete;
};

// Error with a message of the form "<subject> : <text>", the form of the file modules' messages.
[[noreturn]] void ErrorAbout(const std::string& subject, const char* text);
