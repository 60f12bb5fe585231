// The frame readers of each file form, opened by OpenFrames.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frames.h"

// The identity of the open file fd (FrameSource::identity), empty when it can not be had.
std::string FileIdentity(int fd);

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
// 2 dark, 3 invalid); *error is set when the keys can not be read. angles, when given, receives
// the path of the entry's rotation angles (empty when it has none).
bool Hdf5NxTomo(const std::string& path, std::string* dataset, std::vector<int>* keys,
                std::string* error, std::string* angles = nullptr);
// The values of a one-dimensional dataset of numbers in degrees (converted from radians when its
// units attribute says so): false with *error set when it can not be read.
bool Hdf5Angles(const std::string& path, const std::string& dataset, std::vector<double>* angles,
                std::string* error);
