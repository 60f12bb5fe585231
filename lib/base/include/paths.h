// paths: where a named file lies relative to a folder.
#pragma once

#include <string>

// Whether path names dir itself or anything below it. Both are made absolute, symbolic links
// are resolved as far as the paths exist, and "out", "out/" and "out/." name the same folder, so
// the answer does not depend on how a user spelt either path or on whether dir exists yet.
bool PathWithin(const std::string& path, const std::string& dir);
