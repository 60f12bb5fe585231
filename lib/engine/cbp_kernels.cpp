// The attenuation kernels. Every value is formed in double: k*k as an int would overflow for
// wide detectors long before the kernel table ends.
#include <numbers>

#include "cbp_thread_int.h"

namespace {
constexpr double kPi2 = std::numbers::pi * std::numbers::pi;
constexpr double kTwoPi2 = 2.0 * kPi2;
}  // namespace

double Ramachandran(int k) {
  if (k == 0) return 0.25;
  if (k % 2 == 0) return 0.0;
  const double kk = static_cast<double>(k) * k;
  return -1.0 / (kPi2 * kk);
}

double Shepp(int k) {
  const double kk = static_cast<double>(k) * k;
  return 2.0 / (kPi2 * (1.0 - 4.0 * kk));
}

double Chesler(int k) {
  if (k == 0) return 0.07433940817883111;
  if (k == 1 || k == -1) return 0.011839408178831112;
  const double kk = static_cast<double>(k) * k;
  if (k % 2 != 0) return -1.0 / (kTwoPi2 * kk);
  return -(kk + 1.0) / (kTwoPi2 * ((kk - 1.0) * (kk - 1.0)));
}
