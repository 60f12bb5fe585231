// HDF5 frames through libhdf5: a dataset of frames x rows x columns (or rows x columns for one
// frame) of any integer or float type, read a block of rows at a time as floats.
#include <hdf5.h>

#include "frames_detail.h"

namespace {

class Hdf5Frames : public FrameSource {
 public:
  Hdf5Frames(hid_t file, hid_t data, std::string name, int rank)
      : file_(file), data_(data), name_(std::move(name)), rank_(rank) {}
  ~Hdf5Frames() override {
    H5Dclose(data_);
    H5Fclose(file_);
  }
  void SetSize(int width, int height, long frames) {
    width_ = width;
    height_ = height;
    frames_ = frames;
  }

  bool Read(long k, int r0, int n, float* out, std::string* error) override {
    const hid_t space = H5Dget_space(data_);
    hsize_t start[3] = {static_cast<hsize_t>(k), static_cast<hsize_t>(r0), 0};
    hsize_t count[3] = {1, static_cast<hsize_t>(n), static_cast<hsize_t>(width_)};
    hsize_t* s = rank_ == 3 ? start : start + 1;
    hsize_t* c = rank_ == 3 ? count : count + 1;
    bool ok = space >= 0 && H5Sselect_hyperslab(space, H5S_SELECT_SET, s, nullptr, c, nullptr) >= 0;
    const hsize_t flat = static_cast<hsize_t>(n) * static_cast<hsize_t>(width_);
    const hid_t memory = H5Screate_simple(1, &flat, nullptr);
    ok =
        ok && memory >= 0 && H5Dread(data_, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, out) >= 0;
    if (memory >= 0) H5Sclose(memory);
    if (space >= 0) H5Sclose(space);
    if (!ok) *error = name_ + " : frame " + std::to_string(k) + " not read";
    return ok;
  }

 private:
  hid_t file_, data_;
  std::string name_;
  int rank_;
};

// The library's own error printing is off: every failure becomes one message of ours.
void Quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

}  // namespace

bool Hdf5HasDataset(const std::string& path, const std::string& dataset) {
  Quiet();
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return false;
  const bool found = H5Lexists(file, "/exchange", H5P_DEFAULT) > 0 &&
                     H5Lexists(file, dataset.c_str(), H5P_DEFAULT) > 0;
  H5Fclose(file);
  return found;
}

std::unique_ptr<FrameSource> OpenHdf5Frames(const std::string& path, const std::string& dataset,
                                            std::string* error) {
  Quiet();
  const std::string name = path + ":" + dataset;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) {
    *error = path + " : not a readable HDF5 file";
    return nullptr;
  }
  // Each step of the path must exist before the dataset is opened (H5Lexists needs its parents).
  bool exists = true;
  for (std::size_t at = dataset.find('/', 1); exists; at = dataset.find('/', at + 1)) {
    exists = H5Lexists(file, dataset.substr(0, at).c_str(), H5P_DEFAULT) > 0;
    if (at == std::string::npos) break;
  }
  const hid_t data = exists ? H5Dopen2(file, dataset.c_str(), H5P_DEFAULT) : -1;
  if (data < 0) {
    H5Fclose(file);
    *error = name + " : no such dataset";
    return nullptr;
  }
  const hid_t type = H5Dget_type(data);
  const H5T_class_t kind = type >= 0 ? H5Tget_class(type) : H5T_NO_CLASS;
  if (type >= 0) H5Tclose(type);
  const hid_t space = H5Dget_space(data);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  hsize_t dims[3] = {0, 0, 0};
  if (rank == 2 || rank == 3) H5Sget_simple_extent_dims(space, dims, nullptr);
  if (space >= 0) H5Sclose(space);
  std::string message;
  const hsize_t frames = rank == 3 ? dims[0] : 1;
  const bool framed = rank == 2 || rank == 3;
  const hsize_t rows = framed ? dims[rank - 2] : 0, cols = framed ? dims[rank - 1] : 0;
  if (kind != H5T_INTEGER && kind != H5T_FLOAT)
    message = "not a dataset of numbers";
  else if (rank != 2 && rank != 3)
    message = "not a dataset of frames (2 or 3 dimensions)";
  else if (frames == 0 || rows == 0 || cols == 0 || rows > 65536 || cols > 65536 ||
           frames > 0x7FFFFFFF)
    message = "bad frame size";
  if (!message.empty()) {
    H5Dclose(data);
    H5Fclose(file);
    *error = name + " : " + message;
    return nullptr;
  }
  auto source = std::make_unique<Hdf5Frames>(file, data, name, rank);
  source->SetSize(static_cast<int>(cols), static_cast<int>(rows), static_cast<long>(frames));
  return source;
}
