#include "i0_profiles.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL, kPrime = 0x100000001b3ULL;

std::string Header(const std::string& key, int width, int views, int top) {
  return "ct I0 profiles\nkey " + key + "\nwidth " + std::to_string(width) + " views " +
         std::to_string(views) + " top " + std::to_string(top) + "\n";
}

std::uint64_t LittleEndian(const unsigned char* at) {
  std::uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = v << 8 | at[b];
  return v;
}

}  // namespace

std::string TextKey(const std::string& text) {
  std::uint64_t h = kOffset;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, h);
  return hex;
}

void ProfileFile::Add(const unsigned char* bytes) {
  for (std::size_t k = 0; k < buffer_.size(); k += 8) sum_ = (sum_ ^ LittleEndian(bytes + k)) * kPrime;
}

bool ProfileFile::Open(const std::string& path, Mode mode, const std::string& key, int width,
                       int views, int top) {
  mode_ = mode;
  width_ = width;
  views_ = views;
  done_ = 0;
  sum_ = kOffset;
  buffer_.assign(static_cast<std::size_t>(width) * 8, 0);
  const std::string header = Header(key, width, views, top);
  if (mode == Mode::Write) {
    if (!out_.Open(path)) return false;
    return std::fwrite(header.data(), 1, header.size(), out_.file()) == header.size();
  }
  in_.reset(std::fopen(path.c_str(), "rb"));
  if (!in_) return false;
  struct stat st;
  const std::uint64_t size =
      header.size() + static_cast<std::uint64_t>(views) * buffer_.size() + 8;
  if (fstat(fileno(in_.get()), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  std::string held(header.size(), '\0');
  return std::fread(held.data(), 1, held.size(), in_.get()) == held.size() && held == header;
}

bool ProfileFile::Read(double* profile) {
  if (!in_ || done_ >= views_ ||
      std::fread(buffer_.data(), 1, buffer_.size(), in_.get()) != buffer_.size())
    return false;
  Add(buffer_.data());
  for (int k = 0; k < width_; ++k) {
    const std::uint64_t bits = LittleEndian(&buffer_[static_cast<std::size_t>(k) * 8]);
    std::memcpy(&profile[k], &bits, 8);
  }
  ++done_;
  return true;
}

bool ProfileFile::Write(const double* profile) {
  if (!out_.file() || done_ >= views_) return false;
  for (int k = 0; k < width_; ++k) {
    std::uint64_t bits;
    std::memcpy(&bits, &profile[k], 8);
    PutLittleEndian(&buffer_[static_cast<std::size_t>(k) * 8], bits, 8);
  }
  Add(buffer_.data());
  ++done_;
  return std::fwrite(buffer_.data(), 1, buffer_.size(), out_.file()) == buffer_.size();
}

bool ProfileFile::Close() {
  unsigned char sum[8];
  if (mode_ == Mode::Write) {
    if (!out_.file() || done_ != views_) {
      out_.Abandon();
      return false;
    }
    PutLittleEndian(sum, sum_, 8);
    if (std::fwrite(sum, 1, 8, out_.file()) != 8) {
      out_.Abandon();
      return false;
    }
    return out_.Commit();
  }
  const bool whole = in_ && done_ == views_ && std::fread(sum, 1, 8, in_.get()) == 8 &&
                     LittleEndian(sum) == sum_;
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
  std::vector<double> profile(static_cast<std::size_t>(width));
  for (int v = 0; v < views; ++v)
    if (!f.Read(profile.data())) return false;
  return f.Close();
}
