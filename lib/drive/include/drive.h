// drive: what the three reconstruction drivers share: the projection set with its last file
// dropped, the margin and displacement checks, loading one view, the digit count of slice names,
// and the storing thread that writes one image while the next is reconstructed.
//
// Every path the drivers make fits kPathLimit bytes (path_limit.h): a target directory too long
// for its longest name ends the program with "too long target directory name.".
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "csi_f.h"
#include "image.h"
#include "path_limit.h"
#include "progress.h"

struct ProjectionSet {
  PathList paths;    // the N views in view order (the last listed file already dropped)
  std::string last;  // the dropped last file, in a usual scan the view at 180 degrees
  int width = 0, height = 0, N = 0;
};

// Scans the directory with the name source; "too few views." when nothing is listed.
ProjectionSet ScanViews(const char* directory, const char* names);

struct Margins {
  int top = 0, left = 0, right = 0;
};
// Reads top, left and right (negative sides count as 0): "bad top margin.", "bad side margin.".
Margins CheckMargins(const char* top, const char* left, const char* right, int width, int height);

// The number of slice positions H = height + ceil(|Dz|): "too large vertical displacement."
// when that reaches twice the height.
int SlicePositions(double Dz, int height);

// Digits of slice indices in names: the smallest w >= 1 with 10^w >= H.
int DigitCount(long long H);
// value written with at least digits digits, zero-padded.
std::string ZeroPadded(int value, int digits);

// The I0 profile buffer: width doubles when there is a top margin, empty otherwise;
// "memory allocation error." when it cannot be had.
std::vector<double> ProfileBuffer(int top, int width);

// Loads view v of the set ("image size not match." unless it is width x height) and corrects its
// rows first .. last by I0 with the margins (profile: the buffer from ProfileBuffer). The view's
// path text is released: no view is read twice. The I0 variant is the one the program links
// (view.cpp is apart, so that a program that never calls this needs none). With rowsOnly, only
// those rows of the view are read (they must hold the top margin and first .. last); the others
// hold no samples. With profiles open for reading, the view's profile is read from it (the rows
// need not hold the top margin); open for writing, the profile made is stored there too.
struct RowSelection;
class ProfileFile;
void LoadCorrectedView(ProjectionSet& set, int v, int first, int last, const Margins& margins,
                       std::vector<double>& profile, FloatImage* view,
                       const RowSelection* rowsOnly = nullptr, ProfileFile* profiles = nullptr);
// The same for a file outside the set's views (the dropped last file): false, and no correction,
// when its size is not width x height, so a caller can do without it. The TIFF reader's failures
// stay fatal.
bool LoadCorrectedFile(const std::string& path, int width, int height, int first, int last,
                       const Margins& margins, std::vector<double>& profile, FloatImage* view);
// Loads the wanted rows of one view ("image size not match." unless it is width x height); the
// other rows of view hold no samples.
void LoadViewRows(const std::string& path, int width, int height, const RowSelection& wanted,
                  FloatImage* view);

// One image for the storing thread: written before a storing thread starts, only read by it, and
// written again only after it has been joined.
struct StoreJob {
  std::string path;  // built from the target directory text, never by using it as a format
  int width = 0, height = 0;
  const float* const* rows = nullptr;  // height rows of width floats
  std::string text;                    // printed before the image's value range
  Progress* progress = nullptr;        // a progress line the printed line must not share
};
// The storing thread's body: stores *job (a StoreJob) as a float TIFF image with the generated
// description and prints "<text>\t<minimum>\t<maximum>".
void StoreImage(const void* job);

// The target directory: "empty target directory name." for an empty text (an unset variable
// would put the slices into the root directory).
void CheckTargetDirectory(const std::string& target);

// The files of a projection set, known by device and inode so that any spelling of a path finds
// them. Built before any view is loaded; Refuse ends the program with
// "<path> : target file is a projection." when path names one of them, since storing there would
// destroy the scan.
class ProjectionFiles {
 public:
  explicit ProjectionFiles(const ProjectionSet& set);
  void Refuse(const std::string& path) const;

 private:
  std::vector<std::pair<unsigned long long, unsigned long long>> ids_;  // sorted (device, inode)
};

// Starts the storing thread on body(arg): "multi-threading initialization error.".
void StartStore(std::optional<std::thread>& store, void (*body)(const void*), const void* arg);
// Joins it: "multi-threading termination error.". Nothing happens when no thread is there.
void JoinStore(std::optional<std::thread>& store);
