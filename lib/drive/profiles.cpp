/*
 * Stores per-view column sums in a file and gives them back bit for bit, so that later runs can
 * read them in place of the image rows they came from. Open writes or compares the header, then
 * Read or Write is called once per view in view order, and Close settles whether the file counts.
 * Both directions feed the same bytes to a running checksum, which is compared only in Close, so
 * sums handed out by Read are provisional until Close returns true.
 */
#include "i0_profiles.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Open compares this text byte for byte instead of parsing it, so any change here makes existing
// files unusable. The final newline keeps "top 1" from matching the start of "top 10".
std::string Header(const std::string& key, int width, int views, int top) {
  return "ct I0 column sums\nkey " + key + "\nwidth " + std::to_string(width) + " views " +
         std::to_string(views) + " top " + std::to_string(top) + "\n";
}

// Goes from the highest byte down, so bytes 34 12 give 0x1234 on any host; the result is unsigned,
// and callers cast it to a signed width to recover negative values.
std::uint64_t LittleEndian(const unsigned char* at, int bytes) {
  std::uint64_t v = 0;
  for (int b = bytes - 1; b >= 0; --b) v = v << 8 | at[b];
  return v;
}

}  // namespace

std::string TextKey(const std::string& text) {
  Fnv1a h;
  h.Add(text.data(), text.size());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, h.value());
  return hex;
}

// For sums 1.5 and 4 the steps are 1 and -2; the finer one wins, so q = 1 and n = 3, 8. On false,
// n may be partly filled and q is untouched.
bool IntegerSums(const double* sums, int width, int* q, std::int32_t* n) {
  // The finest binary step among the sums: each is M * 2^(e - 53) with M of 53 bits, of which
  // the trailing zero bits make the step coarser.
  int step = INT_MIN;
  for (int k = 0; k < width; ++k) {
    if (!std::isfinite(sums[k])) return false;
    if (sums[k] == 0) continue;
    int e = 0;
    const double m = std::frexp(sums[k], &e);
    // Zeros were skipped above, so M is nonzero and its trailing zero count stays below 64.
    const auto M = static_cast<std::uint64_t>(std::fabs(std::ldexp(m, 53)));
    step = std::max(step, 53 - e - std::countr_zero(M));
  }
  // All sums are zero, and any step would do.
  if (step == INT_MIN) step = 0;
  if (step < INT16_MIN || step > INT16_MAX) return false;
  for (int k = 0; k < width; ++k) {
    const double t = std::ldexp(sums[k], step);
    // Tested before the cast, since converting an out-of-range double to an integer is undefined;
    // an infinity from ldexp fails here too.
    if (!(t >= -2147483648.0 && t < 2147483648.0)) return false;
    n[k] = static_cast<std::int32_t>(t);
    // Kept only when it gives the very bits back (a negative zero, say, does not).
    if (std::bit_cast<std::uint64_t>(std::ldexp(static_cast<double>(n[k]), -step)) !=
        std::bit_cast<std::uint64_t>(sums[k]))
      return false;
  }
  *q = step;
  return true;
}

bool ProfileFile::Open(const std::string& path, Mode mode, const std::string& key, int width,
                       int views, int top) {
  mode_ = mode;
  width_ = width;
  views_ = views;
  done_ = 0;
  sum_ = Fnv1a();
  // One form byte plus the larger of the two forms, the doubles; Read and Write rely on this size.
  buffer_.assign(1 + static_cast<std::size_t>(width) * 8, 0);
  ints_.assign(static_cast<std::size_t>(width), 0);
  const std::string header = Header(key, width, views, top);
  if (mode == Mode::Write) {
    if (!out_.Open(path)) return false;
    return std::fwrite(header.data(), 1, header.size(), out_.file()) == header.size();
  }
  in_.reset(std::fopen(path.c_str(), "rb"));
  if (!in_) return false;
  std::string held(header.size(), '\0');
  return std::fread(held.data(), 1, held.size(), in_.get()) == held.size() && held == header;
}

bool ProfileFile::Read(double* sums) {
  if (!in_ || done_ >= views_) return false;
  const int form = std::getc(in_.get());
  const std::size_t w = static_cast<std::size_t>(width_);
  const std::size_t n = form == 'i' ? 2 + 4 * w : 8 * w;
  // The form is tested first, so an end of file or unknown byte reads no further.
  if ((form != 'i' && form != 'd') || std::fread(&buffer_[1], 1, n, in_.get()) != n) return false;
  buffer_[0] = static_cast<unsigned char>(form);
  sum_.Add(buffer_.data(), 1 + n);
  if (form == 'i') {
    // The 16-bit cast restores the sign: a stored FE FF is q = -2, which multiplies by 4.
    const int q = static_cast<std::int16_t>(LittleEndian(&buffer_[1], 2));
    for (std::size_t k = 0; k < w; ++k) {
      const auto v = static_cast<std::int32_t>(LittleEndian(&buffer_[3 + 4 * k], 4));
      sums[k] = std::ldexp(static_cast<double>(v), -q);
    }
  } else {
    for (std::size_t k = 0; k < w; ++k) {
      const std::uint64_t bits = LittleEndian(&buffer_[1 + 8 * k], 8);
      std::memcpy(&sums[k], &bits, 8);
    }
  }
  ++done_;
  return true;
}

bool ProfileFile::Write(const double* sums) {
  if (!out_.file() || done_ >= views_) return false;
  const std::size_t w = static_cast<std::size_t>(width_);
  int q = 0;
  std::size_t n;
  if (IntegerSums(sums, width_, &q, ints_.data())) {
    buffer_[0] = 'i';
    PutLittleEndian(&buffer_[1], static_cast<std::uint16_t>(q), 2);
    for (std::size_t k = 0; k < w; ++k)
      PutLittleEndian(&buffer_[3 + 4 * k], static_cast<std::uint32_t>(ints_[k]), 4);
    n = 3 + 4 * w;
  } else {
    buffer_[0] = 'd';
    for (std::size_t k = 0; k < w; ++k)
      PutLittleEndian(&buffer_[1 + 8 * k], std::bit_cast<std::uint64_t>(sums[k]), 8);
    n = 1 + 8 * w;
  }
  sum_.Add(buffer_.data(), n);
  ++done_;
  return std::fwrite(buffer_.data(), 1, n, out_.file()) == n;
}

bool ProfileFile::Close() {
  unsigned char sum[8];
  if (mode_ == Mode::Write) {
    // A file lacking views is dropped here instead of being renamed into place.
    if (!out_.file() || done_ != views_) {
      out_.Abandon();
      return false;
    }
    PutLittleEndian(sum, sum_.value(), 8);
    if (std::fwrite(sum, 1, 8, out_.file()) != 8) {
      out_.Abandon();
      return false;
    }
    return out_.Commit();
  }
  const bool whole = in_ && done_ == views_ && std::fread(sum, 1, 8, in_.get()) == 8 &&
                     LittleEndian(sum, 8) == sum_.value() && std::getc(in_.get()) == EOF;
  in_.reset();
  return whole;
}

void ProfileFile::Abandon() {
  out_.Abandon();
  in_.reset();
}

bool ProfilesUsable(const std::string& path, const std::string& key, int width, int views,
                    int top) {
  ProfileFile f;
  if (!f.Open(path, ProfileFile::Mode::Read, key, width, views, top)) return false;
  // Scratch space: the sums are overwritten view by view, as only the checksum at the end matters.
  std::vector<double> sums(static_cast<std::size_t>(width));
  for (int v = 0; v < views; ++v)
    if (!f.Read(sums.data())) return false;
  return f.Close();
}
