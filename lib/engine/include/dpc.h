// dpc: refraction kernels for differential phase contrast profiles, and the cosine integral that
// DPC_S needs. All three kernels are odd in k (h(-k) = -h(k), h(0) = 0) and sampled at unit
// spacing, with the signature of the attenuation kernels of cbp_thread_int.
#pragma once

double DPC_R(int k);
double DPC_S(int k);
double DPC_C(int k);

// Cosine integral Ci(x) for x > 0, from two rational approximations split at x = 4.
double Ci(double x);
