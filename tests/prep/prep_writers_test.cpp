// dravik_prep on frames written by others: tifffile stacks of every sample type with their
// default descriptions, libtiff's copies (tiled, LZW, deflate), and TIFF files that must be
// refused, each run against numpy's flat/dark correction of the same frames
// (prep_fixtures.py, through Debian's /usr/bin/python3).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

using testutil::Bin;
using testutil::RunResult;
using testutil::Shell;
using testutil::TempDir;

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

RunResult Prep(const Words& args) { return testutil::Run(Bin("dravik_prep"), args); }

std::string Fixtures(const std::string& args) {
  return "/usr/bin/python3 " PREP_FIXTURES " " + args;
}

void ExpectNothingLeft(const TempDir& d, const std::string& out) {
  EXPECT_FALSE(fs::exists(out)) << "output left behind";
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "staging left: " << e.path();
}

TEST(PrepWriters, TiffStacksAndCopiesGiveNumpysCorrection) {
  TempDir d;
  ASSERT_EQ(Shell(Fixtures("tiff " + d.path())), 0);
  struct Case {
    std::string set, values;  // values: the set whose frames numpy reads (none decodes LZW)
    bool mapped;
  };
  const std::vector<Case> cases = {
      {"u16", "u16", false},    {"i16", "i16", false},     {"u8", "u8", false},
      {"f32", "f32", false},    {"bigtiff", "bigtiff", false}, {"imagej", "imagej", false},
      {"comment", "comment", false}, {"pv", "pv", true},  {"tiled", "u16", false},
      {"lzw", "u16", false},    {"deflate", "u16", false},     {"bigendian", "u16", false},
      {"f32be", "f32", false},  {"rows1", "u16", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const std::string set = d / c.set, out = d / ("out_" + c.set);
    const RunResult r =
        Prep({"--dark", set + "/d.tif", "--flat", set + "/f.tif", set + "/p.tif", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("pixel values of the projections mapped by their page descriptions") !=
                  std::string::npos,
              c.mapped)
        << r.err;
    EXPECT_EQ(r.err.find("of the darks mapped"), std::string::npos) << r.err;
    EXPECT_EQ(Shell(Fixtures("check " + set + " " + out + " " + (d / c.values))), 0);
  }
}

TEST(PrepWriters, BadTiffFilesEndWithAMessageNamingFileAndPage) {
  TempDir d;
  ASSERT_EQ(Shell(Fixtures("bad " + d.path())), 0);
  for (const char* fifo : {"fifo.tif", "fifo.his", "fifo.h5"})
    ASSERT_EQ(mkfifo((d / fifo).c_str(), 0600), 0);
  fs::create_directories(d / "withfifo");
  fs::copy_file(d / "s12.tif", d / "withfifo/a.tif");
  ASSERT_EQ(mkfifo((d / "withfifo/b.tif").c_str(), 0600), 0);
  struct Case {
    std::string source, err;
  };
  const std::vector<Case> cases = {
      {"cut.tif", " : page 1 : not read ("},
      {"loop.tif", " : page 12 : not read (the pages form a loop).\n"},
      {"size.tif", " : page 2 : size 12 x 6 differs from the first frame's 12 x 5.\n"},
      {"type.tif",
       " : page 2 : samples of 32 bits in format 3 differ from the first frame's 16 bits in "
       "format 1.\n"},
      {"huge.tif", " : page 0 : image data beyond the end of the file (cut short?).\n"},
      {"beyond.tif", " : page 0 : image data beyond the end of the file (cut short?).\n"},
      {"junk.tif", " : page 5 : strip 0 not read ("},
      {"fifo.tif", " : not a regular file.\n"},
      {"withfifo/b.tif", " : not a regular file.\n"},
      {"fifo.his", " : not a regular file.\n"},
      {"fifo.h5", " : not a regular file.\n"},
  };
  const std::string out = d / "out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The directory holding a FIFO is named as the source; the message names the FIFO.
    const std::string source = c.source.rfind("withfifo", 0) == 0 ? d / "withfifo" : d / c.source;
    const RunResult r = Prep({source, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dravik_prep : " + (d / c.source) + c.err, 0), 0u) << r.err;
    ExpectNothingLeft(d, out);
  }
  // With darks no projection is read before the main pass (none is searched for stuck pixels):
  // the junk page fails on the reading thread, with frames already stored.
  const RunResult r = Prep({"--dark", d / "s12.tif", d / "junk.tif", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("dravik_prep : " + (d / "junk.tif") + " : page 5 : strip 0 not read (", 0),
            0u)
      << r.err;
  ExpectNothingLeft(d, out);
}

TEST(PrepWriters, NxTomoAndDataExchangeFromH5pyGiveNumpysCorrection) {
  TempDir d;
  ASSERT_EQ(Shell(Fixtures("hdf5 " + d.path())), 0);
  // NXtomo split by image keys (invalid frame skipped, flats after interpolated, flats between
  // projections interpolated by place), its frames behind a virtual dataset or an external
  // link; Data Exchange flats split by frame ranges or by their angles.
  const std::string white = d / "dx.h5:/exchange/data_white";
  const std::vector<Words> cases = {
      {d / "scan.nxs"}, {d / "vds.nxs"},
      {d / "ext.nxs"},  {"--flat", white + ":0-2", "--flat-after", white + ":3-5", d / "dx.h5"},
      {d / "dxt.h5"},   {d / "dxf.h5"},
      {d / "mid.nxs"},
  };
  for (Words args : cases) {
    SCOPED_TRACE(args.back());
    const std::string file = args.back().substr(args.back().rfind('/') + 1);
    const std::string out = d / ("out_" + file);
    args.push_back(out);
    const RunResult r = Prep(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("dravik_prep : 4 frames of 12 x 5, 0 defective pixels", 0), 0u) << r.err;
    // The NXtomo scans stop at 135 degrees (a closing view is made up), Data Exchange's theta
    // reaches 180.
    const bool open = file.rfind("dx", 0) != 0;
    EXPECT_NE(r.err.find(open ? "angles 0 to 135 degrees in steps of 45; the scan has no view at "
                                "180 degrees: p0004.tif is made up"
                              : "angles 0 to 180 degrees in steps of 60\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(open ? "uses p0000.tif to p0003.tif (4 views over 180 degrees); give RA0 0\n"
                              : "uses p0000.tif to p0002.tif (3 views over 180 degrees); give RA0 0\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Shell(Fixtures("compare " + out + " " + (d / (file + ".expected.npy")))), 0);
  }
  // Frame ranges of an NXtomo's projections and of a TIFF stack, and bad ones. A range keeps the
  // file's darks, flats and the angles of its frames, which must still make a half turn.
  ASSERT_EQ(Prep({d / "scan.nxs:0-3", d / "all"}).status, 0);
  EXPECT_EQ(testutil::FileNames(d / "all").size(), 5u);  // and the made-up closing view
  struct Bad {
    Words args;
    std::string err;
  };
  const std::string out = d / "out";
  const std::vector<Bad> bad = {
      {{d / "gone.nxs", out},
       d / "gone.nxs:/scan1/data/data : the source file gone.h5 of the virtual dataset is "
           "missing.\n"},
      {{d / "scan.nxs:2-4", out},
       d / "scan.nxs : frame range beyond the 4 frames of the source.\n"},
      {{d / "scan.nxs:3-1", out}, d / "scan.nxs:3-1 : bad frame range (A-B, A <= B).\n"},
      {{d / "scan.nxs:1-2", out},
       d / "scan.nxs:1-2 : too few projections for a scan over 180 degrees.\n"},
      {{"--flat", white + ":0-6", d / "dx.h5", out},
       white + " : frame range beyond the 6 frames of the source.\n"},
      {{d / "dxcount.h5", out}, d / "dxcount.h5:/exchange/theta_white : 5 angles for 6 flats.\n"},
      {{d / "cut.h5", out},
       d / "cut.h5:/exchange/data : frames never written (the file's space for them is not all "
           "there: a scan cut short?).\n"},
      {{d / "keys.nxs", out},
       d / "keys.nxs:/entry/instrument/detector/data : 14 frames but 1073741824 image keys.\n"},
      {{d / "dxmixed.h5", out},
       d / "dxmixed.h5:/exchange/theta_white : flats of the scan's start after flats of its "
           "end.\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args[0]);
    const RunResult r = Prep(b.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravik_prep : " + b.err);
    ExpectNothingLeft(d, out);
  }
  // A filter plugin that libhdf5 can not find is named with its package.
  fs::create_directories(d / "noplugins");
  const RunResult r = testutil::Run(Bin("dravik_prep"), {d / "lzf.h5", out}, "",
                                    {"HDF5_PLUGIN_PATH=" + (d / "noplugins")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dravik_prep : " + d / "lzf.h5:/exchange/data" +
                       " : frame 0 not read (HDF5 filter 32000 lzf is not available: install "
                       "Debian's hdf5-plugin-lzf, or set HDF5_PLUGIN_PATH to the folder of its "
                       "plugin).\n");
  ExpectNothingLeft(d, out);
}

// Chunks across all frames, with too little memory for the chunks of one frame, are read in
// bands of rows; the files and the summary's counts must be those of the same frames read frame
// by frame, whatever the later steps (held frames, rows cut off mid-chunk, zingers at the edges
// of bands, stripes taken band by band, stuck pixels sought without darks).
TEST(PrepWriters, SinogramChunksReadInBandsGiveTheFramewiseBytes) {
  TempDir d;
  ASSERT_EQ(Shell(Fixtures("chunks " + d.path())), 0);
  const std::vector<Words> options = {
      {},
      {"--rows", "3:17"},
      {"--stripes", "sort"},
      {"--stripes", "auto", "--zingers", "0.5"},
      {"--stripes", "auto", "--zingers", "0.5", "--rows", "3:17"},
      {"--double-flat"},
      {"--zingers", "0.5"},
      {"--zingers", "0.5", "--rows", "3:17"},
  };
  // The summary's first line without its time.
  auto counts = [](const std::string& err) {
    const std::string line = err.substr(0, err.find('\n'));
    return line.substr(0, line.rfind(", "));
  };
  int run = 0;
  for (const char* file : {".h5", ".nxs", "_nodark.h5"})
    for (const Words& extra : options) {
      SCOPED_TRACE(file + (extra.empty() ? std::string() : " " + extra[0]) +
                   (extra.size() > 2 ? " " + extra[2] : std::string()));
      std::vector<std::string> outs, summaries;
      for (const char* layout : {"frame", "sino"}) {
        Words args = extra;
        // Room for the frame buffers and a band of 4 rows, not for the chunks of one frame.
        if (std::string(layout) == "sino") args.insert(args.end(), {"--memory", "40K"});
        args.push_back(d / (layout + std::string(file)));
        outs.push_back(d / ("out" + std::to_string(run++)));
        args.push_back(outs.back());
        const RunResult r = Prep(args);
        ASSERT_EQ(r.status, 0) << r.err;
        summaries.push_back(counts(r.err));
      }
      EXPECT_EQ(summaries[0], summaries[1]);
      // The zingers and the stuck pixel are there to be found.
      if (extra.size() > 1 && extra[0] == "--zingers") {
        EXPECT_EQ(summaries[0].find(", 0 zingers"), std::string::npos) << summaries[0];
      }
      // (the pixel dark in the flats, and the stuck one)
      if (std::string(file) == "_nodark.h5") {
        EXPECT_NE(summaries[0].find(", 2 defective"), std::string::npos) << summaries[0];
      }
      const std::vector<std::string> names = testutil::FileNames(outs[0]);
      ASSERT_EQ(names, testutil::FileNames(outs[1]));
      ASSERT_FALSE(names.empty());
      for (const std::string& n : names)
        EXPECT_EQ(testutil::ReadFile(outs[0] + "/" + n), testutil::ReadFile(outs[1] + "/" + n))
            << n;
    }
}

TEST(PrepWriters, AnglesOfTheFileSetTheViewsOrAreRefused) {
  TempDir d;
  ASSERT_EQ(Shell(Fixtures("angles " + d.path())), 0);
  const std::string expected = d / "expected.npy";
  // Radians by the units attribute; a scan short of its closing view gains a made-up one; a
  // list of angles for TIFF stacks, or in place of the file's.
  struct Good {
    Words args;
    std::string summary;
  };
  const std::string tiffs = d / "p.tif";
  const Words calibration = {"--dark", d / "d.tif", "--flat", d / "f.tif"};
  auto with = [](Words a, const Words& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string closed =
      "dravik_prep : angles 0 to 180 degrees in steps of 60\ndravik_prep : the reconstruction "
      "uses p0000.tif to p0002.tif (3 views over 180 degrees); give RA0 0\n";
  const std::string open =
      "dravik_prep : angles 0 to 135 degrees in steps of 45; the scan has no view at 180 "
      "degrees: p0004.tif is made up (view 0 mirrored, so marked in its description) for the "
      "reconstruction to drop\ndravik_prep : the reconstruction uses p0000.tif to p0003.tif (4 "
      "views over 180 degrees); give RA0 0\n";
  const std::vector<Good> good = {
      {{d / "rad.h5"}, closed},
      {{d / "open.h5"}, open},
      {with(calibration, {"--angles", d / "even.txt", tiffs}), closed},
      {with(calibration, {"--angles", d / "open.txt", tiffs}), open},
      {{"--angles", d / "even.txt", d / "uneven.h5"}, closed},
  };
  int run = 0;
  for (const Good& g : good) {
    SCOPED_TRACE(g.args.back());
    const std::string out = d / ("out" + std::to_string(run++));
    const RunResult r = Prep(with(g.args, {out}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(g.summary), std::string::npos) << r.err;
    EXPECT_EQ(Shell(Fixtures("compare " + out + " " + expected)), 0);
  }
  // A half turn of a 360-degree file given as a range takes the file's darks, flats and the
  // angles of those frames: the bytes of the same frames above.
  {
    const RunResult r = Prep({d / "full.h5:0-2", d / "half"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("angles 0 to 180 degrees in steps of 90\n"), std::string::npos) << r.err;
    for (const char* name : {"p0000.tif", "p0001.tif", "p0002.tif"})
      EXPECT_EQ(testutil::ReadFile(d / "half/" + name), testutil::ReadFile(d / "out0/" + name))
          << name;
  }
  // Lists of angles that do not serve.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"word.txt", " : line 3 is not an angle.\n"},
      {"three.txt", " : 3 angles for 4 projections.\n"},
      {"empty.txt", " : no angles.\n"},
      {"none.txt", " : not found.\n"},
  };
  for (const auto& [list, err] : lists) {
    SCOPED_TRACE(list);
    const RunResult r = Prep(with(calibration, {"--angles", d / list, tiffs, d / "out"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravik_prep : " + (d / list) + err);
    ExpectNothingLeft(d, d / "out");
  }
  struct Bad {
    std::string file, err;
  };
  const std::vector<Bad> bad = {
      {"full.h5",
       " : a scan over 360 degrees (0 to 270 in steps of 90); the reconstruction takes 180 "
       "degrees: give the frames of a half turn as a range (SRC:A-B) with its flats and darks.\n"},
      {"uneven.h5", " : the angles are not in equal steps (view 1 at 50 degrees, 60 expected).\n"},
      {"short.h5", " : the angles span 90 degrees in steps of 30, not 180 degrees.\n"},
      {"down.h5", " : the angles do not increase (180 to 0 degrees).\n"},
      {"count.h5", " : 3 angles for 4 projections.\n"},
  };
  const std::string out = d / "out";
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.file);
    const RunResult r = Prep({d / b.file, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravik_prep : " + (d / b.file) + b.err);
    ExpectNothingLeft(d, out);
  }
}

TEST(PrepCalibration, SwappedOrSameDarksAndFlatsRepeatedOptionsAndStuckPixels) {
  TempDir d;
  ASSERT_EQ(Shell(Fixtures("tiff " + d.path())), 0);
  ASSERT_EQ(Shell(Fixtures("stuck " + (d / "stuck"))), 0);
  const std::string set = d / "u16", out = d / "out";
  struct Case {
    Words args;
    std::string err;
  };
  const std::string swapped = "dravik_prep : the darks are not darker than the flats: swapped?\n";
  const std::vector<Case> cases = {
      {{"--dark", set + "/f.tif", "--flat", set + "/d.tif", set + "/p.tif", out}, swapped},
      {{"--dark", set + "/f.tif", "--flat", set + "/f.tif", set + "/p.tif", out}, swapped},
      {{"--dark", set + "/d.tif", "--flat", set + "/f.tif", "--flat-after", set + "/d.tif",
        set + "/p.tif", out},
       swapped},
      {{"--dark", set + "/d.tif", "--dark", set + "/d.tif", set + "/p.tif", out},
       "dravik_prep : --dark given more than once.\n"},
      {{"--flat", set + "/f.tif", "--rows", "0:2", "--rows", "1:2", set + "/p.tif", out},
       "dravik_prep : --rows given more than once.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const RunResult r = Prep(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    ExpectNothingLeft(d, out);
  }
  // Without darks, the pixel stuck at 45000 in every flat and projection is found and listed.
  const std::string s = d / "stuck";
  const RunResult r = Prep({"--flat", s + "/f.tif", "--report", d / "report.txt", s + "/p.tif", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", 1 defective pixels,"), std::string::npos) << r.err;
  const testutil::Bytes report = testutil::ReadFile(d / "report.txt");
  EXPECT_EQ(std::string(report.begin(), report.end()),
            "# defective detector pixels: column row (rows of the input frames)\n3 2\n");
}

}  // namespace
