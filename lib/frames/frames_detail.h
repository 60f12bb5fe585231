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
// When path is an HDF5 file holding an NXtomo entry (found by its definition, or /entry with
// image keys): true, with the path of its frames and their image keys (0 projection, 1 flat,
// 2 dark, 3 invalid); *error is set when the keys can not be read.
bool Hdf5NxTomo(const std::string& path, std::string* dataset, std::vector<int>* keys,
                std::string* error);
