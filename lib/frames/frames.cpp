/*
 * Turns a source string into a FrameSource: a TIFF file or a directory of them, an HDF5 file with
 * or without a dataset path, or a HIS file, each with an optional frame range A-B. OpenFrames
 * peels the range off, OpenWhole picks the reader by the name's ending, and Subset presents chosen
 * frames as a source of their own. For HDF5 files further functions find the matching flats, darks
 * and angles, by image keys or by Data Exchange paths, and name frames by strings that OpenFrames
 * takes again. Failures come back as null or empty results with a text in *error.
 */
#include "frames.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frames_detail.h"

namespace {

// Only text is lowered, so tail must be given in lower case: "SCAN.H5" ends with ".h5".
bool EndsWith(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  for (std::size_t k = 0; k < tail.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + k])) != tail[k])
      return false;
  return true;
}

bool IsHdf5Name(const std::string& path) {
  return EndsWith(path, ".h5") || EndsWith(path, ".hdf5") || EndsWith(path, ".nxs");
}

// Splits "file.h5:/path" into file and dataset path; false when source names no HDF5 file.
bool SplitHdf5(const std::string& source, std::string* file, std::string* dataset) {
  // "scan.h5:/entry/data" splits into "scan.h5" and "/entry/data", the slash staying with the
  // dataset. The part before the colon must be an HDF5 name, so "/data/a:/b.h5" is not split and
  // counts as a plain file.
  const std::size_t colon = source.rfind(":/");
  if (colon != std::string::npos && IsHdf5Name(source.substr(0, colon))) {
    *file = source.substr(0, colon);
    *dataset = source.substr(colon + 1);
    return true;
  }
  if (!IsHdf5Name(source)) return false;
  *file = source;
  // An empty dataset tells the callers that none was named and that they have to find it by the
  // frame's role.
  dataset->clear();
  return true;
}

const char* DataExchangePath(FrameRole role) {
  switch (role) {
    case FrameRole::Flats:
      return "/exchange/data_white";
    case FrameRole::Darks:
      return "/exchange/data_dark";
    case FrameRole::FlatsAfter:
      return "";  // Data Exchange keeps all flats in one dataset
    default:
      return "/exchange/data";
  }
}

// Some frames of another source, in the order given.
class Subset : public FrameSource {
 public:
  Subset(std::unique_ptr<FrameSource> in, std::vector<long> at)
      : in_(std::move(in)), at_(std::move(at)) {
    width_ = in_->width();
    height_ = in_->height();
    frames_ = static_cast<long>(at_.size());
    // The identity is that of the whole source: two subsets of one file share it, whatever frames
    // they hold.
    identity_ = in_->identity();
  }
  bool Read(long k, int r0, int n, float* out, std::string* error) override {
    // k counts within the subset and is not checked here, so it must lie in 0 .. frames() - 1.
    return in_->Read(at_[static_cast<std::size_t>(k)], r0, n, out, error);
  }
  bool valueMapped() const override { return in_->valueMapped(); }
  int RowBlock() const override { return in_->RowBlock(); }
  void KeepFilesOpen() override { in_->KeepFilesOpen(); }
  std::size_t KeptBytes() const override { return in_->KeptBytes(); }
  std::unique_ptr<FrameSource> Copy() const override {
    std::unique_ptr<FrameSource> in = in_->Copy();
    return in ? std::make_unique<Subset>(std::move(in), at_) : nullptr;
  }
  int PlanReading(std::size_t memory, std::string* error) override {
    return in_->PlanReading(memory, error);
  }
  // Runs of consecutive frames are read as one band each.
  bool ReadBand(long k0, long count, int r0, int n, float* out, std::string* error) override {
    const std::size_t frame = static_cast<std::size_t>(n) * static_cast<std::size_t>(width_);
    for (long k = k0; k < k0 + count;) {
      // With at_ = {4, 5, 6, 9} and all four frames asked for, the first pass reads 3 frames from
      // 4 on, the second one frame at 9, placed 3 frames further into out.
      long run = 1;
      while (k + run < k0 + count &&
             at_[static_cast<std::size_t>(k + run)] == at_[static_cast<std::size_t>(k)] + run)
        ++run;
      if (!in_->ReadBand(at_[static_cast<std::size_t>(k)], run, r0, n,
                         out + static_cast<std::size_t>(k - k0) * frame, error))
        return false;
      k += run;
    }
    return true;
  }

 private:
  std::unique_ptr<FrameSource> in_;
  std::vector<long> at_;
};

// The frames of an NXtomo scan that serve role, by their image keys.
std::vector<long> ByImageKey(const std::vector<int>& keys, FrameRole role) {
  const long n = static_cast<long>(keys.size());
  // Without any projection, first stays n and last stays -1, so each flat counts both as before
  // and as after.
  long first = n, last = -1;
  for (long k = 0; k < n; ++k)
    if (keys[k] == 0) {
      first = std::min(first, k);
      last = k;
    }
  std::vector<long> before, after, picked;
  for (long k = 0; k < n; ++k) {
    if (keys[k] == 1 && k < first) before.push_back(k);
    if (keys[k] == 1 && k > last) after.push_back(k);
    if ((role == FrameRole::Projections && keys[k] == 0) ||
        (role == FrameRole::Darks && keys[k] == 2) || (role == FrameRole::AllFlats && keys[k] == 1))
      picked.push_back(k);
  }
  // Keys 1 1 2 0 1 0 1 give Flats {0, 1} and FlatsAfter {6}; frame 4, between projections, is in
  // AllFlats only. When no flat comes before the scan, Flats takes those after it and FlatsAfter
  // is empty, so the same frames do not serve both ends.
  if (role == FrameRole::Flats) return before.empty() ? after : before;
  if (role == FrameRole::FlatsAfter) return before.empty() ? std::vector<long>{} : after;
  return picked;
}

const char* RoleName(FrameRole role) {
  switch (role) {
    case FrameRole::Projections:
      return "projections (image key 0)";
    case FrameRole::Darks:
      return "darks (image key 2)";
    default:
      return "flats (image key 1)";
  }
}

// Reads a frame number of a range: digits only, below 2^31.
bool FrameNumber(const std::string& text, long* value) {
  // Ten digits are enough for 2147483647, the largest number taken, and keep strtol within a
  // 64-bit long.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = std::strtol(text.c_str(), nullptr, 10);
  return *value <= 0x7FFFFFFF;
}

// Splits "SRC:A-B" into SRC and its frame range; false when text ends in no range.
bool SplitRange(const std::string& text, std::string* source, long* first, long* last) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string range = text.substr(colon + 1);
  const std::size_t dash = range.find('-');
  if (dash == std::string::npos || range.find_first_not_of("0123456789-") != std::string::npos)
    return false;
  *source = text.substr(0, colon);
  // A range of the right characters but the wrong form, such as "3-" or "3-4-5", still returns
  // true, with -1 for the part that is no number. The caller can then report a bad range instead
  // of looking for a file of that name.
  long a = -1, b = -1;
  *first = FrameNumber(range.substr(0, dash), &a) ? a : -1;
  *last = FrameNumber(range.substr(dash + 1), &b) ? b : -1;
  return true;
}

// A TIFF or HDF5 source with a frame range, taken apart as OpenFrames takes it (a HIS file takes
// its own range; a path that exists as written is never taken apart). False without a range.
bool PeelRange(const std::string& source, std::string* whole, long* first, long* last) {
  struct stat st;
  // When this is false the three outputs keep their values, so callers may preset *whole with the
  // full source and ignore the result. "scan.h5:/data:0-9" leaves "scan.h5:/data"; the colon
  // before a dataset path is no range, as the slash is not a range character.
  return !EndsWith(source.substr(0, source.rfind(':')), ".his") && stat(source.c_str(), &st) != 0 &&
         SplitRange(source, whole, first, last);
}

std::unique_ptr<FrameSource> Refuse(const std::string& message, std::string* error) {
  *error = message;
  return nullptr;
}

// A FIFO or device would block or never end its reader: such a file is refused before the
// library of its form opens it.
bool NotRegular(const std::string& path) {
  struct stat st;
  // A path that stat cannot reach gives false, which leaves the error message to whoever opens it.
  // A directory counts as not regular.
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

// Built from device, inode, size and modification time, so a file that was replaced or has grown
// gives another text. Empty when fstat fails.
std::string FileIdentity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ";";
}

// The general form, one Read per frame, with the frames packed n * width floats apart in out. It
// stops at the first failure, with the earlier frames already written.
bool FrameSource::ReadBand(long k0, long count, int r0, int n, float* out, std::string* error) {
  const std::size_t frame = static_cast<std::size_t>(n) * static_cast<std::size_t>(width_);
  for (long k = 0; k < count; ++k)
    if (!Read(k0 + k, r0, n, out + static_cast<std::size_t>(k) * frame, error)) return false;
  return true;
}

// Orders names with their digit runs compared as numbers, so "img9" comes before "img10". The runs
// are compared as text and never converted, so their length cannot overflow anything.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t i1 = i, j1 = j;
      while (i1 < a.size() && digit(a[i1])) ++i1;
      while (j1 < b.size() && digit(b[j1])) ++j1;
      // Leading zeros are skipped up to the last digit, so "000" still counts as the one digit 0.
      // Of two runs without leading zeros the longer is the larger number, and equal lengths
      // compare digit by digit.
      std::size_t i0 = i, j0 = j;
      while (i0 + 1 < i1 && a[i0] == '0') ++i0;
      while (j0 + 1 < j1 && b[j0] == '0') ++j0;
      if (i1 - i0 != j1 - j0) return i1 - i0 < j1 - j0;
      const int c = a.compare(i0, i1 - i0, b, j0, j1 - j0);
      if (c != 0) return c < 0;
      // Equal numbers: fewer leading zeros first, then the rest decides.
      if (i1 - i != j1 - j) return i1 - i < j1 - j;
      i = i1;
      j = j1;
    } else {
      // The unsigned comparison puts bytes above 127 after ASCII whether char is signed or not.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  // One name has run out: the one with less left comes first. Equal names give false, as std::sort
  // requires of its comparison.
  return a.size() - i < b.size() - j;
}

namespace {

std::unique_ptr<FrameSource> OpenWhole(const std::string& source, FrameRole role,
                                       std::string* error);

}  // namespace

std::unique_ptr<FrameSource> OpenFrames(const std::string& source, FrameRole role,
                                        std::string* error) {
  std::string whole;
  long first = 0, last = 0;
  if (PeelRange(source, &whole, &first, &last)) {
    // This also catches the -1 that SplitRange sets for a malformed number.
    if (first < 0 || last < first) return Refuse(source + " : bad frame range (A-B, A <= B)", error);
    std::unique_ptr<FrameSource> all = OpenWhole(whole, role, error);
    if (!all) return nullptr;
    // The range counts the frames of the role, not those of the file: in an NXtomo scan that
    // starts with two darks, projections 0-9 begin at the file's frame 2.
    if (last >= all->frames())
      return Refuse(whole + " : frame range beyond the " + std::to_string(all->frames()) +
                        " frames of the source",
                    error);
    std::vector<long> at;
    for (long k = first; k <= last; ++k) at.push_back(k);
    return std::make_unique<Subset>(std::move(all), std::move(at));
  }
  return OpenWhole(source, role, error);
}

namespace {

std::unique_ptr<FrameSource> OpenWhole(const std::string& source, FrameRole role,
                                       std::string* error) {
  std::string file, dataset;
  if (SplitHdf5(source, &file, &dataset)) {
    if (!FramesReadHdf5())
      return Refuse(source + " : HDF5 frames are not read by this build", error);
    if (NotRegular(file)) return Refuse(file + " : not a regular file", error);
    std::vector<int> keys;
    // Only a file named without a dataset is searched for an NXtomo entry. *error has to be empty
    // on entry, since a text in it after a true result is taken as a failure of this search.
    if (dataset.empty() && Hdf5NxTomo(file, &dataset, &keys, error)) {
      if (!error->empty()) return nullptr;
      std::unique_ptr<FrameSource> all = OpenHdf5Frames(file, dataset, error);
      if (!all) return nullptr;
      // The keys' positions are used as frame numbers below, so there must be exactly one key per
      // frame.
      if (all->frames() != static_cast<long>(keys.size()))
        return Refuse(file + ":" + dataset + " : " + std::to_string(all->frames()) +
                          " frames but " + std::to_string(keys.size()) + " image keys",
                      error);
      std::vector<long> at = ByImageKey(keys, role);
      if (at.empty())
        return Refuse(file + " : no " + RoleName(role) + " in the NXtomo entry", error);
      return std::make_unique<Subset>(std::move(all), std::move(at));
    }
    if (dataset.empty() && role == FrameRole::FlatsAfter)
      return Refuse(source + " : no flats after the scan", error);
    // A dataset named in the source is opened as it stands, whatever the role; the role chooses
    // only when none is named.
    return OpenHdf5Frames(file, dataset.empty() ? DataExchangePath(role) : dataset, error);
  }
  // HIS, with an optional frame range.
  const std::size_t colon = source.rfind(':');
  // A HIS range goes to the reader itself instead of through Subset, and is checked here because
  // PeelRange leaves such names alone.
  if (colon != std::string::npos && EndsWith(source.substr(0, colon), ".his")) {
    const std::string range = source.substr(colon + 1);
    const std::size_t dash = range.find('-');
    long first = 0, last = 0;
    if (dash == std::string::npos || !FrameNumber(range.substr(0, dash), &first) ||
        !FrameNumber(range.substr(dash + 1), &last) || last < first)
      return Refuse(source + " : bad frame range (A-B, A <= B)", error);
    if (NotRegular(source.substr(0, colon)))
      return Refuse(source.substr(0, colon) + " : not a regular file", error);
    return OpenHisFrames(source.substr(0, colon), first, last, error);
  }
  if (EndsWith(source, ".his")) {
    if (NotRegular(source)) return Refuse(source + " : not a regular file", error);
    // 0 and -1 stand for no range. The check above refuses a last frame below the first, so a
    // written range cannot produce this pair.
    return OpenHisFrames(source, 0, -1, error);
  }

  struct stat st;
  if (stat(source.c_str(), &st) != 0) return Refuse(source + " : not found", error);
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(source.c_str());
    if (!d) return Refuse(source + " : directory not open", error);
    std::vector<std::string> names;
    // Skipping names with a leading dot drops "." and ".." along with hidden files. Every other
    // entry counts as a frame file, whatever its ending.
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    // readdir returns names in no set order, and the place in this list becomes the frame number.
    std::sort(names.begin(), names.end(), NaturalLess);
    if (names.empty()) return Refuse(source + " : no frame files", error);
    for (const std::string& n : names) files.push_back(source + "/" + n);
  } else {
    files.push_back(source);
  }
  // Asked only after the path was looked up, so a missing file is reported as not found in every
  // build.
  if (!FramesReadTiff()) return Refuse(source + " : TIFF frames are not read by this build", error);
  return OpenTiffFrames(files, error);
}

}  // namespace

namespace {

// The number of flats of a Data Exchange data_white taken before the scan, by their angles
// (theta_white, or theta_flat as some writers call it): those nearer the first projection's
// angle than the last one's, the rest after. -1 when the file gives no such split; -1 with
// *error set when its angles do not fit (unreadable, miscounted, or before and after mixed).
long FlatsBefore(const std::string& file, std::string* error) {
  const char* const names[] = {"/exchange/theta_white", "/exchange/theta_flat"};
  std::string path;
  for (const char* name : names)
    if (path.empty() && Hdf5HasDataset(file, name)) path = name;
  // Without both lists of angles there is nothing to compare; -1 with no error text then means
  // that the flats are not split.
  if (path.empty() || !Hdf5HasDataset(file, "/exchange/theta")) return -1;
  std::vector<double> flats, theta;
  if (!Hdf5Angles(file, path, &flats, error) || !Hdf5Angles(file, "/exchange/theta", &theta, error))
    return -1;
  std::unique_ptr<FrameSource> white = OpenHdf5Frames(file, "/exchange/data_white", error);
  if (!white) return -1;
  if (white->frames() != static_cast<long>(flats.size())) {
    *error = file + ":" + path + " : " + std::to_string(flats.size()) + " angles for " +
             std::to_string(white->frames()) + " flats";
    return -1;
  }
  // With projections from 0 to 180 degrees, flats at 0, 0, 180, 180 give 2. Flats at 0, 180, 0 are
  // refused: the third is early again while before is 1 and i is 2. A flat equally far from both
  // ends counts as early.
  long before = 0;
  for (std::size_t i = 0; i < flats.size(); ++i) {
    const bool early = std::fabs(flats[i] - theta.front()) <= std::fabs(flats[i] - theta.back());
    if (early && before < static_cast<long>(i)) {
      *error = file + ":" + path + " : flats of the scan's start after flats of its end";
      return -1;
    }
    before += early ? 1 : 0;
  }
  return before;
}

}  // namespace

// Gives the source string for the flats or darks that belong to a projection source, or an empty
// one when there are none, when the source names a dataset itself, or on an error.
std::string CompanionFrames(const std::string& ranged, FrameRole role, std::string* error) {
  // A range of the file's projections has the file's flats and darks all the same.
  std::string source = ranged;
  long first = 0, last = 0;
  PeelRange(ranged, &source, &first, &last);
  std::string file, dataset, ignored;
  // With a stand-by string for a null error, the code below can test error->empty() throughout.
  if (!error) error = &ignored;
  if (!SplitHdf5(source, &file, &dataset) || !dataset.empty() || !FramesReadHdf5() ||
      NotRegular(file))
    return "";
  std::vector<int> keys;
  // The bare file name is enough for an NXtomo scan, as OpenFrames picks the frames of the role by
  // their keys.
  if (Hdf5NxTomo(file, &dataset, &keys, error))
    return error->empty() && !ByImageKey(keys, role).empty() ? file : "";
  const std::string white = file + ":/exchange/data_white";
  if (role == FrameRole::Flats || role == FrameRole::FlatsAfter) {
    // Flats of both ends in one dataset, told apart by their angles: two ranges of it.
    const long before =
        Hdf5HasDataset(file, "/exchange/data_white") ? FlatsBefore(file, error) : -1;
    if (!error->empty()) return "";
    // Only a count above 0 and below the number of flats makes two groups: 10 of 20 gives the
    // ranges 0-9 and 10-19. In the other cases Flats gets the whole dataset below and FlatsAfter
    // gets nothing.
    std::unique_ptr<FrameSource> all =
        before > 0 ? OpenHdf5Frames(file, "/exchange/data_white", error) : nullptr;
    if (all && before < all->frames())
      return role == FrameRole::Flats
                 ? white + ":0-" + std::to_string(before - 1)
                 : white + ":" + std::to_string(before) + "-" + std::to_string(all->frames() - 1);
    // FlatsAfter has to leave here, because DataExchangePath has no path for it to look up.
    if (!error->empty() || role == FrameRole::FlatsAfter) return "";
  }
  return Hdf5HasDataset(file, DataExchangePath(role)) ? file + ":" + DataExchangePath(role) : "";
}

// Lists the groups of flats of an NXtomo scan that has flats between its projections, each with
// its place among the projections read. The list is empty for other sources and for scans with
// flats at the ends only.
std::vector<FlatGroup> FlatGroups(const std::string& ranged, std::string* error) {
  std::string source = ranged;
  long first = 0, last = -1;
  const bool subset = PeelRange(ranged, &source, &first, &last);
  std::string file, dataset;
  std::vector<FlatGroup> groups;
  std::vector<int> keys;
  if (!SplitHdf5(source, &file, &dataset) || !dataset.empty() || !FramesReadHdf5() ||
      NotRegular(file) || !Hdf5NxTomo(file, &dataset, &keys, error) || !error->empty())
    return groups;
  long projections = 0, total = 0, flats = 0;
  for (int k : keys) total += k == 0 ? 1 : 0;
  if (total < 2) return groups;
  // Runs of flats: the first flat (counted among all flats) and the projections before it. A
  // run goes on until the next projection (darks and invalid frames do not end it).
  std::vector<std::pair<long, long>> runs;
  bool between = false;
  for (int k : keys) {
    if (k == 0) ++projections;
    if (k != 1) continue;
    // A changed projection count starts a new run. Keys 1 1 0 0 1 2 1 0 0 1 give the runs (0, 0),
    // (2, 2) and (4, 4); the dark inside the second does not split it.
    if (runs.empty() || runs.back().second != projections) runs.emplace_back(flats, projections);
    between = between || (projections > 0 && projections < total);
    ++flats;
  }
  if (!between) return groups;
  // Places among the projections read: a range of them counts from its first.
  const long from = subset ? first : 0, to = subset ? std::min(last, total - 1) : total - 1;
  // Places are spread between the first and the last projection read, so fewer than two
  // projections give no groups.
  if (to <= from) return groups;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const long end = i + 1 < runs.size() ? runs[i + 1].first - 1 : flats - 1;
    // A run before projection p sits half way between p - 1 and p. The runs (0, 0), (2, 2), (4, 4)
    // of four projections become flats 0-1 at 0, 2-3 at 1.5 and 4-4 at 3, the ends being clamped.
    // Runs outside a range are kept at its nearest end. The numbers count all flats, so the string
    // has to be opened with the role AllFlats.
    groups.push_back({file + ":" + std::to_string(runs[i].first) + "-" + std::to_string(end),
                      std::clamp(static_cast<double>(runs[i].second - from) - 0.5, 0.0,
                                 static_cast<double>(to - from))});
  }
  return groups;
}

std::vector<double> ProjectionAngles(const std::string& ranged, std::string* error) {
  // A range of the projections has the angles of those projections.
  std::string source = ranged;
  long first = 0, last = 0;
  if (PeelRange(ranged, &source, &first, &last)) {
    std::vector<double> all = ProjectionAngles(source, error);
    // An empty list from the call above, whether from an error or from a file without angles, also
    // ends here, as last is then at least 0. A range 5-7 yields the three angles 5, 6 and 7.
    if (first < 0 || last < first || last >= static_cast<long>(all.size())) return {};
    return std::vector<double>(all.begin() + first, all.begin() + last + 1);
  }
  std::string file, dataset;
  std::vector<double> angles;
  if (!SplitHdf5(source, &file, &dataset) || !dataset.empty() || !FramesReadHdf5() ||
      NotRegular(file))
    return angles;
  std::vector<int> keys;
  std::string anglePath;
  if (Hdf5NxTomo(file, &dataset, &keys, error, &anglePath)) {
    // An entry without angles is no error: the list stays empty and *error too.
    if (!error->empty() || anglePath.empty()) return angles;
    std::vector<double> all;
    if (!Hdf5Angles(file, anglePath, &all, error)) return angles;
    // The file holds one angle per frame, flats and darks included. Picking them by the same keys
    // as OpenWhole picks the frames keeps angle i with projection i.
    if (all.size() != keys.size()) {
      *error = file + ":" + anglePath + " : " + std::to_string(all.size()) + " angles but " +
               std::to_string(keys.size()) + " image keys";
      return angles;
    }
    for (long k : ByImageKey(keys, FrameRole::Projections))
      angles.push_back(all[static_cast<std::size_t>(k)]);
    return angles;
  }
  if (Hdf5HasDataset(file, "/exchange/theta")) Hdf5Angles(file, "/exchange/theta", &angles, error);
  return angles;
}

// Reads one angle per line; blank lines and text from a '#' on are skipped. The result is the full
// list, or an empty one with *error set.
std::vector<double> AnglesFromFile(const std::string& path, std::string* error) {
  std::vector<double> angles;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = path + " : not found";
    return angles;
  }
  // A FIFO would be waited on; a list of angles is never gigabytes.
  if (!S_ISREG(st.st_mode) || st.st_size > (off_t{1} << 26)) {
    *error = path +
             (S_ISREG(st.st_mode) ? " : too large for a list of angles" : " : not a regular file");
    return angles;
  }
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    *error = path + " : not readable";
    return angles;
  }
  std::string line;
  long number = 0;
  // The end of the file closes a line as a newline does, so a last line without one still counts.
  // The loop stops at the first bad line, and *error must be empty on entry or nothing is read.
  for (int c = 0; error->empty();) {
    c = std::fgetc(f);
    if (c != '\n' && c != EOF) {
      line.push_back(static_cast<char>(c));
      continue;
    }
    ++number;
    line = line.substr(0, line.find('#'));
    // Trimming the carriage return lets files with Windows line ends pass.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) {
      const std::size_t last = line.find_last_not_of(" \t\r");
      const std::string text = line.substr(first, last - first + 1);
      char* end = nullptr;
      const double a = std::strtod(text.c_str(), &end);
      // The character set shuts out what strtod would also accept, such as "nan" or "0x10". *end
      // catches leftovers as in "1.5-2", and isfinite an overflow such as "1e999".
      if (text.find_first_not_of("0123456789+-.eE") != std::string::npos || !end || *end ||
          !std::isfinite(a))
        *error = path + " : line " + std::to_string(number) + " is not an angle";
      else
        angles.push_back(a);
    }
    line.clear();
    if (c == EOF) break;
  }
  // fgetc returns EOF for a read error too, so a list cut short by one is told apart only here.
  if (std::ferror(f) && error->empty()) *error = path + " : not readable";
  std::fclose(f);
  if (error->empty() && angles.empty()) *error = path + " : no angles";
  if (!error->empty()) angles.clear();
  return angles;
}

#ifndef CT_FRAMES_TIFF
// Stands in when the build has no TIFF reader. OpenWhole asks this before it opens anything, so
// the null without a message below is not reached from there.
bool FramesReadTiff() { return false; }
std::unique_ptr<FrameSource> OpenTiffFrames(const std::vector<std::string>&, std::string*) {
  return nullptr;
}
#else
bool FramesReadTiff() { return true; }
#endif
#ifndef CT_FRAMES_HDF5
// The same for HDF5: the functions above test this before they call any of the stubs below.
bool FramesReadHdf5() { return false; }
std::unique_ptr<FrameSource> OpenHdf5Frames(const std::string&, const std::string&, std::string*) {
  return nullptr;
}
bool Hdf5HasDataset(const std::string&, const std::string&) { return false; }
bool Hdf5NxTomo(const std::string&, std::string*, std::vector<int>*, std::string*, std::string*) {
  return false;
}
bool Hdf5Angles(const std::string&, const std::string&, std::vector<double>*, std::string*) {
  return false;
}
#else
bool FramesReadHdf5() { return true; }
#endif
