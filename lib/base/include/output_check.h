// output_check: a user-named output must never take the place of what the run reads.
#pragma once

#include <string>
#include <vector>

// Why output may not be written by a run that reads inputs, or "" when it may. An output that is
// an input file (the same device and inode: the same name, a hard link or a symbolic link to it)
// would replace it; an output that lies inside an input directory would be read as a frame or a
// view by the next run over that directory. An input may name a frame source with a suffix
// ("scan.his:0-9", "scan.h5:/data"): the longest part before a ':' that exists is the file.
// The text names both paths: "OUT : output would replace the input IN" or
// "OUT : output lies in the source directory DIR".
std::string OutputClash(const std::string& output, const std::vector<std::string>& inputs);
