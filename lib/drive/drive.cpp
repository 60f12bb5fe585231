/*
 * Lists the projections, checks margins and sizes against them, loads view rows and stores
 * finished images, on a thread of its own if the caller wants one. ScanViews comes first, since
 * its ProjectionSet supplies the paths that ProjectionFiles turns into file identities. StartStore
 * and JoinStore work as a pair around one optional thread.
 */
#include "drive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <system_error>

#include "args.h"
#include "cli.h"
#include "error.h"
#include "rif_r.h"
#include "sif_f_fast.h"

ProjectionSet ScanViews(const char* directory, const char* names) {
  ProjectionSet set;
  int count = 0;
  set.paths = CheckSliceImages_Float(directory, names, &set.width, &set.height, &count, nullptr);
  if (count < 1) Error("too few views.");
  set.last = std::move(set.paths.back());
  set.paths.pop_back();  // the last listed file is never a view
  set.N = count - 1;
  return set;
}

Margins CheckMargins(const char* top, const char* left, const char* right, int width, int height) {
  Margins m;
  m.top = ArgInt(top);
  // A negative top passes as it is, unlike the side margins, and ProfileBuffer treats it like 0.
  if (m.top >= height) Error("bad top margin.");
  m.left = std::max(0, ArgInt(left));
  m.right = std::max(0, ArgInt(right));
  // The sum is taken in long long because two large int margins could overflow; at least one
  // column must remain.
  if (static_cast<long long>(m.left) + m.right >= width) Error("bad side margin.");
  return m;
}

// Dz = -2.3 with height 100 gives a shift of 3 and 103 positions.
int SlicePositions(double Dz, int height) {
  const double shift = std::ceil(std::fabs(Dz));
  if (shift >= height) Error("too large vertical displacement.");
  return height + static_cast<int>(shift);
}

// Digits needed for the indexes 0 to H - 1, hence the strict comparison: H = 100 gives 2, H = 101
// gives 3.
int DigitCount(long long H) {
  int w = 1;
  for (long long power = 10; power < H; power *= 10) ++w;
  return w;
}

std::string ZeroPadded(int value, int digits) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < digits)
    s.insert(0, static_cast<std::size_t>(digits) - s.size(), '0');
  return s;
}

void LoadViewRows(const std::string& path, int width, int height, const RowSelection& wanted,
                  FloatImage* view) {
  int w = 0, h = 0;
  ReadImageRows_Raw(path.c_str(), &w, &h, view, wanted);
  if (w != width || h != height) Error("image size not match.");
}

void StoreImage(const void* arg) {
  const StoreJob& job = *static_cast<const StoreJob*>(arg);
  StoreImageFile_Float(job.path.c_str(), job.width, job.height, job.rows, SIF_F_desc);
  const std::string line = job.text + "\t" + SIF_F_desc + "\n";
  if (job.progress)
    job.progress->Above(line.c_str());
  else
    std::fputs(line.c_str(), stdout);
  CheckOutput();  // an image whose line is lost is not reported as stored
}

// The thread gets only the pointer, so what arg points to must live until JoinStore. Join before
// starting again: emplace would destroy a thread still joinable, which ends the program.
void StartStore(std::optional<std::thread>& store, void (*body)(const void*), const void* arg) {
  try {
    store.emplace(body, arg);
  } catch (const std::system_error&) {
    Error("multi-threading initialization error.");
  }
}

void JoinStore(std::optional<std::thread>& store) {
  if (!store) return;
  try {
    store->join();
  } catch (const std::system_error&) {
    Error("multi-threading termination error.");
  }
  store.reset();
}

// Holds width zeros if there is a top margin, otherwise stays empty.
std::vector<double> ProfileBuffer(int top, int width) {
  std::vector<double> profile;
  if (top > 0) {
    try {
      profile.resize(static_cast<std::size_t>(width));
    } catch (const std::bad_alloc&) {
      Error("memory allocation error.");
    }
  }
  return profile;
}

void CheckTargetDirectory(const std::string& target) {
  if (target.empty()) Error("empty target directory name.");
}

// Device and inode identify a file, so another spelling of its path or a link to it still matches.
// Paths that stat can't reach are left out.
ProjectionFiles::ProjectionFiles(const ProjectionSet& set) {
  auto add = [this](const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      ids_.emplace_back(static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino));
  };
  for (const std::string& path : set.paths) add(path);
  add(set.last);
  // Refuse uses a binary search, which needs this order.
  std::sort(ids_.begin(), ids_.end());
}

void ProjectionFiles::Refuse(const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;  // not there yet: nothing to overwrite
  const std::pair<unsigned long long, unsigned long long> id(
      static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  if (std::binary_search(ids_.begin(), ids_.end(), id)) {
    ErrorAbout(path, "target file is a projection.");
  }
}
