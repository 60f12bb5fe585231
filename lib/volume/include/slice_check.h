// slice_check: whether a slice file is complete, for resuming a volume.
#pragma once

#include <string>

// True when path is a regular file that holds a width x width slice exactly as the float writer
// stores it: the layout, the tags and the file size agree, every sample reads, and the minimum
// and maximum of the samples are those of the SMinSampleValue and SMaxSampleValue tags and of the
// description. description then receives the description text (the slice's printed line after
// the index). A file cut short, or any other file, gives false; nothing is fatal.
bool SliceComplete(const std::string& path, int width, std::string* description);
