// centre_pictures: the evidence of a centre search as pictures for people: the score against the
// centre (a plot) and a contact sheet of one region of the slice at several centres, each
// labelled with its centre in a tiny built-in bitmap font. PNG through lib/picture.
#pragma once

#include "text.h"

#include <string>
#include <vector>

#include "image.h"

// Plot of scores against centres (sorted by centre) with the estimate marked; false when the file
// cannot be written.
bool WriteScorePlot(const std::string& path, const std::vector<double>& centres,
                    const std::vector<double>& scores, double estimate);

// A region of a slice to show: the square of side size at column x0, row y0.
struct SheetRegion {
  int x0 = 0, y0 = 0, size = 0;
};
// The square where two slices (the centre's neighbours either side) differ most, within radius
// of the slice centre.
SheetRegion MostTelling(const FloatImage& a, const FloatImage& b, double radius);

// One tile of the sheet: the region of a slice and its label.
struct SheetTile {
  FloatImage crop;  // size x size
  std::string label;
};
// The tiles side by side, grey levels spread over the window of the middle tile, each enlarged to
// about 160 pixels with its label below; false when the file cannot be written.
bool WriteContactSheet(const std::string& path, const std::vector<SheetTile>& tiles);

