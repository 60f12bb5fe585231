// path_limit: the longest path text the programs take or make.
#pragma once

#include <cstddef>

// Bytes of a path with its terminating zero. The limit is part of what the programs accept: a
// scan listing, a name file or a target directory is taken or refused (with the program's "too
// long ..." message) the same way on every system, whatever the system's own path limit, so that
// a run that worked before works again and stored names never change.
inline constexpr std::size_t kPathLimit = 2048;
