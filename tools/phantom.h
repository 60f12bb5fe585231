// phantom: analytic parallel-beam scans of a phantom of ellipsoids and upright elliptic cylinders,
// for ctphantom (docs/ctphantom.md) and the tests that need data whose truth is known.
//
// Geometry, in one unit of length (the detector sample pitch is `pitch` of that unit):
//   - Object frame of view 0: x runs along the slice columns, y along the slice rows, z down the
//     detector rows; (0, 0, 0) lies on the rotation axis at the height of the middle detector row.
//   - View v lies at the angle t_v = angle0 * pi / 180 + v * pi / views. Its detector sample i
//     looks along the horizontal ray of the points p with
//     p.x * cos t_v - p.y * sin t_v = (i - rc) * pitch, so slice pixel (x, y) of a reconstruction
//     is the object point ((x - cx) * pitch, (y - cx) * pitch) with cx = (width - 1) / 2.
//   - Detector row j of view v sees the object height z = (j - shift_v - (height - 1) / 2) * pitch:
//     the sample moves up by dz rows over the views steps (shift_v = -v * dz / views), or in
//     whole-row steps that follow the reconstruction's row rule exactly (wholeRows).
#pragma once

#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace phantom {

constexpr double kPi = std::numbers::pi;

enum class Shape { Ellipsoid, Cylinder };

struct Body {
  Shape shape = Shape::Ellipsoid;
  double x = 0, y = 0, z = 0;  // centre in the object frame of view 0
  double a = 1, b = 1, c = 1;  // semi-axes: a along the direction phi, b across it, c vertical
                               // (for a cylinder, c is half its height)
  double phi = 0;              // rotation about the vertical axis, radians, from +x towards +y
  double value = 0;            // attenuation per unit length, or refractive-index decrement
};

struct Scan {
  int width = 512, height = 40, views = 360;
  double pitch = 1;   // detector sample pitch = slice pixel size, horizontal and vertical
  double rc = 255.5;  // detector column of the rotation axis
  double angle0 = 0;  // angle of view 0, degrees
  double dz = 0;      // vertical displacement over the views steps, detector rows
  // Views over 360 degrees instead of 180 (the axis may then lie near a row end: the phantom is
  // scaled to the larger side).
  bool full = false;
  // A tilted axis: its column moves by tilt over the detector's height, from the top row to the
  // bottom one; rc holds at the middle row.
  double tilt = 0;
  bool wholeRows = false;
  int sub = 1;  // sub-rays per detector sample across and along the rows (truth: per pixel edge)
  double drift = 0;  // amplitude of the smooth incident-intensity drift (0 .. 0.5)
  // Shape of the drift, set by MatchDriftToMargins: over the columns curved (2), linear (1) or
  // flat (0); over the rows linear or flat.
  int driftColumns = 2;
  bool driftRows = true;
  bool noise = false;
  std::uint64_t seed = 1;
  // Attenuation: open-beam intensity in counts.
  double i0 = 20000;
  // Refraction: profiles of the beam displacement on the detector, in detector samples.
  bool refraction = false;
  double sdd = 20000;       // sample-detector distance, same unit as pitch
  double background = 0.2;  // level of the profile background before the drift factors
  double sigma = 0.02;      // noise of the profiles, detector samples
  // Detector response (attenuation): each pixel's gain is 1 + gain * u and its dark offset
  // dark * (1 + u' / 2) counts, u and u' fixed per pixel in [-1, 1); 0 for none.
  double gain = 0;
  double dark = 0;
};

// Radius of the reconstruction circle in length units: min(rc, width - 1 - rc) * pitch; for a
// scan over 360 degrees, whose opposite views together see both sides, the larger of the two.
double CircleRadius(const Scan& scan);
// Detector column of the axis at detector row j (rc but for a tilted axis).
double AxisColumn(const Scan& scan, double j);

// Phantoms. "default": a big upright body with inner features of different values and small
// details near its edge, its top at least topAir free rows below the top of the image at every
// view; "sphere": one sphere on the axis at the middle row; "offcentre": one rotated ellipsoid off
// the axis; "none": empty. Values are attenuations per unit length, or decrements in refraction
// mode. False for an unknown name.
// contrast multiplies every value (1: as described; 20 makes the default phantom opaque, its
// thickest chords passing no counts).
bool MakePhantom(const std::string& name, const Scan& scan, int topAir, std::vector<Body>* bodies,
                 double contrast = 1);

// Parses "ellipsoid:x,y,z,a,b,c,phi,value" or "cylinder:..." (phi in degrees, lengths in the unit
// of the pitch). False when the text does not fit, a number exceeds 1e9 in magnitude or a semi-axis
// is below 1e-9.
bool ParseBody(const std::string& text, Body* body);

// Exact length of the chord of body along the horizontal ray at detector position s (length
// units from the axis) and height z (object frame) for a view at angle t.
double Chord(const Body& body, double s, double z, double t);

// Angle of view v in radians, as the reconstruction forms it (over 360 degrees for a full scan).
double ViewAngle(const Scan& scan, int v);
// Vertical position of the sample at view v, in detector rows (negative: moved up).
double Shift(const Scan& scan, int v);
// Height in the object frame that slice index i of a reconstruction shows.
double SliceHeight(const Scan& scan, int slice);
// Incident intensity (or profile background) factor of the drift at view v, column i, row j.
double DriftFactor(const Scan& scan, int v, int i, int j);

// Gain and dark offset of detector pixel (i, j) (1 and 0 without a detector response).
double PixelGain(const Scan& scan, int i, int j);
double DarkOffset(const Scan& scan, int i, int j);

// Frames without the sample: kind 0 a dark frame, 1 a flat with the beam of view 0, 2 a flat with
// the beam of the extra last file (the drift has moved on); k numbers the frames of a kind, and
// their noise differs from that of every view and of each other.
void ProjectFlat(const Scan& scan, int kind, int k, float* out);

// Pixel values of view v (0 .. views; the last one is the extra file): transmitted intensity, or
// beam displacement plus background. out holds height rows of width values.
void ProjectView(const Scan& scan, const std::vector<Body>& bodies, int v, float* out);

// The true map of slice index i: width x width values (row 0 first), each the mean of the
// attenuation (or decrement) over sub^3 points of its pixel and row; 0 outside the
// reconstruction circle, whose pixels follow the reconstruction's own rule.
std::vector<float> TruthSlice(const Scan& scan, const std::vector<Body>& bodies, int slice);

struct Margins {
  int top = 0, left = 0, right = 0;
};
// Margins free of the sample at every view, one row or column short of the shadow's reach.
Margins FreeMargins(const Scan& scan, const std::vector<Body>& bodies);
// Gives the drift only the shape that these margins can estimate exactly: a curved column profile
// needs the top margin, a linear one both side margins, a row gradient a side margin.
void MatchDriftToMargins(const Margins& margins, Scan* scan);

// Map of the 16-bit samples to intensity: value = offset + scale * sample.
struct PixelMap {
  double offset = 0, scale = 1;
};
PixelMap IntensityMap(const Scan& scan);

// Stores a little-endian uncompressed 16-bit grey TIFF (one strip) with description; a file
// that cannot be written completely ends the program with "<path> : file not stored.".
void StoreImageFile_U16(const char* path, int width, int height, const std::uint16_t* samples,
                        const char* description);

// Shortest text that reads back as the same double.
std::string Number(double v);

}  // namespace phantom
