// error: the common fatal exit of every program.
#pragma once

// Writes message and a newline to the error stream and ends the program with exit status 1.
[[noreturn]] void Error(const char* message);

// Ends the program with exit status 1 after flushing the standard streams. It does not run exit
// handlers or static destructors, so a storing thread may end the program while the engine's
// workers still use their buffers.
[[noreturn]] void ExitFailure();
