/*
 * Renders the results of a centre search as greyscale PNG files: a plot of score against centre,
 * and a row of labelled crops for comparison by eye. Both pictures start as a white canvas of one
 * byte per pixel, are drawn in memory, and reach the disk only in the closing WritePng call, whose
 * result is returned. MostTelling draws nothing; it compares two slices and yields the square
 * where they differ most, a region suited to such crops. No state is kept between calls.
 */
#include "centre_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "png_write.h"

namespace {

// Pixels outside the canvas are dropped, so callers may draw markers and lines over an edge
// without checking.
void Set(std::vector<unsigned char>& p, int w, int h, int x, int y, unsigned char level) {
  if (x >= 0 && x < w && y >= 0 && y < h) p[static_cast<std::size_t>(y) * w + x] = level;
}

}  // namespace

// Needs at least one centre, and one score per centre at the same index. The estimate widens the
// horizontal range where necessary, so its line falls inside the plot even beyond the outermost
// candidate.
bool WriteScorePlot(const std::string& path, const std::vector<double>& centres,
                    const std::vector<double>& scores, double estimate) {
  constexpr int W = 640, H = 400, left = 70, right = 20, top = 20, bottom = 60;
  std::vector<unsigned char> p(static_cast<std::size_t>(W) * H, 255);
  double c0 = std::min(*std::min_element(centres.begin(), centres.end()), estimate);
  double c1 = std::max(*std::max_element(centres.begin(), centres.end()), estimate);
  // A single candidate equal to the estimate would leave a zero range for X to divide by.
  if (c1 - c0 < 1e-9) c1 = c0 + 1;
  double s0 = *std::min_element(scores.begin(), scores.end());
  double s1 = *std::max_element(scores.begin(), scores.end());
  if (s1 - s0 <= 0) s1 = s0 + 1;
  const double pad = 0.05 * (s1 - s0);
  s0 -= pad;
  s1 += pad;
  // c0 lands on column 70 and c1 on 70 + 549 = 619, the last one before the right margin.
  auto X = [&](double c) {
    return left + static_cast<int>(std::lround((c - c0) / (c1 - c0) * (W - left - right - 1)));
  };
  // Rows grow downwards, so the highest score gets the smallest y: s1 maps to row 20 and s0 to
  // 339, just above the axis at 340.
  auto Y = [&](double s) {
    return top + static_cast<int>(std::lround((s1 - s) / (s1 - s0) * (H - top - bottom - 1)));
  };
  for (int x = left; x < W - right; ++x) Set(p, W, H, x, H - bottom, 0);
  for (int y = top; y <= H - bottom; ++y) Set(p, W, H, left - 1, y, 0);
  // The estimate: a dashed vertical line.
  const int xe = X(estimate);
  for (int y = top; y < H - bottom; ++y)
    if (y / 4 % 2 == 0) Set(p, W, H, xe, y, 120);
  // Score curve: joined points, each a 5 x 5 square.
  std::vector<std::size_t> order(centres.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Candidates may come in the order they were scored, middle first; joined unsorted, the curve
  // would run back and forth.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return centres[a] < centres[b]; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const int x = X(centres[order[k]]), y = Y(scores[order[k]]);
    for (int d = -2; d <= 2; ++d)
      for (int e = -2; e <= 2; ++e) Set(p, W, H, x + d, y + e, 0);
    if (k > 0) {
      const int xp = X(centres[order[k - 1]]), yp = Y(scores[order[k - 1]]);
      // Stepping along the longer axis leaves no gaps in the line. Two points on the same pixel
      // give 0 steps, hence the divisor of at least 1 below.
      const int steps = std::max(std::abs(x - xp), std::abs(y - yp));
      for (int t = 0; t <= steps; ++t)
        Set(p, W, H, xp + (x - xp) * t / std::max(steps, 1), yp + (y - yp) * t / std::max(steps, 1),
            60);
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", c0);
  DrawText(p, W, H, left, H - bottom + 8, 2, text, 0);
  std::snprintf(text, sizeof text, "%.2f", c1);
  DrawText(p, W, H, W - right - TextWidth(text, 2), H - bottom + 8, 2, text, 0);
  std::snprintf(text, sizeof text, "centre %.2f", estimate);
  DrawText(p, W, H, std::clamp(xe - TextWidth(text, 2) / 2, 0, W - TextWidth(text, 2)),
           H - bottom + 34, 2, text, 0);
  DrawText(p, W, H, 8, top, 2, "score", 0);
  return WritePng(path, W, H, 1, p.data());
}

// Both slices must be square and equally large. With radius 45 and n = 100 the square is 30 wide
// and moves by 7. If no candidate fits the circle, as with radius 4 and the minimum size 8, the
// centred square set first is returned.
SheetRegion MostTelling(const FloatImage& a, const FloatImage& b, double radius) {
  const int n = static_cast<int>(a.nx());
  const double cx = (n - 1) * 0.5;
  SheetRegion best;
  // A third of the circle's diameter shows enough of the layer to judge and leaves room to move;
  // quarter steps keep the search cheap, and inside the circle every candidate is reconstructed.
  const int size = std::max(8, static_cast<int>(2 * radius / 3));
  best.size = std::min(size, n);
  best.x0 = best.y0 = static_cast<int>(std::max(0.0, cx - best.size * 0.5));
  // Below any possible sum, so identical slices still select the first square that fits.
  double most = -1;
  const int stride = std::max(1, best.size / 4);
  for (int y0 = 0; y0 + best.size <= n; y0 += stride)
    for (int x0 = 0; x0 + best.size <= n; x0 += stride) {
      // Outside the circle a slice holds nothing the centre decides: the whole square must lie in
      // it.
      bool inside = true;
      // A circle is convex: if the four corners lie in it, so does the whole square.
      for (int cy : {y0, y0 + best.size - 1})
        for (int cxx : {x0, x0 + best.size - 1})
          if ((cxx - cx) * (cxx - cx) + (cy - cx) * (cy - cx) > radius * radius) inside = false;
      if (!inside) continue;
      double sum = 0;
      for (int y = y0; y < y0 + best.size; ++y)
        for (int x = x0; x < x0 + best.size; ++x)
          sum += std::fabs(double{a[static_cast<std::size_t>(y)][x]} -
                           b[static_cast<std::size_t>(y)][x]);
      if (sum > most) {
        most = sum;
        best.x0 = x0;
        best.y0 = y0;
      }
    }
  return best;
}

// Crops must be square and as large as the first, which sets the layout for all.
bool WriteContactSheet(const std::string& path, const std::vector<SheetTile>& tiles) {
  if (tiles.empty()) return false;
  const int size = static_cast<int>(tiles.front().crop.nx());
  // Small crops are enlarged by a whole factor towards 160 pixels: 50 gives 3 and tiles of 150,
  // while 200 keeps factor 1.
  const int zoom = std::max(1, 160 / std::max(size, 1));
  const int tile = size * zoom, gap = 8, label = 30;
  const int count = static_cast<int>(tiles.size());
  const int W = count * tile + (count + 1) * gap, H = tile + 2 * gap + label;
  std::vector<unsigned char> p(static_cast<std::size_t>(W) * H, 255);
  // One grey scale for all tiles, so the tiles differ only where the centre does; percentiles of
  // the middle tile (the estimate) keep a few streak pixels from flattening the rest.
  const FloatImage& middle = tiles[tiles.size() / 2].crop;
  std::vector<float> values(middle.data(), middle.data() + middle.nx() * middle.ny());
  std::sort(values.begin(), values.end());
  // For 2500 sorted values these are the entries 25 and 2474; anything beyond them is clamped to
  // black or white.
  const double lo = values[values.size() / 100],
               hi = values[values.size() - 1 - values.size() / 100];
  const double span = hi > lo ? hi - lo : 1.0;
  for (int t = 0; t < count; ++t) {
    const int x0 = gap + t * (tile + gap);
    for (int y = 0; y < tile; ++y)
      for (int x = 0; x < tile; ++x) {
        // Integer division repeats each crop pixel over a zoom x zoom block, without
        // interpolation.
        const double v =
            (tiles[static_cast<std::size_t>(t)].crop[static_cast<std::size_t>(y / zoom)][x / zoom] -
             lo) /
            span;
        p[static_cast<std::size_t>(gap + y) * W + x0 + x] =
            static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      }
    const std::string& text = tiles[static_cast<std::size_t>(t)].label;
    DrawText(p, W, H, x0 + (tile - TextWidth(text, 2)) / 2, gap + tile + 8, 2, text, 0);
  }
  return WritePng(path, W, H, 1, p.data());
}
