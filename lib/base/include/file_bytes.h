// file_bytes: an open C stream that closes itself, positional reads and writes, little-endian
// byte writing and the checksum of stored bytes, for every module that reads or writes files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

// Closes the stream when its owner goes. A writer that must know whether the close succeeded
// (the last buffered bytes are written then) releases the stream and closes it itself.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Up to size bytes at offset of the file fd into bytes; fewer only where a read fails (errno
// says why) or the file ends (errno 0). An interrupted read is repeated, not taken for an error.
inline std::size_t ReadAt(int fd, void* bytes, std::size_t size, std::uint64_t offset) {
  char* at = static_cast<char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t k = pread(fd, at + done, size - done, static_cast<off_t>(offset + done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) break;
    if (k == 0) {
      errno = 0;
      break;
    }
    done += static_cast<std::size_t>(k);
  }
  return done;
}

// All size bytes of bytes at offset of the file fd; false when a write fails or makes no progress.
inline bool WriteAt(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
  const char* at = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t k = pwrite(fd, at + done, size - done, static_cast<off_t>(offset + done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// The low `bytes` bytes of v (1 to 8), least significant first, at at.
inline void PutLittleEndian(unsigned char* at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
// The same, appended to out.
inline void AppendLittleEndian(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  unsigned char b[8];
  PutLittleEndian(b, v, bytes);
  out.insert(out.end(), b, b + bytes);
}

// The 64-bit FNV-1a of the bytes added, in order: the checksum of run records and profile files.
class Fnv1a {
 public:
  void Add(const void* bytes, std::size_t n) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    for (std::size_t k = 0; k < n; ++k) h_ = (h_ ^ at[k]) * 0x100000001b3ULL;
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};
