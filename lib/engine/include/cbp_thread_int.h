// cbp_thread_int: convolution back projection of one square slice of nx x nx pixels from a
// sinogram of M views of nx detector samples, the views spread evenly over 180 degrees.
//
// Every view is filtered with the program's kernel by FFT convolution, quantised to small
// integers and back-projected in fixed point onto the pixels of the reconstruction circle. The
// views are dealt to K workers (view v goes to worker v mod K); K comes from the environment
// variable CBP_THREADS (default 2). Worker 0 runs on the calling thread, workers 1 .. K-1 on
// threads that each CBP call starts and joins, so no worker outlives a call.
//
// The back projection and the row filter run on the fastest path the processor offers (AVX-512,
// AVX2 or plain C++), all giving the same bits. CBP_PLAIN=1 in the environment (any value but ""
// or "0") forces the plain path on any processor, to check the vector paths against it.
//
// Life cycle of the program's engine (InitCBP, CBP, TermCBP: one per process, not reentrant):
//   FloatImage* sino = InitCBP(nx, M);         // null: no memory for the engine
//   ... fill every row of *sino (M rows of nx floats) ...
//   const FloatImage& slice = CBP(dr, r0, t0); // as often as wanted, the sinogram is only read
//   ... copy slice before the next CBP or TermCBP call ...
//   TermCBP();
//
// Ownership: the sinogram returned by InitCBP and the slice returned by CBP belong to the engine.
// The caller never frees them. The sinogram stays valid until TermCBP; the slice rows are
// overwritten by the next CBP call and released by TermCBP, so a caller that hands a slice to a
// storing thread copies it first.
//
// The program's engine tabulates CBPKernel, fixed when a program is built by linking exactly one
// kernel object library (lib/engine/CMakeLists.txt):
//   cbp_kernel_chesler  -> CBPKernel = Chesler   (dravik, dravik_sweep)
//   cbp_kernel_dpc_r    -> CBPKernel = DPC_R     (dravik_phase)
// e.g. target_link_libraries(dravik PRIVATE drive i0c_log cbp_kernel_chesler). A program that
// calls InitCBP without one fails to link (undefined CBPKernel); one with two fails as well.
#pragma once

#include <cstdint>
#include <memory>

#include "image.h"

// Attenuation kernels, sampled at unit spacing: k is a signed offset in detector samples.
double Ramachandran(int k);
double Shepp(int k);
double Chesler(int k);

// The program's kernel (see above). Called only by InitCBP, for offsets -L .. L-1.
double CBPKernel(int k);

// Sets the engine up for a detector width nx and M views: reads CBP_THREADS, allocates every
// buffer and tabulates the kernel spectrum. Returns the sinogram, M rows of nx floats, not
// initialised: the caller fills every row before calling CBP. Returns null when memory is
// lacking. CBP_THREADS below 1 (text without digits counts as 0) or M < K ends the program with
// "bad number of CBP_THREADS.".
FloatImage* InitCBP(int nx, int M);

// The check InitCBP makes first, for a caller that sets the engine up later or in another
// process: returns K from CBP_THREADS, or ends the program with "bad number of CBP_THREADS." when
// K < 1 or M < K.
int CheckCBPThreads(int M);

// The bytes InitCBP allocates for a width nx, M views and K workers, the sinogram and the
// workers' slices included; 0 when they cannot be represented. Memory planning only.
std::uint64_t CBPBytes(int nx, int M, int K);

// Reconstructs the sinogram as it stands and returns the nx x nx slice, row 0 first.
//   dr: detector sampling interval, divisor of the result (values are per unit of that length);
//   r0: radial position of detector sample 0 relative to the rotation axis, in samples (-RC);
//   t0: angle of view 0 in radians; view v lies at t0 + v*pi/M.
// Pixels outside the reconstruction circle (centre (nx-1)/2, radius min(RC, nx-1-RC)) are 0.
// sinogramUnchanged: the caller has not written the sinogram since the previous call, so the
// filtered views of that call (which do not depend on dr, r0 or t0) are used again instead of
// filtering every view anew; the slice is bit for bit the one a full call gives. A sweep over
// rotation centres passes true from its second centre on. Ignored when nothing was filtered yet.
// Thread failures end the program with "can not create CBP_thread." or
// "can not join CBP_thread.".
const FloatImage& CBP(double dr, double r0, double t0, bool sinogramUnchanged = false);

// Rows v1 .. v2 of the reconstruction circle of an nx x nx slice whose detector sample 0 lies at
// r0 (centre (nx-1)/2, radius min(RC, nx-1-RC) with RC = -r0), and per row y the first column
// H0[y] and the last minus the first dH[y] (H0 and dH hold nx entries). No row (v1 = 0, v2 = -1)
// when the axis projects off the detector or r0 is not a number. Every engine fills this circle.
void ReconstructionCircle(int nx, double r0, int* v1, int* v2, int* H0, int* dH);

// Releases everything InitCBP allocated; every image handed out becomes invalid.
void TermCBP();

// CBP_THREADS as a number (2 when unset; text without a leading number gives 0).
int CBPThreadCount();

namespace cbp {
enum class Path;
}

// An engine of its own: the same reconstruction as InitCBP / CBP / TermCBP, bit for bit at the
// same worker count, with the kernel and the worker count given by the caller instead of fixed at
// link time and taken from the environment. Engines share nothing, so two threads may each run
// their own at once; one engine is used by one thread at a time.
class CBPEngine {
 public:
  CBPEngine();
  ~CBPEngine();
  CBPEngine(const CBPEngine&) = delete;
  CBPEngine& operator=(const CBPEngine&) = delete;

  // As InitCBP with K = workers and the kernel sampled by kernel (e.g. Chesler, DPC_R): workers
  // below 1 or above M end with "bad number of CBP_THREADS."; null when memory is lacking.
  FloatImage* Init(int nx, int M, int workers, double (*kernel)(int));
  // As CBP; the slice belongs to the engine until the next Run or Term.
  const FloatImage& Run(double dr, double r0, double t0, bool sinogramUnchanged = false);
  // As TermCBP.
  void Term();

  // The back projection path (cbp_detail.h), for the engine's tests and benchmarks.
  void UsePath(cbp::Path p);
  cbp::Path CurrentPath() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};
