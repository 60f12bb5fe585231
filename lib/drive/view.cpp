// The view loader of the reconstruction programs, apart from drive.cpp because it calls the I0
// correction, which each program brings by the variant it links.
#include "drive.h"
#include "error.h"
#include "i0_profiles.h"
#include "i0c.h"
#include "rif_r.h"

namespace {
// I0Correction in its steps, so that the profile's column sums may come from, or go to, a run's
// file.
void Correct(int width, int first, int last, const Margins& margins, std::vector<double>& profile,
             FloatImage* view, ProfileFile* profiles = nullptr) {
  double* const p = margins.top > 0 ? profile.data() : nullptr;
  if (p && profiles) {
    if (profiles->mode() == ProfileFile::Mode::Read) {
      if (!profiles->Read(p)) Error("I0 profiles not read.");
    } else {
      I0ColumnSums(width, *view, margins.top, p);
      if (!profiles->Write(p)) Error("I0 profiles not stored.");
    }
    I0ProfileOfSums(width, margins.top, p);
  } else {
    I0Profile(width, *view, margins.top, p);
  }
  I0CorrectionApply(width, first, last, *view, p, margins.left, margins.right);
}
}  // namespace

bool LoadCorrectedFile(const std::string& path, int width, int height, int first, int last,
                       const Margins& margins, std::vector<double>& profile, FloatImage* view) {
  int w = 0, h = 0;
  ReadImageFile_Raw(path.c_str(), &w, &h, view);
  if (w != width || h != height) return false;
  Correct(width, first, last, margins, profile, view);
  return true;
}

void LoadCorrectedView(ProjectionSet& set, int v, int first, int last, const Margins& margins,
                       std::vector<double>& profile, FloatImage* view,
                       const RowSelection* rowsOnly, ProfileFile* profiles) {
  std::string& path = set.paths[static_cast<std::size_t>(v)];
  if (rowsOnly) {
    LoadViewRows(path, set.width, set.height, *rowsOnly, view);
    Correct(set.width, first, last, margins, profile, view, profiles);
  } else if (!LoadCorrectedFile(path, set.width, set.height, first, last, margins, profile, view)) {
    Error("image size not match.");
  }
  std::string().swap(path);
}
