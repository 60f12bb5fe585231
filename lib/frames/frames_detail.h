// The frame readers of each file form, opened by OpenFrames.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frames.h"

std::unique_ptr<FrameSource> OpenHisFrames(const std::string& path, long first, long last,
                                           std::string* error);
// files in frame order, each with all its pages.
std::unique_ptr<FrameSource> OpenTiffFrames(const std::vector<std::string>& files,
                                            std::string* error);
std::unique_ptr<FrameSource> OpenHdf5Frames(const std::string& path, const std::string& dataset,
                                            std::string* error);
bool Hdf5HasDataset(const std::string& path, const std::string& dataset);
