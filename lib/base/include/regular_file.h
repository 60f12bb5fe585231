// regular_file: opening an input that must be a file on disk. A FIFO would block the reader until
// some writer appears, a device such as /dev/zero would be read forever and a directory has no
// bytes at all; where a program expects a projection, a child image or a name file, such a path
// is refused like a missing file. Also the room for the many files a run may hold open.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens path for reading when it names a regular file (following symbolic links); null otherwise,
// without blocking on a FIFO.
std::FILE* OpenRegularFile(const char* path);

// Whether the process may hold `files` descriptors open at once beside a few dozen for everything
// else, its own limit raised towards the system's where that allows it.
bool RoomForFiles(std::size_t files);
