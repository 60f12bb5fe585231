#include "stripes.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace {

// Median of the size values around each of n values (reflected at the ends), out of place.
void MedianRow(const float* in, int n, int size, float* out, std::vector<float>& window) {
  const int h = size / 2;
  window.resize(static_cast<std::size_t>(size));
  for (int k = 0; k < n; ++k) {
    for (int j = -h; j <= h; ++j) {
      int i = k + j;
      i = i < 0 ? -i : i;
      i = i >= n ? 2 * (n - 1) - i : i;
      i = std::clamp(i, 0, n - 1);
      window[j + h] = in[i];
    }
    std::nth_element(window.begin(), window.begin() + h, window.end());
    out[k] = window[h];
  }
}

}  // namespace

bool ParseStripes(const char* text, StripeRemoval* stripes) {
  const std::string t = text;
  if (t == "none") {
    *stripes = {StripeMethod::None, 0};
    return true;
  }
  if (t == "auto") {
    *stripes = {StripeMethod::Sort, 0};
    return true;
  }
  const std::size_t colon = t.find(':');
  const std::string name = t.substr(0, colon);
  StripeRemoval s;
  if (name == "sort")
    s.method = StripeMethod::Sort;
  else if (name == "mean")
    s.method = StripeMethod::Mean;
  else
    return false;
  if (colon != std::string::npos) {
    const std::string n = t.substr(colon + 1);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
      return false;
    s.size = std::atoi(n.c_str());
    if (s.size < 3 || s.size > 101 || s.size % 2 == 0) return false;
  }
  *stripes = s;
  return true;
}

int StripeSize(const StripeRemoval& stripes, int width) {
  if (stripes.size > 0) return std::min(stripes.size, width | 1);
  // About a fiftieth of the row, at least 11 and at most 31 samples.
  const int size = std::clamp(width / 50, 11, 31) | 1;
  return std::max(1, std::min(size, (width - 1) | 1));
}

std::string StripeName(const StripeRemoval& stripes, int width) {
  switch (stripes.method) {
    case StripeMethod::Sort:
      return "sort:" + std::to_string(StripeSize(stripes, width));
    case StripeMethod::Mean:
      return "mean:" + std::to_string(StripeSize(stripes, width));
    default:
      return "none";
  }
}

void RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram) {
  if (stripes.method == StripeMethod::None || views < 1 || width < 3) return;
  const int size = StripeSize(stripes, width);
  std::vector<float> window;
  const std::size_t W = static_cast<std::size_t>(width);
  if (stripes.method == StripeMethod::Mean) {
    std::vector<double> sum(W, 0.0);
    for (int v = 0; v < views; ++v)
      for (std::size_t k = 0; k < W; ++k) sum[k] += sinogram[v * W + k];
    std::vector<float> mean(W), smooth(W);
    for (std::size_t k = 0; k < W; ++k) mean[k] = static_cast<float>(sum[k] / views);
    MedianRow(mean.data(), width, size, smooth.data(), window);
    for (int v = 0; v < views; ++v)
      for (std::size_t k = 0; k < W; ++k) sinogram[v * W + k] += smooth[k] - mean[k];
    return;
  }
  // Sorting-based: sorted[i][k] is the i-th smallest value of column k, from view rank[i][k].
  const std::size_t n = static_cast<std::size_t>(views) * W;
  std::vector<float> sorted(n), filtered(W), column(static_cast<std::size_t>(views));
  std::vector<std::uint32_t> rank(n), order(static_cast<std::size_t>(views));
  for (std::size_t k = 0; k < W; ++k) {
    for (int v = 0; v < views; ++v) column[v] = sinogram[v * W + k];
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return column[a] < column[b]; });
    for (int i = 0; i < views; ++i) {
      sorted[i * W + k] = column[order[i]];
      rank[i * W + k] = order[i];
    }
  }
  for (int i = 0; i < views; ++i) {
    MedianRow(sorted.data() + i * W, width, size, filtered.data(), window);
    for (std::size_t k = 0; k < W; ++k) sinogram[rank[i * W + k] * W + k] = filtered[k];
  }
}
