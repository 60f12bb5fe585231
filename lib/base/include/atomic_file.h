// atomic_file: a file that appears under its final name only when it is complete. It is written
// under a temporary name in the same directory (so the rename cannot cross filesystems) and
// renamed into place by Commit after it was flushed and closed without error. A run that is killed
// or fails leaves at most a hidden temporary file, never a truncated file under the final name.
// An output path that names a device or a pipe (/dev/null, a FIFO) is written directly; a symbolic
// link is followed, so the file it names is replaced; a replaced file keeps its permissions.
//
// Every fatal exit ends the program without running destructors: call Abandon before it.
#pragma once

#include <cstdio>
#include <string>

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { Abandon(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside path; false (errno set) when it cannot be created.
  bool Open(const std::string& path);
  std::FILE* file() const { return file_; }
  // Flushes, closes and renames it to the final name; false (and the temporary file removed) on
  // any error, including an earlier write error on the stream.
  bool Commit();
  // Closes and removes the temporary file; nothing happens when none is open.
  void Abandon();

  // Whether a directory entry is the temporary file of a file named base in the same directory
  // (as a run killed before its Commit leaves it).
  static bool IsTemporaryOf(const std::string& entry, const std::string& base);

 private:
  std::string path_, temp_;
  std::FILE* file_ = nullptr;
  bool direct_ = false;  // written in place: no temporary file, no rename
};
