// i0_profiles: every view's I0 profile (the column means of its top margin, I0Profile) in one
// file, made once for a run whose slices are made in ranges, so that no range reads the top
// margin again. The file:
//   "ct I0 profiles\nkey KEY\nwidth W views N top T\n", then N x W doubles (IEEE, little-endian)
//   in view order, then the 64-bit FNV-1a of those bytes (taken 8 at a time), little-endian.
// KEY is the caller's name for the inputs (a volume's run manifest, by its checksum): a file of
// another key, size or checksum is never used.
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
  // Read: false unless path holds a header of this key and shape and the size that goes with it.
  // Write: false unless the temporary file beside path can be made.
  bool Open(const std::string& path, Mode mode, const std::string& key, int width, int views,
            int top);
  // The next view's profile (width doubles); false on a short read or a failed write.
  bool Read(double* profile);
  bool Write(const double* profile);
  // Read: whether every view was read and the checksum matches. Write: stores the checksum and
  // renames the file into place; false (nothing left) on any error.
  bool Close();
  // Closes and drops a file being written (its temporary file removed).
  void Abandon();
  Mode mode() const { return mode_; }

 private:
  void Add(const unsigned char* bytes);
  Mode mode_ = Mode::Read;
  UniqueFile in_;
  AtomicFile out_;
  std::vector<unsigned char> buffer_;
  int width_ = 0, views_ = 0, done_ = 0;
  std::uint64_t sum_ = 0;
};

// Whether path holds every profile, whole, for these inputs (reads the file once).
bool ProfilesUsable(const std::string& path, const std::string& key, int width, int views,
                    int top);
