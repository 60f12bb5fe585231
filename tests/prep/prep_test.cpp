// dravik_prep end to end: a small hand-made scan (darks, flats before and after, projections) in
// every source form gives the same floats, equal to -ln((P - D) / (F - D)) computed here; defective
// pixels are filled and listed; stripe removal keeps its result when it spills to disk; a
// gain-map scan reconstructed by dravik loses its rings; bad input leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifdef CT_TEST_HDF5
#include <hdf5.h>
#endif

#include "phantom.h"
#include "rif_f.h"
#include "sif_f_fast.h"
#include "test_util.h"
#include "tiff_build.h"

using testutil::Bin;
using testutil::RunResult;
using testutil::Shell;
using testutil::TempDir;

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;
using Frame = std::vector<std::uint16_t>;

constexpr int W = 8, H = 3, kViews = 3;

RunResult Prep(const Words& args) { return testutil::Run(Bin("dravik_prep"), args); }

// The hand-made scan: dark 100 + k + r, flats before 1100 + 10 k and after 2100 + 10 k (pairs
// 20 apart), projections at transmission 1/2 in column 0 and other fractions elsewhere.
double Dark(int k, int r) { return 100 + k + r; }
double FlatBefore(int k) { return 1100 + 10 * k; }
double FlatAfter(int k) { return 2100 + 10 * k; }
double Transmission(int v, int k, int r) {
  return k == 0 ? 0.5 : 0.1 + 0.05 * k + 0.1 * r + 0.02 * v;
}

Frame Make(double (*f)(int, int, int), int v) {
  Frame out(W * H);
  for (int r = 0; r < H; ++r)
    for (int k = 0; k < W; ++k)
      out[r * W + k] = static_cast<std::uint16_t>(std::lround(f(v, k, r)));
  return out;
}
double DarkFrame(int v, int k, int r) { return Dark(k, r) + (v == 0 ? -2 : 2); }
double FlatFrame(int v, int k, int r) {
  return FlatBefore(k) + Dark(k, r) - 100 + (v == 0 ? -20 : 20);
}
double AfterFrame(int v, int k, int r) {
  return FlatAfter(k) + Dark(k, r) - 100 + (v == 0 ? -20 : 20);
}
double ProjFrame(int v, int k, int r) {
  const double w = v / 2.0, f = FlatBefore(k) + w * (FlatAfter(k) - FlatBefore(k)) - 100;
  return Dark(k, r) + Transmission(v, k, r) * f;
}

// What the output of frame v must hold, from the integer samples actually stored.
std::vector<double> Expected(int v) {
  const Frame p = Make(ProjFrame, v);
  std::vector<double> out(W * H);
  for (int r = 0; r < H; ++r)
    for (int k = 0; k < W; ++k) {
      const int i = r * W + k;
      const double d = (Make(DarkFrame, 0)[i] + Make(DarkFrame, 1)[i]) / 2.0;
      const double f0 = (Make(FlatFrame, 0)[i] + Make(FlatFrame, 1)[i]) / 2.0;
      const double f1 = (Make(AfterFrame, 0)[i] + Make(AfterFrame, 1)[i]) / 2.0;
      const double f = f0 + v / 2.0 * (f1 - f0);
      out[i] = -std::log((p[i] - d) / (f - d));
    }
  return out;
}

void StoreU16(const std::string& path, const Frame& f, int width = W, int height = H) {
  phantom::StoreImageFile_U16(path.c_str(), width, height, f.data(), "");
}

void WriteSet(const std::string& dir, double (*f)(int, int, int), int frames) {
  fs::create_directories(dir);
  // Names whose natural order differs from their byte order.
  for (int v = 0; v < frames; ++v)
    StoreU16(dir + "/f" + std::to_string(v * 5) + ".tif", Make(f, v));
}

struct Output {
  int nx = 0, ny = 0;
  FloatImage px;
};
Output Load(const std::string& path) {
  Output o;
  ReadImageFile_Float(path.c_str(), &o.nx, &o.ny, &o.px, nullptr);
  return o;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

std::string HisPixels(const Frame& f) {
  std::string s;
  for (std::uint16_t v : f) {
    if (!s.empty()) s.push_back(':');
    s.append(std::to_string(v));
  }
  return s;
}

#ifdef CT_TEST_HDF5
void WriteDataset(hid_t file, const char* name, double (*f)(int, int, int), int frames) {
  hsize_t dims[3] = {static_cast<hsize_t>(frames), H, W};
  std::vector<std::uint16_t> all;
  for (int v = 0; v < frames; ++v) {
    const Frame fr = Make(f, v);
    all.insert(all.end(), fr.begin(), fr.end());
  }
  const hid_t space = H5Screate_simple(3, dims, nullptr);
  const hid_t data =
      H5Dcreate2(file, name, H5T_STD_U16LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(data, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data());
  H5Dclose(data);
  H5Sclose(space);
}

void WriteDataExchange(const std::string& path) {
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hid_t group = H5Gcreate2(file, "/exchange", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  WriteDataset(file, "/exchange/data", ProjFrame, kViews);
  WriteDataset(file, "/exchange/data_white", FlatFrame, 2);
  WriteDataset(file, "/exchange/data_dark", DarkFrame, 2);
  WriteDataset(file, "/after", AfterFrame, 2);
  H5Gclose(group);
  H5Fclose(file);
}
#endif

// The scan in every source form, made once for the suite.
class PrepSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = dir_->path();
    WriteSet(d + "/dark", DarkFrame, 2);
    WriteSet(d + "/flat", FlatFrame, 2);
    WriteSet(d + "/after", AfterFrame, 2);
    WriteSet(d + "/proj", ProjFrame, kViews);
    const std::string pages = d + "/proj/f0.tif " + d + "/proj/f5.tif " + d + "/proj/f10.tif ";
    ASSERT_EQ(Shell("tiffcp " + pages + d + "/multi.tif"), 0);
    ASSERT_EQ(Shell("tiffcp -c zip -t -w 16 -l 16 " + pages + d + "/tiled.tif"), 0);
    // The writer's default tiles, far larger than these frames.
    ASSERT_EQ(Shell("tiffcp -t " + pages + d + "/tiled256.tif"), 0);
    ASSERT_EQ(Shell("tiffcp -8 -B -c lzw -r 1 " + pages + d + "/big.tif"), 0);
    Words his = {d + "/proj.his"};
    for (int v = 0; v < kViews + 2; ++v)  // two frames more, left out by the range
      his.push_back("w=8,h=3,type=2,pixels=" + HisPixels(Make(ProjFrame, v % kViews)));
    ASSERT_EQ(testutil::Run(Bin("his_make"), his).status, 0);
    // A range that does not start at the first frame: frame 0 is one to leave out.
    Words shifted = {d + "/shifted.his", "w=8,h=3,type=2,pixels=" + HisPixels(Make(ProjFrame, 2))};
    for (int v = 0; v < kViews; ++v)
      shifted.push_back("w=8,h=3,type=2,pixels=" + HisPixels(Make(ProjFrame, v)));
    ASSERT_EQ(testutil::Run(Bin("his_make"), shifted).status, 0);
#ifdef CT_TEST_HDF5
    WriteDataExchange(d + "/scan.h5");
#endif
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string At(const std::string& name) { return (*dir_) / name; }
  static Words Calibration() {
    return {"--dark", At("dark"), "--flat", At("flat"), "--flat-after", At("after")};
  }

  // Runs dravik_prep and checks every output frame against the hand-computed values.
  void ExpectCorrect(Words args, const std::string& out) {
    args.push_back(out);
    const RunResult r = Prep(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dravik_prep : 3 frames of 8 x 3, 0 defective pixels, 0 samples clamped "
                          "or filled, stripes none, ",
                          0),
              0u)
        << r.err;
    ASSERT_EQ(Names(out), (std::vector<std::string>{"p0000.tif", "p0001.tif", "p0002.tif"}));
    for (int v = 0; v < kViews; ++v) {
      const Output o = Load(out + "/" + Names(out)[v]);
      ASSERT_EQ(o.nx, W);
      ASSERT_EQ(o.ny, H);
      const std::vector<double> e = Expected(v);
      for (int i = 0; i < W * H; ++i)
        EXPECT_NEAR(o.px.data()[i], e[i], 2e-6) << "frame " << v << " sample " << i;
      // Column 0 is at transmission 1/2 by construction, whatever the flat of the frame.
      EXPECT_NEAR(o.px[0][0], std::log(2.0), 2e-6);
    }
  }

  static TempDir* dir_;
};
TempDir* PrepSources::dir_ = nullptr;

TEST_F(PrepSources, EverySourceFormGivesTheHandComputedValues) {
  TempDir out;
  const Words forms = {"proj",    "multi.tif",    "tiled.tif",      "tiled256.tif",
                       "big.tif", "proj.his:0-2", "shifted.his:1-3"};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    Words args = Calibration();
    args.push_back(At(forms[i]));
    ExpectCorrect(args, out / std::to_string(i));
  }
  // All forms agree bit for bit.
  for (std::size_t i = 1; i < forms.size(); ++i)
    for (const std::string& n : Names(out / "0"))
      EXPECT_EQ(testutil::ReadFile(out / std::to_string(i) + "/" + n),
                testutil::ReadFile(out / "0/" + n))
          << forms[i] << " " << n;
}

#ifdef CT_TEST_HDF5
TEST_F(PrepSources, Hdf5DataExchangeFileAloneAndByDatasetPath) {
  TempDir out;
  // Alone: data_white and data_dark are found; only the flats after are named.
  ExpectCorrect({"--flat-after", At("scan.h5") + ":/after", At("scan.h5")}, out / "alone");
  ExpectCorrect({"--dark", At("scan.h5") + ":/exchange/data_dark", "--flat",
                 At("scan.h5") + ":/exchange/data_white", "--flat-after", At("after"),
                 At("scan.h5") + ":/exchange/data"},
                out / "paths");
  // The file as h5dump sees it: the frames the test wrote.
  EXPECT_EQ(Shell("h5dump -H " + At("scan.h5") +
                  " | grep -q 'DATASPACE  SIMPLE { ( 3, 3, 8 ) / ( 3, 3, 8 ) }'"),
            0);
}
#endif

TEST_F(PrepSources, RowsKeepTheirValuesAndNoFlatsGiveDarkCorrectedCounts) {
  TempDir out;
  Words args = Calibration();
  args.insert(args.end(), {"--rows", "1:3", At("proj"), out / "rows"});
  ASSERT_EQ(Prep(args).status, 0);
  for (int v = 0; v < kViews; ++v) {
    const Output o = Load(out / "rows/p000" + std::to_string(v) + ".tif");
    ASSERT_EQ(o.ny, 2);
    const std::vector<double> e = Expected(v);
    for (int i = 0; i < 2 * W; ++i) EXPECT_NEAR(o.px.data()[i], e[W + i], 2e-6);
  }
  // Darks only: P - D, no logarithm (the reconstruction's margins take it from there).
  ASSERT_EQ(Prep({"--dark", At("dark"), At("proj"), out / "darkonly"}).status, 0);
  const Output o = Load(out / "darkonly/p0001.tif");
  const Frame p = Make(ProjFrame, 1);
  for (int i = 0; i < W * H; ++i)
    EXPECT_FLOAT_EQ(o.px.data()[i], static_cast<float>(p[i] - Dark(i % W, i / W)));
}

TEST_F(PrepSources, StripeRemovalGivesTheSameInMemoryAndSpilledToDisk) {
  TempDir out;
  for (const char* memory : {"1G", "1K"}) {
    Words args = Calibration();
    args.insert(args.end(), {"--stripes", "sort:3", "--memory", memory, At("proj"), out / memory});
    const RunResult r = Prep(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stripes sort:3"), std::string::npos);
  }
  for (const std::string& n : Names(out / "1G"))
    EXPECT_EQ(testutil::ReadFile(out / "1G/" + n), testutil::ReadFile(out / "1K/" + n));
  EXPECT_EQ(Names(out / "1K").size(), 3u);  // no scratch file left
}

TEST(Prep, DefectivePixelsAreFilledFromTheRowCountedAndListed) {
  TempDir d;
  // Gain 1000 everywhere but a dead pixel (column 3, row 1: flat = dark) and a hot one (5, 2).
  auto flat = [](int, int k, int r) {
    return k == 3 && r == 1 ? 100.0 : k == 5 && r == 2 ? 9000.0 : 1100.0;
  };
  auto proj = [](int, int k, int r) {
    return k == 3 && r == 1 ? 0.0 : 100 + 1000 * (0.2 + 0.1 * k);
  };
  WriteSet(d / "flat", flat, 1);
  WriteSet(d / "proj", proj, 1);
  StoreU16(d / "dark.tif", Frame(W * H, 100));
  const RunResult r = Prep({"--dark", d / "dark.tif", "--flat", d / "flat", "--report",
                            d / "defects.txt", d / "proj", d / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("dravik_prep : 1 frames of 8 x 3, 2 defective pixels, 0 samples", 0), 0u)
      << r.err;
  const testutil::Bytes report = testutil::ReadFile(d / "defects.txt");
  EXPECT_EQ(std::string(report.begin(), report.end()),
            "# defective detector pixels: column row (rows of the input frames)\n3 1\n5 2\n");
  const Output o = Load(d / "out/p0000.tif");
  for (int r2 = 0; r2 < H; ++r2)
    for (int k = 0; k < W; ++k) {
      ASSERT_TRUE(std::isfinite(o.px[r2][k]));
      // A filled pixel takes the mean of its two neighbours' line integrals.
      const bool filled = (k == 3 && r2 == 1) || (k == 5 && r2 == 2);
      const double e = filled ? -(std::log(0.1 + 0.1 * k) + std::log(0.3 + 0.1 * k)) / 2
                              : -std::log(0.2 + 0.1 * k);
      EXPECT_NEAR(o.px[r2][k], e, 2e-6) << k << " " << r2;
    }
  // The report belongs outside the projections, however either path is spelt.
  const struct {
    const char* report;
    const char* outDir;
  } inside[] = {{"out2/defects.txt", "out2"},
                {"out2/defects.txt", "out2/"},
                {"out2/defects.txt", "out2/."},
                {"out2/./sub/../defects.txt", "out2//"}};
  for (const auto& c : inside) {
    const RunResult r2 =
        Prep({"--flat", d / "flat", "--report", d / c.report, d / "proj", d / c.outDir});
    EXPECT_EQ(r2.status, 1) << c.report << " " << c.outDir;
    EXPECT_EQ(r2.err, "dravik_prep : " + d / c.report + " : the report must not lie in " +
                          d / c.outDir + ".\n");
    EXPECT_FALSE(fs::exists(d / "out2")) << c.report << " " << c.outDir;
  }
}

// A float TIFF of W x H samples, all `fill` but the given ones.
void StoreF32(const std::string& path, float fill, std::vector<std::pair<int, float>> odd) {
  std::vector<float> v(W * H, fill);
  for (const auto& [i, x] : odd) v[i] = x;
  std::vector<std::uint32_t> bits(v.size());
  std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
  testutil::WriteFile(path, testutil::GreyImage(W, H, 32, bits).Short(339, 3).Build());
}

TEST(Prep, NonFiniteSamplesAreFilledAndCounted) {
  TempDir d;
  // NaN, infinity, and a sample that leaves the float range once its (negative) dark is taken.
  StoreF32(d / "proj.tif", 1000,
           {{W + 2, NAN}, {4, INFINITY}, {2 * W + 6, 3e38f}, {2 * W + 1, -INFINITY}});
  StoreF32(d / "dark.tif", 0, {{2 * W + 6, -3e38f}});
  const RunResult r = Prep({"--dark", d / "dark.tif", d / "proj.tif", d / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("dravik_prep : 1 frames of 8 x 3, 0 defective pixels, 4 samples", 0), 0u)
      << r.err;
  const Output o = Load(d / "out/p0000.tif");
  for (int r2 = 0; r2 < H; ++r2)
    for (int k = 0; k < W; ++k) EXPECT_EQ(o.px[r2][k], 1000.0f) << k << " " << r2;
}

TEST(Prep, BadInputEndsWithAMessageAndLeavesNothing) {
  TempDir d;
  WriteSet(d / "proj", ProjFrame, kViews);
  StoreU16(d / "wide.tif", Frame(2 * W * H, 500), 2 * W, H);
  fs::create_directories(d / "broken");
  StoreU16(d / "broken/a1.tif", Make(ProjFrame, 0));
  StoreU16(d / "broken/a2.tif", Make(ProjFrame, 1));
  // The pixel data cut short.
  const testutil::Bytes whole = testutil::ReadFile(d / "broken/a2.tif");
  ASSERT_GT(whole.size(), 20u);
  testutil::WriteFile(d / "broken/a2.tif", testutil::Bytes(whole.begin(), whole.end() - 20));
  // LZW strips of a row, the last frame's first strip undecodable: found only when read, by the
  // second worker (the frames are stored whole, two by two on each worker in turn).
  fs::create_directories(d / "lzw");
  for (int v = 0; v < kViews; ++v) {
    const std::string from = d / "proj/" + Names(d / "proj")[static_cast<std::size_t>(v)];
    const std::string to = d / "lzw/a" + std::to_string(v + 1) + ".tif";
    ASSERT_EQ(Shell("tiffcp -c lzw -r 1 " + from + " " + to), 0);
  }
  testutil::Bytes lzw = testutil::ReadFile(d / "lzw/a3.tif");
  std::fill(lzw.begin() + 8, lzw.begin() + 14, std::uint8_t{0xFF});
  testutil::WriteFile(d / "lzw/a3.tif", lzw);
  testutil::WriteFile(d / "text.tif", std::string("not an image\n"));
  ASSERT_EQ(testutil::Run(Bin("his_make"), {d / "short.his", "w=8,h=3,count=3", "w=8,h=3"}).status,
            0);
  testutil::WriteFile(d / "none.h5", std::string("not HDF5 at all\n"));
  fs::create_directories(d / "full");
  testutil::WriteFile(d / "full/x", std::string("x"));

  struct Case {
    Words args;
    std::string err;
  };
  const std::string out = d / "out";
  const std::vector<Case> cases = {
      {{d / "missing", out}, "dravik_prep : " + d / "missing" + " : not found.\n"},
      {{"--flat", d / "wide.tif", d / "proj", out},
       "dravik_prep : " + d / "wide.tif" +
           " : frames of 16 x 3 differ from the projections' 8 x 3.\n"},
      {{d / "broken", out},
       "dravik_prep : " + d / "broken/a2.tif" +
           " : page 0 : image data beyond the end of the file (cut short?).\n"},
      {{d / "text.tif", out}, "dravik_prep : " + d / "text.tif" + " : not a readable TIFF file"},
      // Frames too many for the memory given: stored as corrected, to be read back.
      {{"--stripes", "auto", "--memory", "1K", d / "lzw", out},
       "dravik_prep : " + d / "lzw/a3.tif" + " : page 0 : strip 0 not read ("},
      {{d / "short.his", out},
       "dravik_prep : " + d / "short.his" + " : file ends before the frames its header counts.\n"},
      {{d / "short.his:0-5", out},
       "dravik_prep : " + d / "short.his" + " : file ends before the frames its header counts.\n"},
#ifdef CT_TEST_HDF5
      {{d / "none.h5", out}, "dravik_prep : " + d / "none.h5" + " : not a readable HDF5 file.\n"},
      {{d / "proj", "--flat", d / "none.h5:/exchange/nothing", out},
       "dravik_prep : " + d / "none.h5" + " : not a readable HDF5 file.\n"},
#endif
      {{"--rows", "2:9", d / "proj", out},
       "dravik_prep : --rows beyond the 3 rows of the frames.\n"},
      {{"--rows", "2:1", d / "proj", out}, "dravik_prep : bad value for --rows (A:B, A < B).\n"},
      {{"--stripes", "wavy", d / "proj", out}, "dravik_prep : bad value for --stripes.\n"},
      {{"--zingers", "0", d / "proj", out}, "dravik_prep : bad value for --zingers.\n"},
      {{"--double-flat", d / "proj", out}, "dravik_prep : --double-flat needs --flat.\n"},
      {{"--zingers", "-1", d / "proj", out}, "dravik_prep : bad value for --zingers.\n"},
      {{"--zingers", "1e3", d / "proj", out}, "dravik_prep : bad value for --zingers.\n"},
      {{"--zingers", "0.2x", d / "proj", out}, "dravik_prep : bad value for --zingers.\n"},
      {{"--memory", "0", d / "proj", out}, "dravik_prep : bad value for --memory.\n"},
      {{"--flat-after", d / "proj", d / "proj", out}, "dravik_prep : --flat-after needs --flat.\n"},
      {{d / "proj", d / "full"}, "dravik_prep : " + d / "full" + " : directory not empty.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = Prep(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(out)) << "output left behind";
    for (const std::string& n : Names(d.path())) EXPECT_NE(n[0], '.') << "staging left: " << n;
  }
  // A missing dataset of a real HDF5 file, and usage.
#ifdef CT_TEST_HDF5
  const hid_t file = H5Fcreate((d / "empty.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  H5Fclose(file);
  RunResult r = Prep({d / "empty.h5", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dravik_prep : " + d / "empty.h5" + ":/exchange/data : no such dataset.\n");
#endif
  const RunResult u = Prep({d / "proj"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err.rfind("Usage: dravik_prep [--dark SRC]", 0), 0u);
  EXPECT_FALSE(fs::exists(out));
  // An existing empty OUT_DIR, however spelt, takes the output whole.
  for (const char* spelt : {"empty/", "empty/."}) {
    fs::create_directories(d / "empty");
    const RunResult ok = Prep({d / "proj", d / spelt});
    EXPECT_EQ(ok.status, 0) << spelt << " " << ok.err;
    EXPECT_EQ(Names(d / "empty").size(), static_cast<std::size_t>(kViews)) << spelt;
    for (const std::string& n : Names(d.path())) EXPECT_NE(n[0], '.') << "staging left: " << n;
    fs::remove_all(d / "empty");
  }
}

TEST(Prep, HelpAndVersion) {
  const RunResult h = Prep({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: dravik_prep [--dark SRC] [--flat SRC] [--flat-after SRC] "
                        "[--stripes none|auto|METHOD] [--zingers THRESHOLD] [--double-flat] "
                        "[--rows A:B] [--memory SIZE] [--angles FILE] "
                        "[--report FILE] PROJECTIONS OUT_DIR\n\n",
                        0),
            0u);
  EXPECT_NE(h.out.find("\nThe manual: man dravik_prep\n"), std::string::npos);
  const RunResult v = Prep({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("dravik_prep ", 0), 0u);
}

}  // namespace

namespace {

// A reconstructed slice against the truth, on the reconstruction circle.
struct SliceError {
  double rings = 0;      // RMS of the radial profile of slice - truth, less its local trend
  double edgeWidth = 0;  // 10 % to 90 % rise of the body's left edge, pixels, mean over rows
};

SliceError Measure(const std::string& slicePath, const std::string& truthPath) {
  const Output s = Load(slicePath), t = Load(truthPath);
  const int n = s.nx;
  const double c = (n - 1) / 2.0, R = c - 2;
  std::vector<double> sum(static_cast<std::size_t>(R) + 2, 0.0), count(sum.size(), 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double r = std::hypot(x - c, y - c);
      if (r >= R) continue;
      const std::size_t b = static_cast<std::size_t>(std::lround(r));
      sum[b] += s.px[y][x] - t.px[y][x];
      count[b] += 1;
    }
  // A ring is a step in the radial profile one or two pixels wide: what the profile has beyond
  // the mean of its neighbours two radii away.
  double rings = 0;
  int radii = 0;
  for (std::size_t b = 4; b + 2 < sum.size() && count[b + 2] > 0; ++b) {
    const double p = sum[b] / count[b];
    const double trend = (sum[b - 2] / count[b - 2] + sum[b + 2] / count[b + 2]) / 2;
    rings += (p - trend) * (p - trend);
    ++radii;
  }
  SliceError e;
  e.rings = std::sqrt(rings / radii);
  // Left edge of the body on the rows around the middle: where the truth first rises.
  int rows = 0;
  for (int y = static_cast<int>(c) - 5; y <= static_cast<int>(c) + 5; ++y) {
    int xe = 1;
    while (xe < n / 2 && !(t.px[y][xe] > 0.004f)) ++xe;
    xe = std::clamp(xe, 6, n - 7);  // the crossings look 6 samples either way
    const double level = t.px[y][xe + 3];
    auto crossing = [&](double f) {
      for (int x = xe - 6; x < xe + 6; ++x)
        if (s.px[y][x + 1] >= f * level && s.px[y][x] < f * level)
          return x + (f * level - s.px[y][x]) / (s.px[y][x + 1] - s.px[y][x]);
      return static_cast<double>(xe);
    };
    e.edgeWidth += crossing(0.9) - crossing(0.1);
    ++rows;
  }
  e.edgeWidth /= rows;
  return e;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

TEST(PrepRings, FlatCorrectionAndStripeRemovalOnAGainMapScan) {
  TempDir d;
  // A detector with a gain map of up to 5 % and a dark offset; flats averaged from a few noisy
  // frames.
  const RunResult made = testutil::Run(
      Bin("ctphantom"),
      {d / "scan",     "--width", "256",           "--height",      "6",       "--views", "240",
       "--gain",       "0.05",    "--dark-offset", "400",           "--noise", "--flats", d / "cal",
       "--flat-count", "16",      "--truth",       d / "truth.tif", "--slice", "3"});
  ASSERT_EQ(made.status, 0) << made.err;
  // "dravik scan - top left right Dr RC RA0 slices": the scan as it is, its margins doing I0.
  std::vector<std::string> raw;
  {
    std::string line = Lines(made.out).at(0), word;
    for (std::size_t at = 0, sp; at < line.size(); at = sp + 1) {
      sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      raw.push_back(line.substr(at, sp - at));
    }
  }
  ASSERT_EQ(raw.size(), 10u);
  auto reconstruct = [&](const std::string& projections, const Words& margins,
                         const std::string& slices) {
    fs::create_directories(slices);
    const RunResult r = testutil::Run(Bin("dravik"), {projections, "-", margins[0], margins[1],
                                                      margins[2], raw[6], raw[7], raw[8], slices});
    EXPECT_EQ(r.status, 0) << r.err;
    return Measure(slices + "/3.tif", d / "truth.tif");
  };
  const SliceError none = reconstruct(d / "scan", {raw[3], raw[4], raw[5]}, d / "s-raw");

  std::vector<std::pair<std::string, SliceError>> runs;
  for (const char* stripes : {"none", "sort", "mean", "auto"}) {
    const std::string out = d / (std::string("prep-") + stripes);
    const RunResult r = Prep({"--dark", d / "cal/dark", "--flat", d / "cal/flat", "--flat-after",
                              d / "cal/flat-after", "--stripes", stripes, d / "scan", out});
    ASSERT_EQ(r.status, 0) << r.err;
    runs.emplace_back(stripes, reconstruct(out, {"0", "0", "0"}, out + "-slices"));
  }
  std::printf("rings / edge width: without flats %.3g / %.2f", none.rings, none.edgeWidth);
  for (const auto& [name, e] : runs)
    std::printf(", %s %.3g / %.2f", name.c_str(), e.rings, e.edgeWidth);
  std::printf("\n");
  const SliceError& flat = runs[0].second;
  const SliceError& stripes = runs[1].second;
  EXPECT_LT(flat.rings * 10, none.rings);
  EXPECT_LT(stripes.rings, flat.rings * 0.8);
  EXPECT_LT(stripes.edgeWidth, flat.edgeWidth + 0.3);
  // The rings left here are the noise of the flats, a little in every column: "auto" takes
  // stripes that stand out of their row only, and must not make this slice worse.
  const SliceError& found = runs[3].second;
  EXPECT_LE(found.rings, flat.rings * 1.02);
  EXPECT_LT(found.edgeWidth, flat.edgeWidth + 0.05);
}


// The angular mean of slice - truth per radius, its RMS over the radii (the ring error), and the
// RMSE against the truth over the pixels more than 3 px in radius from every stripe's radius.
struct RingError {
  double rings = 0, rmseAway = 0;
};

RingError MeasureRings(const std::string& slicePath, const std::string& truthPath,
                       const std::vector<double>& stripeRadii) {
  const Output s = Load(slicePath), t = Load(truthPath);
  const int n = s.nx;
  const double c = (n - 1) / 2.0, R = c - 2;
  std::vector<double> sum(static_cast<std::size_t>(R) + 2, 0.0), count(sum.size(), 0.0);
  double away = 0, pixels = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double r = std::hypot(x - c, y - c);
      if (r >= R) continue;
      const double d = s.px[y][x] - t.px[y][x];
      const std::size_t b = static_cast<std::size_t>(std::lround(r));
      sum[b] += d;
      count[b] += 1;
      if (std::all_of(stripeRadii.begin(), stripeRadii.end(),
                      [&](double q) { return std::fabs(r - q) > 3; })) {
        away += d * d;
        pixels += 1;
      }
    }
  RingError e;
  int radii = 0;
  for (std::size_t b = 0; b < sum.size(); ++b)
    if (count[b] > 0) {
      e.rings += (sum[b] / count[b]) * (sum[b] / count[b]);
      ++radii;
    }
  e.rings = std::sqrt(e.rings / radii);
  e.rmseAway = std::sqrt(away / pixels);
  return e;
}

// A scan with a sphere on the rotation axis and an ellipsoid beside it, whose detector went wrong
// in some columns after the flats were taken: gains off by 1 to 3 %, one column whose response
// bends with the intensity, one dead column and one dead for a third of the views. "auto" must
// take the rings and leave the rest; on the same scan without faults it must change nothing
// that counts.
TEST(PrepRings, AutoTakesStripesOnlyOnAScanWithFaultyColumns) {
  TempDir d;
  const int width = 256, views = 240;
  const RunResult made = testutil::Run(
      Bin("ctphantom"),
      {d / "scan", "--width", std::to_string(width), "--height", "4", "--views",
       std::to_string(views), "--phantom", "sphere", "--object",
       "ellipsoid:60,0,0,30,12,40,20,0.02", "--gain", "0.05", "--noise", "--float", "--flats",
       d / "cal", "--flat-count", "16", "--truth", d / "truth.tif", "--slice", "2"});
  ASSERT_EQ(made.status, 0) << made.err;
  // "dravik scan - top left right Dr RC RA0 slices"
  Words raw;
  {
    const std::string line = Lines(made.out).at(0);
    for (std::size_t at = 0, sp; at < line.size(); at = sp + 1) {
      sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      raw.push_back(line.substr(at, sp - at));
    }
  }
  ASSERT_EQ(raw.size(), 10u);
  const double rc = std::stod(raw[7]);

  struct Fault {
    int column;
    double gain;        // factor on the intensity
    double bend;        // exponent on intensity / 20000 (an intensity-dependent response)
    int deadFrom, deadTo;  // views whose samples are 0
  };
  const Fault faults[] = {{30, 1.02, 0, 0, 0},  {70, 0.98, 0, 0, 0},  {101, 1.03, 0, 0, 0},
                          {126, 1.01, 0, 0, 0}, {150, 0.97, 0, 0, 0}, {151, 0.97, 0, 0, 0},
                          {190, 1.02, 0, 0, 0}, {112, 1, 0.1, 0, 0},  {84, 1, 0, 0, views},
                          {214, 1, 0, 80, 160}};
  std::vector<double> stripeRadii;
  for (const Fault& f : faults) stripeRadii.push_back(std::fabs(f.column - rc));
  fs::create_directories(d / "faulty");
  for (const auto& entry : fs::directory_iterator(d / "scan")) {
    const std::string name = entry.path().filename().string();
    const int v = std::stoi(name.substr(1, 4));
    int w = 0, h = 0;
    FloatImage img;
    std::unique_ptr<char[]> description;
    ReadImageFile_Float(entry.path().c_str(), &w, &h, &img, &description);
    for (int y = 0; y < h; ++y)
      for (const Fault& f : faults) {
        float& x = img[y][f.column];
        x = static_cast<float>(x * f.gain * std::pow(x / 20000.0, f.bend));
        if (v >= f.deadFrom && v < f.deadTo) x = 0;
      }
    const std::string path = d / "faulty" + "/" + name;
    StoreImageFile_Float(path.c_str(), img, description.get());
  }

  auto run = [&](const std::string& scan, const char* stripes) {
    const std::string out = d / (scan + "-" + stripes);
    const RunResult r = Prep({"--dark", d / "cal/dark", "--flat", d / "cal/flat", "--stripes",
                              stripes, d / scan, out});
    EXPECT_EQ(r.status, 0) << r.err;
    fs::create_directories(out + "-slices");
    const RunResult b = testutil::Run(
        Bin("dravik"), {out, "-", "0", "0", "0", raw[6], raw[7], raw[8], out + "-slices"});
    EXPECT_EQ(b.status, 0) << b.err;
    return MeasureRings(out + "-slices/2.tif", d / "truth.tif", stripeRadii);
  };
  const RingError none = run("faulty", "none"), sort = run("faulty", "sort"),
                  found = run("faulty", "auto");
  const RingError cleanNone = run("scan", "none"), cleanFound = run("scan", "auto");
  std::printf("ring error / RMSE away from the stripes: none %.3g / %.4g, sort %.3g / %.4g, "
              "auto %.3g / %.4g; without faults: none %.3g / %.4g, auto %.3g / %.4g\n",
              none.rings, none.rmseAway, sort.rings, sort.rmseAway, found.rings, found.rmseAway,
              cleanNone.rings, cleanNone.rmseAway, cleanFound.rings, cleanFound.rmseAway);
  EXPECT_LT(found.rings * 4, none.rings);
  EXPECT_LT(found.rmseAway, none.rmseAway * 1.02);
  // Against the scan without faults: what is left is close to what flat correction alone gives.
  EXPECT_LT(found.rmseAway, cleanNone.rmseAway * 1.02);
  EXPECT_LT(cleanFound.rings, cleanNone.rings * 1.02);
  EXPECT_LT(cleanFound.rmseAway, cleanNone.rmseAway * 1.01);
  // Spilled to disk and worked on a row at a time, "auto" puts back only the rows it changed
  // (every row of the faulty scan, none of the other): the same bytes as in memory.
  for (const std::string scan : {"faulty", "scan"}) {
    const std::string out = d / (scan + "-auto-spilled"), held = d / (scan + "-auto");
    const RunResult r = Prep({"--dark", d / "cal/dark", "--flat", d / "cal/flat", "--stripes",
                              "auto", "--memory", "1M", d / scan, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Names(out), Names(held));
    for (const std::string& n : Names(held))
      EXPECT_EQ(testutil::ReadFile(out + "/" + n), testutil::ReadFile(held + "/" + n)) << scan << n;
  }
}


// Frames beyond the memory budget are stored as corrected, read back by bands of rows (one row
// each under the smallest budget) for their sinograms, the changed rows written again and each
// file's minimum and maximum taken again: the same bytes as frames held in memory, for every
// method, with zinger removal and with a part of the rows. A dark stripe holds the largest
// value of every frame until it is removed, so the stored maximum must change with it.
TEST(PrepRings, StoredFramesGiveTheBytesOfFramesHeldInMemory) {
  TempDir d;
  const RunResult made = testutil::Run(
      Bin("ctphantom"), {d / "scan", "--width", "256", "--height", "64", "--views", "40",
                         "--phantom", "default", "--gain", "0.01", "--noise", "--float",
                         "--flats", d / "cal", "--flat-count", "4"});
  ASSERT_EQ(made.status, 0) << made.err;
  fs::create_directories(d / "faulty");
  for (const std::string& name : Names(d / "scan")) {
    const int v = std::stoi(name.substr(1, 4));
    int w = 0, h = 0;
    FloatImage img;
    std::unique_ptr<char[]> description;
    ReadImageFile_Float((d / "scan/" + name).c_str(), &w, &h, &img, &description);
    for (int y = 0; y < h; ++y) {
      img[y][80] *= 0.3f;    // dark: the frame's largest line integral
      img[y][163] *= 1.03f;  // slightly bright
      if (v >= 10 && v < 25) img[y][200] = 0;  // dead for part of the scan
    }
    StoreImageFile_Float((d / "faulty/" + name).c_str(), img, description.get());
  }
  const Words calibration = {"--dark", d / "cal/dark", "--flat", d / "cal/flat"};
  auto prep = [&](const std::string& out, const Words& extra, const std::string& source = "") {
    Words args = calibration;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {source.empty() ? d / "faulty" : source, out});
    const RunResult r = Prep(args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  prep(d / "none", {});
  const std::vector<Words> cases = {{"--stripes", "auto"},
                                    {"--stripes", "auto:5", "--zingers", "0.5"},
                                    {"--stripes", "auto", "--rows", "3:60"},
                                    {"--stripes", "sort:5"},
                                    {"--stripes", "mean"}};
  // All frames held (1G); read by bands of four or five rows of every frame (2465K: half of what
  // the frame buffers leave holds the 41 frames' files, the stripe work and such a band, not
  // every frame); stored whole and read back (1600K: no room for a band; with --zingers too).
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string held = d / ("held" + std::to_string(i));
    Words big = cases[i];
    big.insert(big.end(), {"--memory", "1G"});
    prep(held, big);
    for (const char* memory : {"2465K", "1600K"}) {
      const std::string stored = d / ("stored" + std::to_string(i) + memory);
      Words small = cases[i];
      small.insert(small.end(), {"--memory", memory});
      prep(stored, small);
      ASSERT_EQ(Names(stored), Names(held)) << i;
      for (const std::string& n : Names(held))
        ASSERT_EQ(testutil::ReadFile(stored + "/" + n), testutil::ReadFile(held + "/" + n))
            << i << " " << memory << " " << n;
    }
  }
  // The same frames as the pages of one file, read by bands: each frame through a handle of its
  // own, left at its page.
  ASSERT_EQ(Shell("tiffcp " + d / "faulty" + "/*.tif " + d / "pages.tif"), 0);
  prep(d / "pages", {"--stripes", "auto", "--memory", "2465K"}, d / "pages.tif");
  for (const std::string& n : Names(d / "held0"))
    ASSERT_EQ(testutil::ReadFile(d / "pages/" + n), testutil::ReadFile(d / "held0/" + n)) << n;
  // The stripe was found and taken: the largest value of view 0 fell.
  auto largest = [&](const std::string& path) {
    const Output o = Load(path);
    float m = o.px[0][0];
    for (int y = 0; y < o.ny; ++y)
      for (int k = 0; k < o.nx; ++k) m = std::max(m, o.px[y][k]);
    return m;
  };
  EXPECT_LT(largest(d / "stored02465K/p0000.tif"), largest(d / "none/p0000.tif"));
}

// A frame that can not be read, met by either worker while frames are read by bands of rows of
// every frame for their stripes: the run ends with its message, and leaves nothing.
TEST(PrepRings, AFrameFailingInABandEndsTheRun) {
  TempDir d;
  const RunResult made = testutil::Run(
      Bin("ctphantom"), {d / "scan", "--width", "2048", "--height", "64", "--views", "40",
                         "--phantom", "default", "--flats", d / "cal", "--flat-count", "2"});
  ASSERT_EQ(made.status, 0) << made.err;
  fs::create_directories(d / "lzw");
  for (const std::string& name : Names(d / "scan"))
    ASSERT_EQ(Shell("tiffcp -c lzw -r 1 " + d / "scan/" + name + " " + d / "lzw/" + name), 0);
  // 28M: half of what the frame buffers leave holds the 41 frames' files, the stripe work and a
  // band of some rows of every frame, not every frame.
  for (const int bad : {5, 30}) {  // the first worker's frames, the second's
    SCOPED_TRACE(bad);
    const std::string file = d / "lzw" + "/" + Names(d / "lzw")[static_cast<std::size_t>(bad)];
    const testutil::Bytes good = testutil::ReadFile(file);
    testutil::Bytes broken = good;
    std::fill(broken.begin() + 8, broken.begin() + 14, std::uint8_t{0xFF});
    testutil::WriteFile(file, broken);
    // (With darks, no frame is read before the bands, as the search for stuck pixels would.)
    const RunResult r = Prep({"--dark", d / "cal/dark", "--flat", d / "cal/flat", "--stripes",
                              "auto", "--memory", "28M", d / "lzw", d / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("dravik_prep : " + file + " : page 0 : strip 0 not read (", 0), 0u)
        << r.err;
    EXPECT_FALSE(fs::exists(d / "out"));
    for (const std::string& n : Names(d.path())) EXPECT_NE(n[0], '.') << "staging left: " << n;
    testutil::WriteFile(file, good);
  }
  EXPECT_EQ(Prep({"--dark", d / "cal/dark", "--flat", d / "cal/flat", "--stripes", "auto",
                  "--memory", "28M", d / "lzw", d / "out"}).status, 0);
}

// A direct hit in one frame of a noisy scan: --zingers takes that sample (and nothing else) back
// near what the scan without the hit gives, and counts it.
TEST(PrepZingers, AHitInOneFrameIsReplacedAndCounted) {
  TempDir d;
  const RunResult made = testutil::Run(
      Bin("ctphantom"), {d / "scan", "--width", "64", "--height", "8", "--views", "20", "--noise",
                         "--float", "--flats", d / "cal", "--flat-count", "4"});
  ASSERT_EQ(made.status, 0) << made.err;
  fs::create_directories(d / "hit");
  const int hitView = 7, hitRow = 3, hitColumn = 40;
  for (const auto& entry : fs::directory_iterator(d / "scan")) {
    const std::string name = entry.path().filename().string();
    int w = 0, h = 0;
    FloatImage img;
    std::unique_ptr<char[]> description;
    ReadImageFile_Float(entry.path().c_str(), &w, &h, &img, &description);
    if (std::stoi(name.substr(1, 4)) == hitView) img[hitRow][hitColumn] *= 3;
    const std::string path = d / "hit" + "/" + name;
    StoreImageFile_Float(path.c_str(), img, description.get());
  }
  auto prep = [&](const std::string& scan, const Words& extra, const std::string& out) {
    Words args = {"--flat", d / "cal/flat"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {d / scan, d / out});
    return Prep(args);
  };
  const RunResult plain = prep("scan", {}, "plain");
  const RunResult zapped = prep("hit", {"--zingers", "0.2"}, "zapped");
  const RunResult clean = prep("scan", {"--zingers", "0.2"}, "clean");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(zapped.status, 0) << zapped.err;
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(zapped.err.find("stripes none, 1 zingers replaced, "), std::string::npos) << zapped.err;
  EXPECT_NE(clean.err.find("stripes none, 0 zingers replaced, "), std::string::npos) << clean.err;
  EXPECT_EQ(plain.err.find("zingers"), std::string::npos) << plain.err;
  for (const std::string& name : Names(d / "plain")) {
    const Output a = Load(d / "plain" + "/" + name), b = Load(d / "zapped" + "/" + name);
    for (int y = 0; y < a.ny; ++y)
      for (int x = 0; x < a.nx; ++x)
        if (name == "p0007.tif" && y == hitRow && x == hitColumn)
          EXPECT_NEAR(b.px[y][x], a.px[y][x], 0.05) << "the hit";
        else
          EXPECT_EQ(b.px[y][x], a.px[y][x]) << name << " " << x << " " << y;
  }
}


// A fixed fine pattern on the detector that the flats do not hold (it came after they were
// taken): --double-flat takes most of it, alone and before stripe removal, and says so.
TEST(PrepDoubleFlat, AFixedPatternMissingFromTheFlatsIsDividedOut) {
  TempDir d;
  const RunResult made = testutil::Run(
      Bin("ctphantom"), {d / "scan", "--width", "96", "--height", "6", "--views", "60",
                         "--phantom", "none", "--object", "ellipsoid:20,5,0,12,8,30,10,0.02",
                         "--noise", "--float", "--flats", d / "cal", "--flat-count", "8"});
  ASSERT_EQ(made.status, 0) << made.err;
  fs::create_directories(d / "patterned");
  for (const auto& entry : fs::directory_iterator(d / "scan")) {
    int w = 0, h = 0;
    FloatImage img;
    std::unique_ptr<char[]> description;
    ReadImageFile_Float(entry.path().c_str(), &w, &h, &img, &description);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img[y][x] *= 1.0f + 0.03f * static_cast<float>((x * 7 + y * 3) % 5 - 2);
    const std::string path = d / "patterned" + "/" + entry.path().filename().string();
    StoreImageFile_Float(path.c_str(), img, description.get());
  }
  auto prep = [&](const std::string& scan, const Words& extra, const std::string& out) {
    Words args = {"--flat", d / "cal/flat"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {d / scan, d / out});
    const RunResult r = Prep(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  prep("scan", {}, "truth");
  prep("patterned", {}, "plain");
  const RunResult twice = prep("patterned", {"--double-flat"}, "twice");
  const RunResult striped = prep("patterned", {"--double-flat", "--stripes", "sort"}, "striped");
  EXPECT_NE(twice.err.find("stripes none, double flat, "), std::string::npos) << twice.err;
  EXPECT_NE(striped.err.find("stripes sort:11, double flat, "), std::string::npos) << striped.err;
  auto rms = [&](const std::string& out) {
    double sum = 0, count = 0;
    for (const std::string& name : Names(d / "truth")) {
      const Output a = Load(d / "truth" + "/" + name), b = Load(d / out + "/" + name);
      for (int y = 0; y < a.ny; ++y)
        for (int x = 0; x < a.nx; ++x) {
          sum += (b.px[y][x] - a.px[y][x]) * (b.px[y][x] - a.px[y][x]);
          count += 1;
        }
    }
    return std::sqrt(sum / count);
  };
  const double plain = rms("plain"), twiceError = rms("twice"), stripedError = rms("striped");
  std::printf("RMS against the run without the pattern: plain %.3g, double flat %.3g, with sort "
              "%.3g\n", plain, twiceError, stripedError);
  EXPECT_LT(twiceError, plain * 0.4);
  EXPECT_LT(stripedError, plain * 0.5);
}

}  // namespace

namespace {

// ctphantom's HIS files hold the samples of its 16-bit TIFF files, without their pixel-value map;
// the map is the same for every file of a scan, so the transmissions agree.
TEST(PrepHis, CtphantomHisFilesGiveWhatItsTiffFilesGive) {
  TempDir d;
  const RunResult made = testutil::Run(
      Bin("ctphantom"), {d / "scan", "--width", "64", "--height", "4", "--views", "20", "--gain",
                         "0.02", "--dark-offset", "300", "--noise", "--flats", d / "cal",
                         "--flat-count", "3", "--his", d / "scan.his"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(Prep({"--dark", d / "cal/dark.his", "--flat", d / "cal/flat.his", "--flat-after",
                  d / "cal/flat-after.his", d / "scan.his", d / "his"})
                .status,
            0);
  ASSERT_EQ(Prep({"--dark", d / "cal/dark", "--flat", d / "cal/flat", "--flat-after",
                  d / "cal/flat-after", d / "scan", d / "tif"})
                .status,
            0);
  ASSERT_EQ(Names(d / "his").size(), 21u);
  for (const std::string& n : Names(d / "tif")) {
    const Output a = Load(d / "his/" + n), b = Load(d / "tif/" + n);
    ASSERT_EQ(a.nx * a.ny, b.nx * b.ny);
    for (int i = 0; i < a.nx * a.ny; ++i)
      ASSERT_NEAR(a.px.data()[i], b.px.data()[i], 2e-5) << n << " sample " << i;
  }
}

}  // namespace
