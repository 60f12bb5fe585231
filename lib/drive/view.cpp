// The view loader of the reconstruction programs, apart from drive.cpp because it calls the I0
// correction, which each program brings by the variant it links.
#include "drive.h"
#include "i0c.h"

void LoadCorrectedView(ProjectionSet& set, int v, int first, int last, const Margins& margins,
                       std::vector<double>& profile, FloatImage* view,
                       const RowSelection* rowsOnly) {
  std::string& path = set.paths[static_cast<std::size_t>(v)];
  if (rowsOnly)
    LoadViewRows(path, set.width, set.height, *rowsOnly, view);
  else
    LoadView(path, set.width, set.height, view);
  I0Correction(set.width, first, last, *view, margins.top,
               profile.empty() ? nullptr : profile.data(), margins.left, margins.right);
  std::string().swap(path);
}
