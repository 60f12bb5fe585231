// sif_f_fast: stores an image as an uncompressed little-endian TIFF file with one strip of 32-bit
// floats, its minimum and maximum in SMinSampleValue and SMaxSampleValue.
//
// Not reentrant: the globals below describe the last image stored, and two calls must never
// overlap. The writer only reads the rows it is given.
#pragma once

#include <cstdint>

#include "cpu_path.h"
#include "image.h"

// printf-style format of the generated description: minimum, tab, maximum, six decimals each.
extern char SIF_F_form[2048];
// Pass this very buffer as the description to have it filled from SIF_F_form and stored.
extern char SIF_F_desc[2048];

// Where the samples of a stored float image start: its one strip follows the 8-byte header.
inline constexpr std::uint64_t kFloatSamplesAt = 8;

// The description of a closing view that a scan lacked and that was made up from view 0 (its
// mirror image): the file is there for the reconstruction programs to drop as the view at 180
// degrees, but it is no measurement, and the centre finders must not compare view 0 with it.
inline constexpr char kMadeUpClosingView[] =
    "made up: the mirror image of view 0, for a scan without its view at 180 degrees";
// Smallest and largest sample of the last image stored.
extern float SIF_F_min;
extern float SIF_F_max;

// The vector path of the test that finds which samples widen the minimum and maximum: the best
// the processor has unless one is chosen here (tests compare them; every path gives the same
// bytes). Choosing one the processor lacks is refused.
bool UseFloatRangePath(CpuPath p);
CpuPath FloatRangePathInUse();

// Stores rows (height pointers to width floats) at path; "-" is the standard output.
// description: null for none, SIF_F_desc for the generated text, or any NUL-terminated text.
// A file that cannot be opened or completely written ends the program with
// "<path> : file not stored." and status 1.
void StoreImageFile_Float(const char* path, int width, int height, const float* const* rows,
                          const char* description);
void StoreImageFile_Float(const char* path, const FloatImage& image, const char* description);

// The same file written a band of rows at a time, for images that are made in bands across many
// of them (frames read by bands of detector rows): each call opens the file, writes its rows in
// place and closes it again, so no descriptor is held between bands. The bands come in order
// from row 0; min and max are taken in the same order as the whole-image writer takes them, so
// the bytes are the same. The file is not written under a temporary name: it belongs in a
// directory that appears as a whole. False when the file can not be written.
class FloatImageInBands {
 public:
  // keepOpen: the file stays open from the first band to Finish (or the writer's end), for
  // images whose bands come one after another, not interleaved with many others. A copy
  // opens the file again when it needs it.
  FloatImageInBands(int width, int height, bool keepOpen = false);
  // Rows r0 .. r0 + n - 1 (n rows of width floats); the first band (r0 = 0) makes the file.
  bool Put(const char* path, int r0, int n, const float* samples);
  // After the last band: the directory, with the description when not null.
  bool Finish(const char* path, const char* description);
  // For an image stored whole and then changed in place (rows mapped or written again): rows
  // r0 .. r0 + n - 1 as they now are, taken into the minimum and maximum in order from row 0 as
  // Put takes them, but not written. A fresh object so fed with every row then stores, by
  // Finish, the directory of the image as it now is.
  bool Take(int r0, int n, const float* samples);

 private:
  // A descriptor closed with its owner and never shared by a copy.
  struct Held {
    int fd = -1;
    Held() = default;
    Held(const Held&) {}
    Held& operator=(const Held& other);
    ~Held();
    void Close();
  };
  int width_, height_;
  bool keepOpen_;
  Held held_;
  int next_ = 0;
  float min_ = 0, max_ = 0;
};
