/*
 * Reconstructs a square slice from a sinogram by filtered backprojection, with integer
 * interpolation. CBP filters the views, scales them to integers and has AddView sum them over the
 * circle from MakeCircle; the sums then return to float. Every K-th view forms one group with its
 * own scale.
 */
#include "reference.h"

#include <cmath>
#include <numbers>

namespace reference {

namespace {
constexpr double kPi = std::numbers::pi;
}

// The axis is at column -r0 and the radius reaches the nearer edge: nx = 5, r0 = -2 gives R = 2,
// and row 1 covers columns 1 to 3. Rows outside keep dH = -1, so loops over them do nothing.
Circle MakeCircle(int nx, double r0) {
  Circle c;
  c.H0.assign(nx, 0);
  c.dH.assign(nx, -1);
  const double cx = (nx - 1) * 0.5;
  const double R = cx - std::fabs(r0 + cx);
  if (R < 0) return c;
  c.v1 = static_cast<int>(std::ceil(cx - R));
  c.v2 = static_cast<int>(cx + R);
  double d = cx - c.v1;
  for (int y = c.v1; y <= c.v2; ++y) {
    const double hw = std::sqrt(R * R - d * d);
    c.H0[y] = static_cast<int>(std::ceil(cx - hw));
    c.dH[y] = static_cast<int>(cx + hw) - c.H0[y];
    d -= 1;
  }
  return c;
}

void AddView(int nx, const Circle& c, std::int64_t V, double theta,
             const std::vector<std::int32_t>& s, std::vector<std::int64_t>& cells, int y0, int y1) {
  if (y1 < 0) y1 = nx;
  const std::int64_t N1 = nx - 1;
  const std::int64_t sn = static_cast<std::int64_t>(std::floor(262144.0 * std::sin(theta) + 0.5));
  const std::int64_t cs = static_cast<std::int64_t>(std::floor(262144.0 * std::cos(theta) + 0.5));
  std::int64_t B = ((sn - cs) * N1 + 1) / 2;
  B = B - c.v1 * sn - V;
  // B steps in the loop header so that rows skipped by y0 and y1 still advance it.
  for (int y = c.v1; y <= c.v2; ++y, B -= sn) {
    if (y < y0 || y >= y1) continue;
    std::int64_t u = cs * c.H0[y] + B;
    for (int x = c.H0[y]; x <= c.H0[y] + c.dH[y]; ++x) {
      // Positions have 18 fraction bits; the top 9 weight the interpolation, so cells gain a
      // factor of 512.
      const std::int64_t i = u >> 18;
      const std::int64_t w = (u >> 9) & 511;
      cells[static_cast<std::size_t>(y - y0) * nx + x] +=
          s.at(i) * 512 + w * (s.at(i + 1) - s.at(i));
      u += cs;
    }
  }
}

FloatImage CBP(const FloatImage& p, int K, double dr, double r0, double t0, double (*h)(int)) {
  const int nx = static_cast<int>(p.nx()), M = static_cast<int>(p.ny());
  const int L = cbp::HalfLength(nx), L2 = 2 * L;
  const double dt = kPi / M;
  std::vector<cbp::Complex> E(L2), G(L2), z(L2);
  cbp::MakeTwiddles(L2, E.data());
  cbp::MakeSpectrum(L2, h, E.data(), z.data(), G.data());
  const Circle circle = MakeCircle(nx, r0);

  FloatImage sum;
  sum.Allocate(nx, nx);
  for (int t = 0; t < K; ++t) {
    std::vector<std::int64_t> cells(static_cast<std::size_t>(nx) * nx, 0);
    // The -1 matches the zero put before each row in s: with r0 = -2 the axis falls on s[3], which
    // holds q[j][2].
    const std::int64_t V = static_cast<std::int64_t>(std::floor((r0 - 1) * 262144.0 + 0.5));
    std::vector<std::vector<float>> q;
    float m = 0;
    for (int v = t; v < M; v += K) {
      q.emplace_back(nx);
      cbp::FilterRow(nx, E.data(), G.data(), p[v], z.data(), q.back().data());
      for (float x : q.back()) m = std::fmax(m, std::fabs(x));
    }
    const double a = 1024.0 / m;
    std::size_t j = 0;
    for (int v = t; v < M; v += K, ++j) {
      std::vector<std::int32_t> s(nx + 2, 0);
      // An all-zero group would make a infinite, so s stays zero.
      if (m != 0)
        for (int k = 0; k < nx; ++k)
          s[1 + k] = static_cast<std::int32_t>(std::floor(q[j][k] * a + 0.5));
      AddView(nx, circle, V, v * dt + t0, s, cells);
    }
    // 2^-19 undoes the 1024 in a and the 512 in AddView.
    const double f = m * dt / (L2 * dr) * std::ldexp(1.0, -19);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const float value = static_cast<float>(static_cast<double>(cells[c]) * f);
      sum.data()[c] = t == 0 ? value : sum.data()[c] + value;
    }
  }
  return sum;
}

}  // namespace reference
