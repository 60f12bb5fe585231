// Both variants, chosen by the caller at run time (I0Correct) or by the object library a program
// links (i0c_variant.cpp).
#include "i0c.h"

#include <cmath>

namespace {

template <I0Mode mode>
inline float Apply(double i0, double v) {
  if constexpr (mode == I0Mode::Offset) {
    // Refraction-angle profiles: remove the background level.
    return static_cast<float>(v - i0);
  } else {
    // Transmitted intensities to attenuation line integrals. A non-positive (or NaN) incident or
    // transmitted intensity carries no attenuation and gives 0.
    return i0 > 0 && v > 0 ? static_cast<float>(std::log(i0 / v)) : 0.0f;
  }
}

// Calls f(k) for every margin column, left margin first, in increasing column order.
template <typename F>
void ForMargin(int nx, int left, int right, F f) {
  for (int k = 0; k < left; ++k) f(k);
  for (int k = nx - right; k < nx; ++k) f(k);
}

template <I0Mode mode>
void ApplyRows(int nx, int y0, int y1, FloatImage& rows, const double* profile, int left,
               int right) {
  auto CorrectRow = [](float* row, int nx_, auto i0) {
    for (int k = 0; k < nx_; ++k) row[k] = Apply<mode>(i0(k), row[k]);
  };
  if (left < 0) left = 0;
  if (right < 0) right = 0;
  const double* const P = profile;
  const bool sides = left > 0 && right > 0;

  if (!P && left == 0 && right == 0) return;  // no estimate: rows stay as they are

  if (!P && !sides) {
    // One side margin: its mean is the row's I0.
    const double width = left > 0 ? left : right;
    for (int y = y0; y <= y1; ++y) {
      float* row = rows[y];
      double sum = 0;
      ForMargin(nx, left, right, [&](int k) { sum += row[k]; });
      const double m = sum / width;
      CorrectRow(row, nx, [m](int) { return m; });
    }
  } else if (!P) {
    // Straight line a + b k through both side margins; the column sums are closed forms.
    const double l = left, n = left + right, w = nx, d = nx - right;
    const double S1 = 0.5 * (l * (l - 1) + w * (w - 1) - d * (d - 1));
    const double S2 =
        ((2 * l - 1) * l * (l - 1) + (2 * w - 1) * w * (w - 1) - (2 * d - 1) * d * (d - 1)) / 6;
    const double D = n * S2 - S1 * S1;
    for (int y = y0; y <= y1; ++y) {
      float* row = rows[y];
      double A = 0, B = 0;
      ForMargin(nx, left, right, [&](int k) {
        A += row[k];
        B += k * static_cast<double>(row[k]);
      });
      const double a = (S2 * A - S1 * B) / D, b = (n * B - S1 * A) / D;
      CorrectRow(row, nx, [a, b](int k) { return a + b * k; });
    }
  } else if (left == 0 && right == 0) {
    for (int y = y0; y <= y1; ++y) CorrectRow(rows[y], nx, [P](int k) { return P[k]; });
  } else if (!sides) {
    // The profile scaled to one side margin.
    double Q0 = 0;
    ForMargin(nx, left, right, [&](int k) { Q0 += P[k] * P[k]; });
    for (int y = y0; y <= y1; ++y) {
      float* row = rows[y];
      double A = 0;
      ForMargin(nx, left, right, [&](int k) { A += row[k] * P[k]; });
      const double s = A / Q0;
      CorrectRow(row, nx, [s, P](int k) { return s * P[k]; });
    }
  } else {
    // The profile weighted by a line a + b k, fitted over both side margins.
    double Q0 = 0, Q1 = 0, Q2 = 0;
    ForMargin(nx, left, right, [&](int k) {
      const double pp = P[k] * P[k];
      Q0 += pp;
      Q1 += k * pp;
      Q2 += static_cast<double>(k) * k * pp;
    });
    const double D = Q2 * Q0 - Q1 * Q1;
    for (int y = y0; y <= y1; ++y) {
      float* row = rows[y];
      double A = 0, B = 0;
      ForMargin(nx, left, right, [&](int k) {
        const double vp = row[k] * P[k];
        A += vp;
        B += k * vp;
      });
      const double a = (Q2 * A - Q1 * B) / D, b = (Q0 * B - Q1 * A) / D;
      CorrectRow(row, nx, [a, b, P](int k) { return (a + b * k) * P[k]; });
    }
  }
}

}  // namespace

void I0ColumnSums(int nx, const FloatImage& rows, int top, double* sums) {
  if (top <= 0) return;
  double* const P = sums;
  for (int k = 0; k < nx; ++k) P[k] = rows[0][k];
  for (int r = 1; r < top; ++r) {
    const float* row = rows[static_cast<std::size_t>(r)];
    for (int k = 0; k < nx; ++k) P[k] += row[k];
  }
}

void I0ProfileOfSums(int nx, int top, double* sums) {
  if (top <= 0) return;
  for (int k = 0; k < nx; ++k) sums[k] /= static_cast<double>(top);
}

void I0Profile(int nx, const FloatImage& rows, int top, double* profile) {
  // Column means of the top margin, each summed in row order.
  I0ColumnSums(nx, rows, top, profile);
  I0ProfileOfSums(nx, top, profile);
}

void I0Apply(I0Mode mode, int nx, int y0, int y1, FloatImage& rows, const double* profile,
             int left, int right) {
  if (mode == I0Mode::Offset)
    ApplyRows<I0Mode::Offset>(nx, y0, y1, rows, profile, left, right);
  else
    ApplyRows<I0Mode::Log>(nx, y0, y1, rows, profile, left, right);
}

void I0Correct(I0Mode mode, int nx, int y0, int y1, FloatImage& rows, int top, double* profile,
               int left, int right) {
  I0Profile(nx, rows, top, profile);
  I0Apply(mode, nx, y0, y1, rows, top > 0 ? profile : nullptr, left, right);
}
