// A program linked with cbp_kernel_dpc_r tabulates DPC_R: a constant view filters to values of
// opposite signs at the two ends, so a constant sinogram reconstructs to an odd slice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "cbp_thread_int.h"
#include "dpc.h"

namespace {

TEST(KernelChoice, RefractionProgramUsesDPC_R) {
  for (int k = -5; k <= 5; ++k) EXPECT_EQ(CBPKernel(k), DPC_R(k)) << k;

  setenv("CBP_THREADS", "1", 1);
  const int nx = 21;
  FloatImage* p = InitCBP(nx, 1);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < nx; ++i) (*p)[0][i] = 1.0f;
  const FloatImage& slice = CBP(1.0, -10.0, 0.0);
  EXPECT_NEAR(slice[10][10], 0.0f, 1e-4f * std::fabs(slice[10][3]));
  EXPECT_NE(slice[10][3], 0.0f);
  EXPECT_NEAR(slice[10][3], -slice[10][17], 1e-3f * std::fabs(slice[10][3]));
  TermCBP();
}

}  // namespace
