// cli: what every program's command line has besides its own arguments.
#pragma once

// The toolkit's version, the same for every program.
const char* ToolkitVersion();

// Prints "<program> <version>" on the standard output.
void PrintVersion(const char* program);

// Reads an option's number: the whole text one finite number as strtod reads it. False for
// anything else (empty, trailing characters, infinity, NaN).
bool ParseReal(const char* text, double* value);

// The positional programs take --help and --version only as their single argument: --help prints
// usage (the program's own usage message) and where the manual is, --version the version; both
// end the program with status 0. Any other command line is left to the program.
void HelpOrVersion(int argc, char** argv, const char* usage);

// The standard output of a program that prints results: line-buffered, so that the lines arrive
// one by one through a pipe and those printed survive a kill. Call before anything is printed.
void LineBufferedOutput();
// Flushes the standard output; when any of it could not be written (a full disk, a closed pipe),
// ends the program with "standard output not written." and status 1, since the results are lost.
void CheckOutput();

// Reads a memory size: a number of bytes, whole or with up to nine decimals ("1.5G"), with an
// optional suffix K, M or G (powers of 1024, either case), taken in whole bytes. False for
// anything else, for zero and for sizes beyond 2^62 bytes.
bool ParseSize(const char* text, unsigned long long* bytes);
