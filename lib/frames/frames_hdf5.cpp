// HDF5 frames through libhdf5: a dataset of frames x rows x columns (or rows x columns for one
// frame) of any integer or float type, read a block of rows at a time as floats.
#include <hdf5.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "frames_detail.h"

namespace {

// How a dataset of frames is stored: its chunks (all 0 when it is not chunked) and sample size.
struct Layout {
  hsize_t chunk[3] = {0, 0, 0}, dims[3] = {0, 0, 0};
  std::size_t sampleBytes = 0;
  bool chunked() const { return chunk[0] && chunk[1] && chunk[2]; }
  double chunkBytes() const {
    return static_cast<double>(chunk[0]) * static_cast<double>(chunk[1]) *
           static_cast<double>(chunk[2]) * static_cast<double>(sampleBytes);
  }
  // Chunks one frame touches: whole chunks across the rows and the columns (0 unchunked).
  double perFrame() const {
    return static_cast<double>(Spans(dims[1], chunk[1]) * Spans(dims[2], chunk[2]));
  }
  // Chunks a band of chunk[1] rows touches over all frames.
  double perBand() const {
    return static_cast<double>(Spans(dims[0], chunk[0]) * Spans(dims[2], chunk[2]));
  }
  // The chunks of length c that cover n samples, whole ones.
  static hsize_t Spans(hsize_t n, hsize_t c) { return c > 0 ? (n + c - 1) / c : 0; }
};

Layout LayoutOf(hid_t data) {
  Layout l;
  const hid_t create = H5Dget_create_plist(data);
  const hid_t space = H5Dget_space(data);
  const hid_t type = H5Dget_type(data);
  if (create >= 0 && space >= 0 && type >= 0 && H5Pget_layout(create) == H5D_CHUNKED &&
      H5Sget_simple_extent_ndims(space) == 3 && H5Pget_chunk(create, 3, l.chunk) == 3 &&
      H5Sget_simple_extent_dims(space, l.dims, nullptr) == 3)
    l.sampleBytes = H5Tget_size(type);
  if (!l.sampleBytes) l.chunk[0] = l.chunk[1] = l.chunk[2] = 0;
  if (type >= 0) H5Tclose(type);
  if (space >= 0) H5Sclose(space);
  if (create >= 0) H5Pclose(create);
  return l;
}

// Dataset access with a chunk cache of bytes for about chunks chunks (slots a hundred times as
// many, all chunks kept while a read goes on); -1 when it can not be made.
hid_t ChunkCache(double bytes, double chunks) {
  const hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
  const std::size_t slots = static_cast<std::size_t>(std::min(chunks + 1, 1e6)) * 100 + 1;
  if (access >= 0 && H5Pset_chunk_cache(access, slots, static_cast<std::size_t>(bytes), 1.0) < 0) {
    H5Pclose(access);
    return -1;
  }
  return access;
}

// The size of the chunk cache for reading whole frames of data in turn: room for every chunk a
// frame touches, bounded by most bytes; 0 when libhdf5's 1 MiB default serves.
double FrameCacheBytes(const Layout& l, double most) {
  if (!l.chunked()) return 0;
  const double bytes = std::min(l.chunkBytes() * (l.perFrame() + 1), most);
  return bytes > static_cast<double>(std::size_t{1} << 20) ? bytes : 0;
}

// The bound of the frame cache on open, before a caller plans its reading within its memory.
constexpr double kMostCache = 512.0 * 1024 * 1024;

class Hdf5Frames : public FrameSource {
 public:
  Hdf5Frames(hid_t file, hid_t data, std::string name, std::string dataset, int rank)
      : file_(file),
        data_(data),
        name_(std::move(name)),
        dataset_(std::move(dataset)),
        rank_(rank),
        layout_(LayoutOf(data)) {}
  ~Hdf5Frames() override {
    if (data_ >= 0) H5Dclose(data_);
    H5Fclose(file_);
  }
  void SetSize(int width, int height, long frames) {
    width_ = width;
    height_ = height;
    frames_ = frames;
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file_, H5P_DEFAULT, &handle) >= 0 && handle)
      identity_ = FileIdentity(*static_cast<int*>(handle));
  }

  bool Read(long k, int r0, int n, float* out, std::string* error) override {
    return ReadBand(k, 1, r0, n, out, error);
  }

  // All frames of the band in one read: libhdf5 then decodes each chunk the band touches once.
  bool ReadBand(long k, long frames, int r0, int n, float* out, std::string* error) override {
    const hid_t space = data_ >= 0 ? H5Dget_space(data_) : -1;
    hsize_t start[3] = {static_cast<hsize_t>(k), static_cast<hsize_t>(r0), 0};
    hsize_t count[3] = {static_cast<hsize_t>(frames), static_cast<hsize_t>(n),
                        static_cast<hsize_t>(width_)};
    hsize_t* s = rank_ == 3 ? start : start + 1;
    hsize_t* c = rank_ == 3 ? count : count + 1;
    bool ok = space >= 0 && H5Sselect_hyperslab(space, H5S_SELECT_SET, s, nullptr, c, nullptr) >= 0;
    const hsize_t flat =
        static_cast<hsize_t>(frames) * static_cast<hsize_t>(n) * static_cast<hsize_t>(width_);
    const hid_t memory = H5Screate_simple(1, &flat, nullptr);
    ok =
        ok && memory >= 0 && H5Dread(data_, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, out) >= 0;
    if (memory >= 0) H5Sclose(memory);
    if (space >= 0) H5Sclose(space);
    if (!ok)
      *error = name_ + " : frame " + std::to_string(k) +
               (frames > 1 ? " to " + std::to_string(k + frames - 1) : std::string()) +
               " not read" + MissingFilter();
    return ok;
  }

  int PlanReading(std::size_t memory, std::string* error) override {
    const Layout& l = layout_;
    if (rank_ != 3 || !l.chunked()) return 0;
    const double most = static_cast<double>(memory);
    int band = 0;
    hid_t access = -1;
    // Frame by frame while the chunks of one frame fit, else bands of whole chunk rows: each
    // unit of chunk[1] rows costs its chunks in the cache and its floats in the caller's band.
    if (l.chunk[0] == 1 || l.chunkBytes() * (l.perFrame() + 1) <= most) {
      const double bytes = FrameCacheBytes(l, most);
      if (bytes == 0) return 0;  // the default serves
      access = ChunkCache(bytes, l.perFrame());
    } else {
      const double unitCache = l.chunkBytes() * l.perBand();
      const double unitFloats = static_cast<double>(frames_) * static_cast<double>(l.chunk[1]) *
                                static_cast<double>(width_) * sizeof(float);
      const double units = std::clamp(std::floor(most / (unitCache + unitFloats)), 1.0,
                                      static_cast<double>(height_));
      band = static_cast<int>(
          std::min(units * static_cast<double>(l.chunk[1]), static_cast<double>(height_)));
      access = ChunkCache(units * unitCache + l.chunkBytes(), units * l.perBand());
    }
    // libhdf5 shares an open dataset: the cache takes effect only on a fresh open.
    H5Dclose(data_);
    data_ = access >= 0 ? H5Dopen2(file_, dataset_.c_str(), access) : -1;
    if (access >= 0) H5Pclose(access);
    if (data_ < 0) {
      *error = name_ + " : chunk cache not set up";
      return -1;
    }
    return band;
  }

  // A compressed dataset whose filter libhdf5 can not load: the filter and the Debian package
  // that brings it, rather than a bare failure.
  std::string MissingFilter() const {
    struct Known {
      H5Z_filter_t id;
      const char* name;
      const char* package;
    };
    static const Known known[] = {
        {32000, "lzf", "hdf5-plugin-lzf"},
        {32001, "blosc", "hdf5-filter-plugin-blosc-serial"},
        {32004, "lz4", "hdf5-filter-plugin"},
        {307, "bzip2", "hdf5-filter-plugin"},
        {32008, "bitshuffle", "hdf5-filter-plugin"},
        {32013, "zfp", "hdf5-filter-plugin-zfp-serial"},
    };
    const hid_t create = H5Dget_create_plist(data_);
    if (create < 0) return "";
    std::string message;
    const int n = H5Pget_nfilters(create);
    for (int i = 0; i < n && i < 32 && message.empty(); ++i) {
      unsigned flags = 0, config = 0;
      std::size_t values = 0;
      char stored[64] = "";
      const H5Z_filter_t id = H5Pget_filter2(create, static_cast<unsigned>(i), &flags, &values,
                                             nullptr, sizeof stored, stored, &config);
      if (id < 0 || H5Zfilter_avail(id) > 0) continue;
      message = " (HDF5 filter " + std::to_string(id);
      const char* package = nullptr;
      for (const Known& f : known)
        if (f.id == id) {
          message += std::string(" ") + f.name;
          package = f.package;
        }
      message += " is not available: ";
      message += package ? std::string("install Debian's ") + package + ", or "
                         : std::string("");
      message += "set HDF5_PLUGIN_PATH to the folder of its plugin)";
    }
    H5Pclose(create);
    return message;
  }

 private:
  hid_t file_, data_;
  std::string name_, dataset_;
  int rank_;
  Layout layout_;
};

// The library's own error printing is off: every failure becomes one message of ours.
void Quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

}  // namespace

namespace {

bool Exists(hid_t file, const std::string& path) {
  // H5Lexists needs every parent to exist.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    if (H5Lexists(file, path.substr(0, at).c_str(), H5P_DEFAULT) <= 0) return false;
    if (at == std::string::npos) return true;
  }
}

// The text of a one-valued string (fixed or variable length) of the given stored type and
// space, read by read(memory type, buffer); empty when it is none or can not be read. Serves
// datasets and attributes alike.
template <class ReadFn>
std::string StringValue(hid_t type, hid_t space, ReadFn read) {
  std::string text;
  if (type < 0 || space < 0 || H5Tget_class(type) != H5T_STRING ||
      H5Sget_simple_extent_npoints(space) != 1)
    return text;
  // libhdf5 converts no text between character sets: h5py writes UTF-8.
  const hid_t memory = H5Tcopy(H5T_C_S1);
  const H5T_cset_t cset = H5Tget_cset(type);
  if (memory < 0) return text;
  if (cset != H5T_CSET_ERROR && H5Tset_cset(memory, cset) >= 0) {
    if (H5Tis_variable_str(type) > 0) {
      char* value = nullptr;
      if (H5Tset_size(memory, H5T_VARIABLE) >= 0 && read(memory, &value) >= 0 && value) {
        text = value;
        H5free_memory(value);
      }
    } else {
      const std::size_t size = H5Tget_size(type);
      if (size > 0 && size < 4096) {
        std::vector<char> value(size + 1, '\0');
        if (H5Tset_size(memory, size + 1) >= 0 && read(memory, value.data()) >= 0)
          text = value.data();
      }
    }
  }
  H5Tclose(memory);
  return text;
}

// The text of a string dataset, empty when it is none.
std::string ReadText(hid_t file, const std::string& path) {
  if (!Exists(file, path)) return "";
  const hid_t data = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
  if (data < 0) return "";
  const hid_t type = H5Dget_type(data);
  const hid_t space = H5Dget_space(data);
  const std::string text = StringValue(type, space, [&](hid_t memory, void* buffer) {
    return H5Dread(data, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
  });
  if (space >= 0) H5Sclose(space);
  if (type >= 0) H5Tclose(type);
  H5Dclose(data);
  return text;
}

// The text of a string attribute of an object, empty when it is none.
std::string AttributeText(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) return "";
  const hid_t attribute = H5Aopen(object, name, H5P_DEFAULT);
  if (attribute < 0) return "";
  const hid_t type = H5Aget_type(attribute);
  const hid_t space = H5Aget_space(attribute);
  const std::string text = StringValue(
      type, space, [&](hid_t memory, void* buffer) { return H5Aread(attribute, memory, buffer); });
  if (space >= 0) H5Sclose(space);
  if (type >= 0) H5Tclose(type);
  H5Aclose(attribute);
  return text;
}

// Whether a top group is an NXtomo entry by its definition. libhdf5 1.10 trusts the lengths a
// damaged file gives its variable-length strings and copies past its own buffers reading them, so
// such a definition (h5py's kind) is not read: the group is an entry when it holds image keys.
bool DefinesNxTomo(hid_t file, const std::string& group) {
  const std::string path = group + "/definition";
  if (!Exists(file, path)) return false;
  const hid_t data = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
  if (data < 0) return false;
  const hid_t type = H5Dget_type(data);
  const htri_t variable = type >= 0 ? H5Tis_variable_str(type) : -1;
  if (type >= 0) H5Tclose(type);
  H5Dclose(data);
  if (variable < 0) return false;
  if (variable > 0)
    return Exists(file, group + "/instrument/detector/image_key") ||
           Exists(file, group + "/data/image_key");
  return ReadText(file, path) == "NXtomo";
}

// More views than any scan takes: lists of keys or angles beyond this are refused before they
// are read (a 16-byte header can claim 2^31 of them).
constexpr hssize_t kMostFrames = hssize_t{1} << 24;

// The frames of a dataset of frames (its first extent; 1 for a single frame), or -1 when it
// cannot be opened; nothing of it is read.
hssize_t FrameCount(hid_t file, const std::string& dataset) {
  if (!Exists(file, dataset)) return -1;
  const hid_t data = H5Dopen2(file, dataset.c_str(), H5P_DEFAULT);
  if (data < 0) return -1;
  const hid_t space = H5Dget_space(data);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  hsize_t dims[3] = {0, 0, 0};
  hssize_t frames = -1;
  if (rank == 2) frames = 1;
  if (rank == 3 && H5Sget_simple_extent_dims(space, dims, nullptr) == 3)
    frames = static_cast<hssize_t>(std::min<hsize_t>(dims[0], 0x7FFFFFFF));
  if (space >= 0) H5Sclose(space);
  H5Dclose(data);
  return frames;
}

herr_t NoteGroup(hid_t, const char* name, const H5L_info_t*, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(name);
  return 0;
}

// A virtual dataset whose source file is missing reads as fill values: each source file must
// exist, named as given or beside the file that holds the virtual dataset.
std::string MissingSource(hid_t data, const std::string& path) {
  const hid_t create = H5Dget_create_plist(data);
  if (create < 0) return "";
  std::string missing;
  std::size_t count = 0;
  if (H5Pget_layout(create) == H5D_VIRTUAL && H5Pget_virtual_count(create, &count) >= 0) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    for (std::size_t i = 0; i < count && missing.empty() && i < 100000; ++i) {
      const ssize_t size = H5Pget_virtual_filename(create, i, nullptr, 0);
      if (size <= 0 || size > 4096) continue;
      std::vector<char> name(static_cast<std::size_t>(size) + 1, '\0');
      H5Pget_virtual_filename(create, i, name.data(), name.size());
      const std::string source = name.data();
      struct stat st;
      if (source == "." || stat(source.c_str(), &st) == 0 ||
          (source[0] != '/' && stat((dir + source).c_str(), &st) == 0))
        continue;
      missing = source;
    }
  }
  H5Pclose(create);
  return missing;
}

// Whether some of the data were never written: libhdf5 reads space it never allocated as the
// fill value (0), which would pass for frames. Chunks are counted (libhdf5's own space status
// calls compressed chunks part of the space); other layouts answer by their status. A fill value
// of the writer's own choosing is taken as meant. Virtual datasets answer for their sources,
// which MissingSource checks.
bool NeverWritten(hid_t data) {
  const hid_t create = H5Dget_create_plist(data);
  if (create < 0) return false;
  H5D_fill_value_t fill = H5D_FILL_VALUE_DEFAULT;
  const bool own = H5Pfill_value_defined(create, &fill) >= 0 && fill == H5D_FILL_VALUE_USER_DEFINED;
  const H5D_layout_t layout = H5Pget_layout(create);
  hsize_t chunk[H5S_MAX_RANK];
  const int chunkRank =
      layout == H5D_CHUNKED ? H5Pget_chunk(create, H5S_MAX_RANK, chunk) : -1;
  H5Pclose(create);
  if (own || layout == H5D_VIRTUAL || layout == H5D_COMPACT) return false;
  if (layout == H5D_CHUNKED) {
    const hid_t space = H5Dget_space(data);
    hsize_t dims[H5S_MAX_RANK];
    const int rank = space >= 0 ? H5Sget_simple_extent_dims(space, dims, nullptr) : -1;
    hsize_t whole = rank > 0 && rank == chunkRank ? 1 : 0, written = 0;
    for (int d = 0; d < rank && whole > 0; ++d)
      whole = chunk[d] > 0 ? whole * ((dims[d] + chunk[d] - 1) / chunk[d]) : 0;
    const bool counted = whole > 0 && H5Dget_num_chunks(data, space, &written) >= 0;
    if (space >= 0) H5Sclose(space);
    return counted && written < whole;
  }
  H5D_space_status_t status = H5D_SPACE_STATUS_ALLOCATED;
  return H5Dget_space_status(data, &status) >= 0 && status != H5D_SPACE_STATUS_ALLOCATED;
}

}  // namespace

bool Hdf5NxTomo(const std::string& path, std::string* dataset, std::vector<int>* keys,
                std::string* error, std::string* angles) {
  Quiet();
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return false;
  // The entry: a top group whose definition says NXtomo, else /entry with image keys.
  std::vector<std::string> groups;
  H5Literate(file, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, NoteGroup, &groups);
  std::string entry;
  for (const std::string& g : groups)
    if (groups.size() < 1000 && DefinesNxTomo(file, "/" + g)) {
      entry = "/" + g;
      break;
    }
  if (entry.empty() && Exists(file, "/entry/instrument/detector/image_key")) entry = "/entry";
  bool found = false;
  if (!entry.empty()) {
    *dataset = Exists(file, entry + "/data/data") ? entry + "/data/data"
                                                   : entry + "/instrument/detector/data";
    const std::string keyPath = Exists(file, entry + "/instrument/detector/image_key")
                                    ? entry + "/instrument/detector/image_key"
                                    : entry + "/data/image_key";
    found = true;
    if (angles)
      *angles = Exists(file, entry + "/sample/rotation_angle") ? entry + "/sample/rotation_angle"
                : Exists(file, entry + "/data/rotation_angle") ? entry + "/data/rotation_angle"
                                                                : "";
    const hid_t data = Exists(file, keyPath) ? H5Dopen2(file, keyPath.c_str(), H5P_DEFAULT) : -1;
    const hid_t space = data >= 0 ? H5Dget_space(data) : -1;
    const hssize_t n = space >= 0 ? H5Sget_simple_extent_npoints(space) : -1;
    // One key per frame: a list longer than the frames is refused before it is read, so that a
    // small file cannot claim gigabytes of keys.
    const hssize_t frames = FrameCount(file, *dataset);
    if (n <= 0 || n > 0x7FFFFFFF || H5Sget_simple_extent_ndims(space) != 1) {
      *error = path + ":" + keyPath + " : no image keys (a list of 0 to 3)";
    } else if (frames > 0 && n != frames) {
      *error = path + ":" + *dataset + " : " + std::to_string(frames) + " frames but " +
               std::to_string(n) + " image keys";
    } else if (frames <= 0 && n > kMostFrames) {
      *error = path + ":" + keyPath + " : " + std::to_string(n) + " image keys, more than any scan";
    } else {
      keys->resize(static_cast<std::size_t>(n));
      if (H5Dread(data, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, keys->data()) < 0)
        *error = path + ":" + keyPath + " : image keys not read";
      for (int k : *keys)
        if (error->empty() && (k < 0 || k > 3))
          *error = path + ":" + keyPath + " : image key " + std::to_string(k) + " is not 0 to 3";
    }
    if (space >= 0) H5Sclose(space);
    if (data >= 0) H5Dclose(data);
  }
  H5Fclose(file);
  return found;
}

bool Hdf5Angles(const std::string& path, const std::string& dataset, std::vector<double>* angles,
                std::string* error) {
  Quiet();
  const std::string name = path + ":" + dataset;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t data =
      file >= 0 && Exists(file, dataset) ? H5Dopen2(file, dataset.c_str(), H5P_DEFAULT) : -1;
  const hid_t space = data >= 0 ? H5Dget_space(data) : -1;
  const hid_t type = data >= 0 ? H5Dget_type(data) : -1;
  const H5T_class_t kind = type >= 0 ? H5Tget_class(type) : H5T_NO_CLASS;
  const hssize_t n = space >= 0 ? H5Sget_simple_extent_npoints(space) : -1;
  bool ok = false;
  if (data < 0)
    *error = name + " : angles not read";
  else if ((kind != H5T_INTEGER && kind != H5T_FLOAT) || n <= 0 || n > 0x7FFFFFFF ||
           H5Sget_simple_extent_ndims(space) != 1)
    *error = name + " : not a list of angles";
  else if (n > kMostFrames)
    *error = name + " : " + std::to_string(n) + " angles, more than any scan";
  else {
    angles->resize(static_cast<std::size_t>(n));
    ok = H5Dread(data, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, angles->data()) >= 0;
    if (!ok) *error = name + " : angles not read";
    std::string units = AttributeText(data, "units");
    for (char& c : units) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ok && units.rfind("rad", 0) == 0)
      for (double& a : *angles) a *= 180.0 / 3.14159265358979323846;
    for (double a : *angles)
      if (ok && !std::isfinite(a)) {
        *error = name + " : an angle is not a number";
        ok = false;
      }
  }
  if (!ok) angles->clear();
  if (type >= 0) H5Tclose(type);
  if (space >= 0) H5Sclose(space);
  if (data >= 0) H5Dclose(data);
  if (file >= 0) H5Fclose(file);
  return ok;
}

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
  hid_t data = Exists(file, dataset) ? H5Dopen2(file, dataset.c_str(), H5P_DEFAULT) : -1;
  // Opened again with a chunk cache that holds every chunk one frame touches: with libhdf5's
  // 1 MiB default, chunks spanning several frames were decompressed again for every frame.
  const Layout layout = data >= 0 ? LayoutOf(data) : Layout{};
  const double cache = FrameCacheBytes(layout, kMostCache);
  const hid_t access = cache > 0 ? ChunkCache(cache, layout.perFrame()) : -1;
  if (cache > 0 && access < 0) {
    H5Dclose(data);
    H5Fclose(file);
    *error = name + " : chunk cache not set up";
    return nullptr;
  }
  if (access >= 0) {
    // libhdf5 shares an open dataset: the cache takes effect only on a fresh open.
    H5Dclose(data);
    data = H5Dopen2(file, dataset.c_str(), access);
    H5Pclose(access);
  }
  if (data < 0) {
    H5Fclose(file);
    *error = name + " : no such dataset";
    return nullptr;
  }
  const hid_t type = H5Dget_type(data);
  const H5T_class_t kind = type >= 0 ? H5Tget_class(type) : H5T_NO_CLASS;
  // libhdf5 1.10 converts samples of any size a damaged file claims (an integer of 258 bytes)
  // and copies past its own buffers doing so: samples are numbers of 1, 2, 4 or 8 bytes (16
  // for long floats).
  const std::size_t bytes = type >= 0 ? H5Tget_size(type) : 0;
  const bool sized = bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8 ||
                     (kind == H5T_FLOAT && bytes == 16);
  if (type >= 0) H5Tclose(type);
  const hid_t space = H5Dget_space(data);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  hsize_t dims[3] = {0, 0, 0};
  if (rank == 2 || rank == 3) H5Sget_simple_extent_dims(space, dims, nullptr);
  if (space >= 0) H5Sclose(space);
  std::string message;
  const std::string missing = MissingSource(data, path);
  const bool unwritten = NeverWritten(data);
  const hsize_t frames = rank == 3 ? dims[0] : 1;
  const bool framed = rank == 2 || rank == 3;
  const hsize_t rows = framed ? dims[rank - 2] : 0, cols = framed ? dims[rank - 1] : 0;
  if (!missing.empty())
    message = "the source file " + missing + " of the virtual dataset is missing";
  else if (kind != H5T_INTEGER && kind != H5T_FLOAT)
    message = "not a dataset of numbers";
  else if (!sized)
    message = "samples of " + std::to_string(bytes) + " bytes are not read";
  else if (rank != 2 && rank != 3)
    message = "not a dataset of frames (2 or 3 dimensions)";
  else if (frames == 0 || rows == 0 || cols == 0 || rows > 65536 || cols > 65536 ||
           frames > 0x7FFFFFFF)
    message = "bad frame size";
  else if (unwritten)
    message = "frames never written (the file's space for them is not all there: a scan cut "
              "short?)";
  if (!message.empty()) {
    H5Dclose(data);
    H5Fclose(file);
    *error = name + " : " + message;
    return nullptr;
  }
  auto source = std::make_unique<Hdf5Frames>(file, data, name, dataset, rank);
  source->SetSize(static_cast<int>(cols), static_cast<int>(rows), static_cast<long>(frames));
  return source;
}
