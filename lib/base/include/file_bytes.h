// file_bytes: an open C stream that closes itself, and little-endian byte writing, for every
// module that reads or writes files.
#pragma once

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
