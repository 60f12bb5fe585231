// error: the common fatal exit of every program.
#pragma once

// Writes message and a newline to the error stream and ends the program with exit status 1.
[[noreturn]] void Error(const char* message);

// Ends the program with exit status 1 after flushing the standard streams. It does not run exit
// handlers or static destructors, so a storing thread may end the program while the engine's
// workers still use their buffers. Every fatal message of every module ends here.
[[noreturn]] void ExitFailure();

// The hook runs first on every fatal exit. A fuzzing harness runs the readers in one process for
// millions of inputs, so its hook leaves the failing input (by throwing or jumping back to the
// harness). A program may set a hook that only takes away unfinished output and returns; the
// program then ends as above. One hook at a time: setting one replaces the last.
using FatalHook = void (*)();
void SetFatalHook(FatalHook hook);
