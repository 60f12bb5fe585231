// error: the common fatal exit of every program.
#pragma once

// Writes message and a newline to the error stream and ends the program with exit status 1.
[[noreturn]] void Error(const char* message);
