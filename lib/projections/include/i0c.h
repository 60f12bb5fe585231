// i0c: normalises the rows of one projection by an estimate of the incident intensity I0.
//
// I0 is estimated per row from the margins the sample does not shadow: the mean profile of the
// top rows, and the left and right columns of the row itself (means, or least-squares fits of a
// line and/or a scale of the profile, depending on which margins are present). How the estimate is
// applied is the caller's choice (I0Correct), or for I0Correction fixed when the program is built
// by the object library it links (exactly one):
//   i0c_log     (I0Mode::Log)     sample v becomes ln(I0 / v), or 0 unless both I0 and v are > 0;
//   i0c_offset  (I0Mode::Offset)  sample v becomes v - I0.
// With no margin at all the rows are left exactly as they are. Allocates nothing, keeps no state.
#pragma once

#include "image.h"

// Corrects rows y0 .. y1 (inclusive; none when y1 < y0) of rows in place, nx samples each.
// top:     rows 0 .. top-1 form the top margin (top <= 0: none); they enter the profile with their
//          values before any row is corrected.
// profile: caller's scratch of nx doubles, filled with the top-margin column means when top > 0;
//          untouched (and may be null) otherwise.
// left, right: widths of the side margins (<= 0: none).
// The caller guarantees top < image height, left + right < nx and 0 <= y0, y1 < image height.
void I0Correction(int nx, int y0, int y1, FloatImage& rows, int top, double* profile, int left,
                  int right);

// The same in its two steps, for a caller that keeps each view's profile (a volume made in ranges
// reads the top margin once per run, not once per range): I0Profile (below) makes the profile of
// the top rows, I0CorrectionApply corrects rows y0 .. y1 with it (profile null: no top
// margin). I0Correction is exactly the one followed by the other.
void I0CorrectionApply(int nx, int y0, int y1, FloatImage& rows, const double* profile, int left,
                       int right);

// The profile step, the same for both variants: profile[k] becomes the mean of rows 0 .. top-1
// in column k, summed in row order; nothing happens when top <= 0.
void I0Profile(int nx, const FloatImage& rows, int top, double* profile);
// I0Profile in its two steps, for a caller that keeps the sums (which are smaller to store
// exactly than the means): sums[k] becomes the sum of rows 0 .. top-1 in column k, in row order;
// then each sum becomes the mean. Nothing happens when top <= 0.
void I0ColumnSums(int nx, const FloatImage& rows, int top, double* sums);
void I0ProfileOfSums(int nx, int top, double* sums);

enum class I0Mode { Log, Offset };
// The same with the variant chosen at run time: I0Correct is I0Profile, then I0Apply.
void I0Correct(I0Mode mode, int nx, int y0, int y1, FloatImage& rows, int top, double* profile,
               int left, int right);
void I0Apply(I0Mode mode, int nx, int y0, int y1, FloatImage& rows, const double* profile,
             int left, int right);
