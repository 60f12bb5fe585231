/*
 * Computes odd kernels of a signed integer offset, and the cosine integral that one of them needs.
 * DPC_R and DPC_C are closed forms chosen by the parity of the offset; DPC_S combines a logarithm
 * with two values of Ci, which evaluates rational approximations from the coefficient tables. No
 * state is kept.
 */
#include "dpc.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double kPi2 = std::numbers::pi * std::numbers::pi;
constexpr double kTwoPi2 = 2.0 * kPi2;
constexpr double kEuler = 0.5772156649015329;

// Horner's rule, highest coefficient first.
template <int Count>
double Poly(const double (&c)[Count], double y) {
  double r = c[Count - 1];
  for (int i = Count - 2; i >= 0; --i) r = r * y + c[i];
  return r;
}

// Coefficients in increasing powers of y.
constexpr double kN[] = {-0.25,
                         0.007518515244388983,
                         -0.0001275283422402677,
                         1.052973638462392e-6,
                         -4.68889508144848e-9,
                         1.0648080289118924e-11,
                         -9.937284888575855e-15};
// The constant term 1 is not stored here; Ci adds it, so entry 0 belongs to y.
constexpr double kD[] = {0.011592605689110734,  6.721268008142544e-5,   2.5553327708612963e-7,
                         6.970712957609589e-10, 1.3853635277277863e-12, 1.8910605471305976e-15,
                         1.3975961673137686e-18};
constexpr double kA[] = {744.4370681619367,  196396.37289514687, 23775031.012543183,
                         1430734038.2127464, 43373623887.04325,  640533830574.022,
                         4209681805710.7695, 10079518298036.857, 4948166881999.52,
                         -494701168645.41595};
constexpr double kB[] = {746.4370681619276,  197865.24703158395, 24153567.016512685,
                         1474789521.9298546, 45859511584.77658,  708501308149.5154,
                         5060844645934.751,  14346854917158.102, 11153549350991.426};
constexpr double kC[] = {813.5952011516862,  235239.1816264782,  31255757.079577874,
                         2062975951.4676335, 68305220542.3625,   1090495284503.6278,
                         7576645832578.344,  18100448746466.457, 6432916131430.495,
                         -1365171376708.7168};
constexpr double kE[] = {819.5952011514515,  240036.75283557878, 32602666.164709084,
                         2233555432.7809935, 78746501734.183,    1398667106964.1458,
                         11716472337173.66,  40183908730765.664, 39965325788749.08};

}  // namespace

double DPC_R(int k) {
  // Catches k = 0 before the division; negative odd k leaves remainder -1 and goes on to a
  // negative result.
  if (k % 2 == 0) return 0.0;
  return 1.0 / (k * kPi2);
}

double DPC_C(int k) {
  if (k == 0) return 0.0;
  if (k % 2 != 0) return (1.0 / k) / kTwoPi2;
  // Formed in double because k * k overflows int from 46341 on. Only even k arrive, so kk - 1 is
  // at least 3.
  const double kk = static_cast<double>(k) * k;
  return (k / (kk - 1.0)) / kTwoPi2;
}

double DPC_S(int k) {
  // Both are odd, hence at least 1, which keeps log and Ci finite. Negating k swaps them and flips
  // the sign; k = 0 gives 1 and 1, so 0.
  const double lo = std::fabs(2.0 * k - 1.0);
  const double hi = std::fabs(2.0 * k + 1.0);
  return (std::log(hi / lo) + Ci(lo * std::numbers::pi * 0.5) - Ci(hi * std::numbers::pi * 0.5)) /
         kTwoPi2;
}

// Needs x > 0 because of the logarithm; DPC_S passes at least pi/2.
double Ci(double x) {
  if (x <= 4.0) {
    const double y = x * x;
    return kEuler + std::log(x) + y * Poly(kN, y) / (1.0 + y * Poly(kD, y));
  }
  // Here y is the reciprocal square, so for large x f approaches 1/x and g approaches 1/x^2.
  const double y = 1.0 / (x * x);
  const double s = std::sin(x), c = std::cos(x);
  const double f = (1.0 + y * Poly(kA, y)) / (x * (1.0 + y * Poly(kB, y)));
  const double g = y * (1.0 + y * Poly(kC, y)) / (1.0 + y * Poly(kE, y));
  return f * s - g * c;
}
