#include "phantom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "error.h"

namespace phantom {

namespace {

// Per view and body: what the chords of every row need.
struct Projected {
  double sc;    // detector position of the centre (length units)
  double w0;    // half-width of the full cross-section's shadow
  double coef;  // chord = coef * sqrt(w^2 - (s - sc)^2), with w the shadow half-width at a height
};

Projected Project(const Body& b, double t) {
  const double ca = std::cos(t + b.phi), sa = std::sin(t + b.phi);
  const double w2 = b.a * b.a * ca * ca + b.b * b.b * sa * sa;
  return {b.x * std::cos(t) - b.y * std::sin(t), std::sqrt(w2), 2 * b.a * b.b / w2};
}

// Scale of the horizontal cross-section at height z relative to the full one (0: none).
double SectionScale(const Body& b, double z) {
  const double u = (z - b.z) / b.c;
  if (b.shape == Shape::Cylinder) return std::fabs(u) < 1 ? 1 : 0;
  return u * u < 1 ? std::sqrt(1 - u * u) : 0;
}

bool Inside(const Body& b, double x, double y, double z) {
  const double dx = x - b.x, dy = y - b.y;
  const double cp = std::cos(b.phi), sp = std::sin(b.phi);
  const double u = (dx * cp + dy * sp) / b.a, v = (-dx * sp + dy * cp) / b.b, w = (z - b.z) / b.c;
  if (b.shape == Shape::Cylinder) return u * u + v * v < 1 && std::fabs(w) < 1;
  return u * u + v * v + w * w < 1;
}

// Adds value * chord for the detector positions s_k = (k + offset - rc) * pitch, k = 0 .. n-1.
void AddChords(const Body& b, const Projected& pr, double z, const Scan& scan, double offset, int n,
               int stride, double* acc) {
  const double k = SectionScale(b, z);
  if (k == 0) return;
  const double w = k * pr.w0, w2 = w * w, P = scan.pitch;
  const double lo = std::floor(scan.rc - offset + (pr.sc - w) / P) - 1;
  const double hi = std::ceil(scan.rc - offset + (pr.sc + w) / P) + 1;
  const int k0 = static_cast<int>(std::clamp(lo, 0.0, static_cast<double>(n)));
  const int k1 = static_cast<int>(std::clamp(hi, -1.0, static_cast<double>(n - 1)));
  for (int i = k0; i <= k1; ++i) {
    const double d = (i + offset - scan.rc) * P - pr.sc;
    const double q = w2 - d * d;
    if (q > 0) acc[static_cast<std::size_t>(i) * stride] += b.value * pr.coef * std::sqrt(q);
  }
}

// splitmix64: a small generator whose stream is fixed by the seed and the view alone, so the
// noise does not depend on how views are dealt to threads.
class Random {
 public:
  Random(std::uint64_t seed, int view)
      : s_(seed * 0x9E3779B97F4A7C15ull ^
           (static_cast<std::uint64_t>(view) + 1) * 0xD1B54A32D192ED03ull) {}
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Gauss() {
    const double u = 1 - Uniform(), v = Uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * kPi * v);
  }
  double Poisson(double mean) {
    if (!(mean > 0)) return 0;
    if (mean < 30) {
      const double limit = std::exp(-mean);
      double p = 1;
      int k = -1;
      do {
        ++k;
        p *= Uniform();
      } while (p > limit);
      return k;
    }
    return std::max(0.0, std::round(mean + std::sqrt(mean) * Gauss()));
  }

 private:
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t s_;
};

double SubOffset(int k, int n) { return (k + 0.5) / n - 0.5; }

// Row of the middle of the detector, where z = 0 at view 0.
double MiddleRow(const Scan& scan) { return (scan.height - 1) * 0.5; }

double Rows(const Scan& scan, double rows) { return rows * scan.pitch; }

Body Upright(Shape shape, double R, double x, double y, double a, double b, double phiDeg,
             double topZ, double bottomZ, double value) {
  Body body;
  body.shape = shape;
  body.x = x * R;
  body.y = y * R;
  body.a = a * R;
  body.b = b * R;
  body.phi = phiDeg * kPi / 180;
  body.z = 0.5 * (topZ + bottomZ);
  body.c = std::max(0.5 * (bottomZ - topZ), 1e-9);
  body.value = value;
  return body;
}

}  // namespace

double CircleRadius(const Scan& scan) {
  const double left = scan.rc, right = scan.width - 1 - scan.rc;
  return (scan.full ? std::max(left, right) : std::min(left, right)) * scan.pitch;
}

double AxisColumn(const Scan& scan, double j) {
  if (scan.tilt == 0 || scan.height < 2) return scan.rc;
  return scan.rc + scan.tilt * (j - MiddleRow(scan)) / (scan.height - 1);
}

bool MakePhantom(const std::string& name, const Scan& scan, int topAir, std::vector<Body>* bodies,
                 double contrast) {
  const double R = CircleRadius(scan);
  // Relative values: attenuation per unit length in units of 1/R (a line integral of about 2 *
  // value through a body of radius R), decrements in units of 1e-6.
  const double unit = (scan.refraction ? 1e-6 : 1 / R) * contrast;
  if (name == "none") return true;
  if (name == "sphere") {
    Body b;
    b.a = b.b = b.c = 0.5 * R;
    b.value = unit;
    bodies->push_back(b);
    return true;
  }
  if (name == "offcentre") {
    Body b;
    b.x = 0.30 * R;
    b.y = -0.20 * R;
    b.a = 0.35 * R;
    b.b = 0.18 * R;
    b.c = 0.5 * R;
    b.phi = 30 * kPi / 180;
    b.value = unit;
    bodies->push_back(b);
    return true;
  }
  if (name != "default") return false;

  // Vertical layout in detector rows of view 0: the body's top stays below topAir rows at every
  // view, its bottom reaches past the last row that any view shows.
  const double H = scan.height, up = std::max(scan.dz, 0.0) + 1;
  const double topRow = topAir + 0.5 + up;
  const double bottomRow = H - 1 + std::fabs(scan.dz) + 3;
  auto z = [&](double row) { return Rows(scan, row - MiddleRow(scan)); };
  const double top = z(topRow), bottom = z(std::max(bottomRow, topRow + 1));
  const double middle = z(std::max(MiddleRow(scan), topRow + 1));
  auto add = [&](Shape s, double x, double y, double a, double b, double phi, double t0, double t1,
                 double v) { bodies->push_back(Upright(s, R, x, y, a, b, phi, t0, t1, v * unit)); };
  const Shape C = Shape::Cylinder;

  add(C, 0.03, -0.02, 0.80, 0.70, 15, top, bottom, 0.8);              // the body
  add(C, -0.30, -0.15, 0.28, 0.16, 35, z(topRow + 1), bottom, -0.5);  // a soft region
  add(C, 0.32, 0.22, 0.13, 0.09, -20, middle, bottom, 1.2);           // a dense rod from mid-height
  add(C, -0.22, 0.30, 0.11, 0.03, 60, top, bottom, 0.9);              // a thin flat rod
  add(C, -0.58, -0.05, 0.05, 0.05, 0, top, bottom, 0.12);             // low contrast
  add(C, -0.05, -0.55, 0.06, 0.06, 0, top, bottom, -0.15);            // a low-contrast hole
  // Resolution dots near the edge, radii 0.035 .. 0.012 R.
  const double radii[] = {0.035, 0.025, 0.018, 0.012};
  for (int k = 0; k < 4; ++k) {
    const double angle = (-30 + 12 * k) * kPi / 180;
    add(C, 0.03 + 0.64 * std::cos(angle), -0.02 + 0.64 * std::sin(angle), radii[k], radii[k], 0,
        z(topRow + 2), bottom, 1.5);
  }
  // A sphere and a flat ellipsoid that appear only in some slices.
  const double r = std::min(0.12 * R, Rows(scan, 0.3 * H));
  Body sphere;
  sphere.x = 0.02 * R;
  sphere.y = 0.42 * R;
  sphere.a = sphere.b = sphere.c = r;
  sphere.z = std::max(z(0.6 * H), top + r + scan.pitch);
  sphere.value = 0.6 * unit;
  bodies->push_back(sphere);
  Body flat;
  flat.x = 0.35 * R;
  flat.y = -0.30 * R;
  flat.a = 0.12 * R;
  flat.b = 0.08 * R;
  flat.c = Rows(scan, std::max(0.2 * H, 1.0));
  flat.phi = 45 * kPi / 180;
  flat.z = std::max(z(topRow + 0.35 * H), top + flat.c + scan.pitch);
  flat.value = 0.5 * unit;
  bodies->push_back(flat);
  return true;
}

bool ParseBody(const std::string& text, Body* body) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon);
  if (kind == "ellipsoid")
    body->shape = Shape::Ellipsoid;
  else if (kind == "cylinder")
    body->shape = Shape::Cylinder;
  else
    return false;
  double v[8];
  const char* p = text.c_str() + colon + 1;
  for (int k = 0; k < 8; ++k) {
    char* end = nullptr;
    v[k] = std::strtod(p, &end);
    if (end == p || !(std::fabs(v[k]) <= 1e9)) return false;
    if (*end != (k < 7 ? ',' : '\0')) return false;
    p = end + (k < 7 ? 1 : 0);
  }
  if (!(v[3] >= 1e-9 && v[4] >= 1e-9 && v[5] >= 1e-9)) return false;
  body->x = v[0];
  body->y = v[1];
  body->z = v[2];
  body->a = v[3];
  body->b = v[4];
  body->c = v[5];
  body->phi = v[6] * kPi / 180;
  body->value = v[7];
  return true;
}

double Chord(const Body& body, double s, double z, double t) {
  const double k = SectionScale(body, z);
  if (k == 0) return 0;
  const Projected pr = Project(body, t);
  const double w = k * pr.w0, d = s - pr.sc;
  return d * d < w * w ? pr.coef * std::sqrt(w * w - d * d) : 0;
}

double ViewAngle(const Scan& scan, int v) {
  return v * ((scan.full ? 2 * kPi : kPi) / scan.views) + scan.angle0 * kPi / 180;
}

double Shift(const Scan& scan, int v) {
  if (scan.dz == 0) return 0;
  const double delta = scan.dz / scan.views;
  if (!scan.wholeRows) return -v * delta;
  // The reconstruction takes view v of slice i from row i + floor(c0 - v * delta); shifting the
  // sample by exactly that many rows keeps one object plane on those rows.
  const double c0 = scan.dz < 0 ? 0.5 + scan.dz : 0.5;
  return std::floor(c0 - v * delta) - (c0 - 0.5);
}

double SliceHeight(const Scan& scan, int slice) {
  const double c0 = scan.dz < 0 ? 0.5 + scan.dz : 0.5;
  return Rows(scan, slice + (c0 - 0.5) - MiddleRow(scan));
}

double DriftFactor(const Scan& scan, int v, int i, int j) {
  const double A = scan.drift;
  if (A == 0) return 1;
  const double f = static_cast<double>(v) / scan.views;
  const double g = 1 + A * (0.6 * std::sin(2 * kPi * 1.5 * f + 0.3) - 0.4 * f);
  const double x = static_cast<double>(i) / scan.width;
  const double c = scan.driftColumns == 2   ? 1 + A * std::cos(2 * kPi * 0.8 * x + 0.5 + f)
                   : scan.driftColumns == 1 ? 1 + A * (x - 0.5) * (1 - f)
                                            : 1;
  const double r =
      scan.driftRows ? 1 + A * (j - MiddleRow(scan)) / scan.height * (0.5 + 0.5 * f) : 1;
  return g * c * r;
}

// A fixed number in [-1, 1) for detector pixel (i, j) and a salt: the same detector in every run.
static double PixelNumber(int i, int j, std::uint64_t salt) {
  std::uint64_t z = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32 ^
                     static_cast<std::uint32_t>(j)) *
                        0x9E3779B97F4A7C15ull +
                    salt;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-52 - 1;
}

double PixelGain(const Scan& scan, int i, int j) {
  return scan.gain == 0 ? 1 : 1 + scan.gain * PixelNumber(i, j, 0x6A09E667F3BCC908ull);
}

double DarkOffset(const Scan& scan, int i, int j) {
  return scan.dark == 0 ? 0 : scan.dark * (1 + 0.5 * PixelNumber(i, j, 0xBB67AE8584CAA73Bull));
}

void ProjectFlat(const Scan& scan, int kind, int k, float* out) {
  const int W = scan.width, H = scan.height;
  const int v = kind == 2 ? scan.views : 0;
  Random random(scan.seed, -1 - kind * 1000000 - k);
  for (int j = 0; j < H; ++j)
    for (int i = 0; i < W; ++i) {
      double value = DarkOffset(scan, i, j);
      if (kind != 0) value += scan.i0 * DriftFactor(scan, v, i, j) * PixelGain(scan, i, j);
      if (scan.noise) value = random.Poisson(value);
      out[static_cast<std::size_t>(j) * W + i] = static_cast<float>(value);
    }
}

void ProjectView(const Scan& scan, const std::vector<Body>& bodies, int v, float* out) {
  const int W = scan.width, H = scan.height, S = scan.sub;
  const double t = ViewAngle(scan, v), shift = Shift(scan, v);
  std::vector<Projected> pr;
  pr.reserve(bodies.size());
  for (const Body& b : bodies) pr.push_back(Project(b, t));
  Random random(scan.seed, v);

  // Attenuation: line integrals of S x S rays per sample, averaged as intensities. Refraction:
  // the phase integral at the W + 1 sample edges, whose differences are the exact mean of its
  // derivative over each sample, averaged over S heights.
  const std::size_t n =
      scan.refraction ? static_cast<std::size_t>(W) + 1 : static_cast<std::size_t>(W) * S;
  std::vector<double> line(n), acc(static_cast<std::size_t>(W));
  Scan rowScan = scan;  // the axis column of a tilted axis changes from row to row
  for (int j = 0; j < H; ++j) {
    rowScan.rc = AxisColumn(scan, j);
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int hz = 0; hz < S; ++hz) {
      const double z = Rows(scan, (j - shift) + SubOffset(hz, S) - MiddleRow(scan));
      std::fill(line.begin(), line.end(), 0.0);
      for (std::size_t k = 0; k < bodies.size(); ++k) {
        if (scan.refraction) {
          AddChords(bodies[k], pr[k], z, rowScan, -0.5, W + 1, 1, line.data());
        } else {
          for (int h = 0; h < S; ++h)
            AddChords(bodies[k], pr[k], z, rowScan, SubOffset(h, S), W, S, line.data() + h);
        }
      }
      for (int i = 0; i < W; ++i) {
        if (scan.refraction) {
          acc[i] += line[i + 1] - line[i];
        } else {
          for (int h = 0; h < S; ++h)
            acc[i] += std::exp(-line[static_cast<std::size_t>(i) * S + h]);
        }
      }
    }
    float* row = out + static_cast<std::size_t>(j) * W;
    for (int i = 0; i < W; ++i) {
      double value;
      if (scan.refraction) {
        // Beam displacement in detector samples towards higher columns: the refraction angle
        // -d(phase integral)/ds times the distance to the detector, over the pitch.
        const double slope = acc[i] / (S * scan.pitch);
        value = -scan.sdd / scan.pitch * slope + scan.background * DriftFactor(scan, v, i, j);
        if (scan.noise) value += scan.sigma * random.Gauss();
      } else {
        value = scan.i0 * DriftFactor(scan, v, i, j) * acc[i] / (S * S);
        if (scan.gain != 0 || scan.dark != 0)
          value = value * PixelGain(scan, i, j) + DarkOffset(scan, i, j);
        if (scan.noise) value = random.Poisson(value);
      }
      row[i] = static_cast<float>(value);
    }
  }
}

std::vector<float> TruthSlice(const Scan& scan, const std::vector<Body>& bodies, int slice) {
  const int W = scan.width, S = scan.sub;
  std::vector<float> out(static_cast<std::size_t>(W) * W, 0.0f);
  const double cx = (W - 1) * 0.5;
  const double R = cx - std::fabs(-scan.rc + cx);
  if (!(R >= 0)) return out;
  const int v1 = static_cast<int>(std::ceil(cx - R)), v2 = static_cast<int>(cx + R);
  const double z0 = SliceHeight(scan, slice);
  double d = cx - v1;
  for (int y = v1; y <= v2; ++y, d -= 1.0) {
    const double hw = std::sqrt(R * R - d * d);
    const int x0 = static_cast<int>(std::ceil(cx - hw)), x1 = static_cast<int>(cx + hw);
    for (int x = x0; x <= x1; ++x) {
      double sum = 0;
      for (int kz = 0; kz < S; ++kz)
        for (int ky = 0; ky < S; ++ky)
          for (int kx = 0; kx < S; ++kx) {
            const double px = (x + SubOffset(kx, S) - cx) * scan.pitch;
            const double py = (y + SubOffset(ky, S) - cx) * scan.pitch;
            const double pz = z0 + SubOffset(kz, S) * scan.pitch;
            for (const Body& b : bodies)
              if (Inside(b, px, py, pz)) sum += b.value;
          }
      out[static_cast<std::size_t>(y) * W + x] = static_cast<float>(sum / (S * S * S));
    }
  }
  return out;
}

Margins FreeMargins(const Scan& scan, const std::vector<Body>& bodies) {
  const int W = scan.width, H = scan.height;
  Margins m;
  if (bodies.empty()) {
    m.top = H - 1;
    m.left = m.right = (W - 1) / 2;
    return m;
  }
  double reach = 0, zmin = std::numeric_limits<double>::infinity();
  for (const Body& b : bodies) {
    reach = std::max(reach, std::hypot(b.x, b.y) + std::max(b.a, b.b));
    zmin = std::min(zmin, b.z - b.c);
  }
  // Columns whose whole sample width stays clear of the shadow, less one for safety.
  const double r = reach / scan.pitch + 0.5;
  const double leftFree = std::floor(scan.rc - std::fabs(scan.tilt) / 2 - r) + 1;
  const double rightFree = W - std::ceil(scan.rc + std::fabs(scan.tilt) / 2 + r);
  m.left = static_cast<int>(std::clamp(leftFree - 1, 0.0, static_cast<double>(W)));
  m.right = static_cast<int>(std::clamp(rightFree - 1, 0.0, static_cast<double>(W)));
  // Rows above the highest position the top of the sample takes in any file.
  double topRow = std::numeric_limits<double>::infinity();
  for (int v = 0; v <= scan.views; ++v)
    topRow = std::min(topRow, zmin / scan.pitch + MiddleRow(scan) + Shift(scan, v));
  const double topFree = std::floor(topRow - 0.5) + 1;
  m.top = static_cast<int>(std::clamp(topFree - 1, 0.0, static_cast<double>(H - 1)));
  return m;
}

void MatchDriftToMargins(const Margins& m, Scan* scan) {
  scan->driftColumns = m.top > 0 ? 2 : m.left > 0 && m.right > 0 ? 1 : 0;
  scan->driftRows = m.left > 0 || m.right > 0;
}

PixelMap IntensityMap(const Scan& scan) {
  // A pedestal below the counts, so that only the map's offset gives the right intensities.
  const double A = scan.drift, pedestal = 0.05 * scan.i0;
  const double top = scan.i0 * (1 + 0.6 * A) * (1 + A) * (1 + 0.5 * A);
  if (scan.gain != 0 || scan.dark != 0) {
    const double brightest = top * (1 + scan.gain) + 1.5 * scan.dark;
    return {-pedestal, (brightest + pedestal) / 60000};
  }
  return {-pedestal, (top + pedestal) / 60000};
}

void StoreImageFile_U16(const char* path, int width, int height, const std::uint16_t* samples,
                        const char* description) {
  std::vector<unsigned char> b;
  auto put2 = [&](unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  };
  auto put4 = [&](std::uint32_t v) {
    put2(v & 0xFFFF);
    put2(v >> 16);
  };
  auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
    put2(tag);
    put2(type);
    put4(count);
    if (type == 3 && count == 1) {
      put2(value);
      put2(0);
    } else {
      put4(value);
    }
  };
  const std::uint32_t textLen = static_cast<std::uint32_t>(std::strlen(description) + 1);
  const unsigned entries = 12;
  const std::uint32_t ifdEnd = 8 + 2 + entries * 12 + 4;
  const std::uint32_t textAt = ifdEnd;
  const std::uint32_t dataAt = (textAt + (textLen > 4 ? textLen : 0) + 1) & ~1u;
  const std::uint32_t bytes = static_cast<std::uint32_t>(width) * height * 2;
  b.reserve(dataAt + static_cast<std::size_t>(bytes));
  b.push_back('I');
  b.push_back('I');
  put2(42);
  put4(8);
  put2(entries);
  entry(256, 4, 1, static_cast<std::uint32_t>(width));   // ImageWidth
  entry(257, 4, 1, static_cast<std::uint32_t>(height));  // ImageLength
  entry(258, 3, 1, 16);                                  // BitsPerSample
  entry(259, 3, 1, 1);                                   // Compression: none
  entry(262, 3, 1, 1);                                   // Photometric: black is zero
  if (textLen > 4) {
    entry(270, 2, textLen, textAt);  // ImageDescription
  } else {
    put2(270);
    put2(2);
    put4(textLen);
    for (std::uint32_t k = 0; k < 4; ++k)
      b.push_back(k < textLen ? static_cast<unsigned char>(description[k]) : 0);
  }
  entry(273, 4, 1, dataAt);                              // StripOffsets
  entry(277, 3, 1, 1);                                   // SamplesPerPixel
  entry(278, 4, 1, static_cast<std::uint32_t>(height));  // RowsPerStrip
  entry(279, 4, 1, bytes);                               // StripByteCounts
  entry(284, 3, 1, 1);                                   // PlanarConfiguration
  entry(339, 3, 1, 1);                                   // SampleFormat: unsigned
  put4(0);
  if (textLen > 4) b.insert(b.end(), description, description + textLen);
  b.resize(dataAt, 0);
  const std::size_t n = static_cast<std::size_t>(width) * height;
  for (std::size_t k = 0; k < n; ++k) put2(samples[k]);

  std::FILE* f = std::fopen(path, "wb");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) unlink(path);  // no truncated file under the view's name
  }
  if (!ok) {
    std::fprintf(stderr, "%s : file not stored.\n", path);
    ExitFailure();
  }
}

std::string Number(double v) {
  if (v == 0) return "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace phantom
