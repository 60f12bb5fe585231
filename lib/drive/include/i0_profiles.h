// i0_profiles: every view's top-margin column sums (I0ColumnSums, whose means are its I0 profile)
// in one file, made once for a run whose slices are made in ranges, so that no range reads the
// top margin again. The file:
//   "ct I0 column sums\nkey KEY\nwidth W views N top T\n", then per view in view order either
//     'i', a 16-bit exponent q and W 32-bit integers n (little-endian): the sums are n * 2^-q, or
//     'd' and W doubles (IEEE, little-endian),
//   then the 64-bit FNV-1a of the views' bytes, little-endian.
// The integer form holds the sums of a view exactly whenever they fit it, as the sums of a margin
// of integer samples or of samples mapped from them (few rows of like magnitude) do; it halves
// what each range reads. A view whose sums do not fit is stored as doubles.
// KEY is the caller's name for the inputs (a volume's run manifest, by its checksum): a file of
// another key, shape or checksum is never used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "file_bytes.h"

// FNV-1a of a text, 16 hexadecimal digits: a short key for a long description of the inputs.
std::string TextKey(const std::string& text);

class ProfileFile {
 public:
  enum class Mode { Read, Write };
  // Read: false unless path holds a header of this key and shape.
  // Write: false unless the temporary file beside path can be made.
  bool Open(const std::string& path, Mode mode, const std::string& key, int width, int views,
            int top);
  // The next view's column sums (width doubles); false on a short or malformed read or a failed
  // write.
  bool Read(double* sums);
  bool Write(const double* sums);
  // Read: whether every view was read, the checksum matches and nothing follows it. Write:
  // stores the checksum and renames the file into place; false (nothing left) on any error.
  bool Close();
  // Closes and drops a file being written (its temporary file removed).
  void Abandon();
  Mode mode() const { return mode_; }

 private:
  Mode mode_ = Mode::Read;
  UniqueFile in_;
  AtomicFile out_;
  std::vector<unsigned char> buffer_;
  std::vector<std::int32_t> ints_;
  int width_ = 0, views_ = 0, done_ = 0;
  Fnv1a sum_;
};

// The exact integer form of a view's sums: q and n with sums[k] == n[k] * 2^-q, bit for bit;
// false when there is none (then the sums are stored as doubles).
bool IntegerSums(const double* sums, int width, int* q, std::int32_t* n);

// Whether path holds every view's sums, whole, for these inputs (reads the file once).
bool ProfilesUsable(const std::string& path, const std::string& key, int width, int views,
                    int top);
