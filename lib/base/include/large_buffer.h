// large_buffer: vectors of many megabytes (whole frames and their sums) on huge pages where the
// system offers them. The first touch of each 4 KiB page is a page fault, and on a virtual
// machine a fault can cost tens of microseconds: a frame of 16 MiB took more to fault in than to
// read. A 2 MiB page takes one fault for 512 of them.
#pragma once

#include <cstddef>
#include <vector>

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes), before they are first
// touched; small ranges and systems without them are left alone (it is advice only).
void AdviseHugePages(void* p, std::size_t bytes);

// n copies of value in a vector whose storage was advised before it was filled.
template <class T>
std::vector<T> LargeVector(std::size_t n, const T& value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  AdviseHugePages(v.data(), n * sizeof(T));
  v.resize(n, value);
  return v;
}
