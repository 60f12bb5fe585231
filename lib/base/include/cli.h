// cli: what every program's command line has besides its own arguments.
#pragma once

// The toolkit's version, the same for every program.
const char* ToolkitVersion();

// Prints "<program> <version>" on the standard output.
void PrintVersion(const char* program);

// Flushes the standard output and checks it: a failure ends the program with "standard output
// not written." and status 1, so a full disk or closed pipe is never reported as success.
void FinishStdout();

// Reads an option's number: the whole text one finite number as strtod reads it. False for
// anything else (empty, trailing characters, infinity, NaN).
bool ParseReal(const char* text, double* value);

// The positional programs take --help and --version only as their single argument: --help prints
// usage (the program's own usage message) and where the manual is, --version the version; both
// end the program with status 0. Any other command line is left to the program.
void HelpOrVersion(int argc, char** argv, const char* usage);

// Reads a memory size: a whole number of bytes with an optional suffix K, M or G (powers of 1024,
// either case). False for anything else, for zero and for sizes beyond 2^62 bytes.
bool ParseSize(const char* text, unsigned long long* bytes);
