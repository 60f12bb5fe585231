// frames: detector frames from the files scanners and beamlines write, behind one small interface.
//
// A frame source is named by one text:
//   DIR                 every TIFF file of the directory in natural name order (p2 before p10),
//                       each with all its pages; names beginning with "." are skipped;
//   FILE.tif            one TIFF file, all its pages (any compression, tiles, BigTIFF that
//                       libtiff reads);
//   FILE.his[:A-B]      the frames of a HIS file, or frames A to B of it (both included);
//   FILE.h5[:/PATH]     an HDF5 dataset of frames (frames x rows x columns, or one frame of
//                       rows x columns); .hdf5 and .nxs too. Without a path, an NXtomo entry
//                       (found by its definition "NXtomo", or /entry with image keys) gives
//                       the frames of the source's role by their image keys: projections 0,
//                       darks 2, flats 1 before the first projection (after the last, for
//                       FlatsAfter; or all of them after when none come before; every flat
//                       for AllFlats), invalid frames 3 never; else the Data Exchange dataset
//                       of the role is taken (/exchange/data, data_white, data_dark). A
//                       virtual dataset whose source file is missing is refused.
//   SRC:A-B             frames A to B (both included, from 0) of a TIFF file or an HDF5
//                       source, as of a HIS file.
// Samples come back as floats: integer TIFF samples through the pixel-value map of their page's
// description when that description is such a map and nothing else (keywords and numbers, the
// last two numbers, as the toolkit writes it: "PV -1000 0.35"), everything else as stored. Pages
// are walked with libtiff's errors honoured: a cut file, a loop of pages, a page of another size
// or sample type, or a page whose data can not hold its claimed size is refused, naming the
// file and page. Sources must be regular files (a FIFO is refused, never waited on).
// Failures are returned as messages of the form "<subject> : <message>", never ended here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// FlatsAfter: the flats taken after the scan, where a file says which those are (NXtomo);
// AllFlats: every flat of an NXtomo scan in the order taken.
enum class FrameRole { Projections, Flats, Darks, FlatsAfter, AllFlats };

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  int width() const { return width_; }
  int height() const { return height_; }
  long frames() const { return frames_; }

  // Reads rows r0 .. r0 + n - 1 of frame k (0 <= k < frames) into out, n rows of width floats.
  // False with *error set when the frame cannot be read or its size differs from the first.
  virtual bool Read(long k, int r0, int n, float* out, std::string* error) = 0;

  // Reads rows r0 .. r0 + n - 1 of frames k0 .. k0 + count - 1 into out, frame after frame
  // (count blocks of n rows of width floats). False with *error set as Read.
  virtual bool ReadBand(long k0, long count, int r0, int n, float* out, std::string* error);

  // Plans the reading within memory bytes (what the reader keeps and, for bands, the band of
  // floats the caller holds). 0 when frames are best read one at a time; else the frames are
  // stored in blocks that span many frames (HDF5 chunks across frames), one frame touches more
  // of them than memory holds, and they are best read in bands of that many rows, all frames of
  // a band at a time, each band starting at a multiple of it so that no block is decoded
  // twice. -1 with *error set when the reader can not be set up.
  virtual int PlanReading(std::size_t memory, std::string* error) {
    (void)memory;
    (void)error;
    return 0;
  }

  // The rows a frame is stored in blocks of (strips or tiles): reading bands of rows that start
  // at multiples of it decodes nothing twice, so a frame read band by band costs no more than
  // read whole. 0 when frames are best read whole (the default).
  virtual int RowBlock() const { return 0; }

  // From now on each frame the reader reads keeps its file open, at its page, until the reader
  // goes (a TIFF source read by bands of rows of all its frames would otherwise open each file,
  // or read each page's directory, once per band): only where the process may hold a
  // descriptor, and KeptBytes of memory, for each frame. Other readers hold one file.
  virtual void KeepFilesOpen() {}
  // The memory a frame kept open holds at most (its page's directory, codec state and a block
  // of its stored rows), beyond what Read's caller holds.
  virtual std::size_t KeptBytes() const { return 0; }

  // Whether a pixel-value map of a page description applies to some frame (TIFF only).
  virtual bool valueMapped() const { return false; }

  // A second reader of the same frames for another thread, which takes what this one learned
  // when it was opened (the pages and their checks) instead of reading every file again; null
  // when the frames must be opened again for that.
  virtual std::unique_ptr<FrameSource> Copy() const { return nullptr; }

  // The files the frames come from, as they were when opened (device, inode, size and time of
  // the last change of each): a second source opened on the same text for another thread holds
  // the same frames only when its identity is this one's. Empty when the reader can not tell.
  const std::string& identity() const { return identity_; }

 protected:
  int width_ = 0, height_ = 0;
  long frames_ = 0;
  std::string identity_;
};

// Opens the frames named by source (directory, TIFF, HIS with range, HDF5 dataset); null with
// *error set when it cannot.
std::unique_ptr<FrameSource> OpenFrames(const std::string& source, FrameRole role,
                                        std::string* error);

// When source names an HDF5 file alone (no dataset path) that holds frames for role (an NXtomo
// entry with such image keys, or the Data Exchange dataset), the source text of those frames;
// otherwise the empty text. A Data Exchange data_white whose flats have angles
// (/exchange/theta_white or theta_flat, with /exchange/theta) is split in two ranges: the flats
// nearer the first projection's angle are the flats, the others the flats after the scan.
// Empty with *error set (when given) when the file's keys or flat angles can not be used.
std::string CompanionFrames(const std::string& source, FrameRole role,
                            std::string* error = nullptr);

// The flats of an NXtomo file given alone, in the groups they were taken in (runs of flats
// between projections), when some group lies between projections: each group's source text
// and its place among the n projections (0 before the first, n - 1 after the last, j - 0.5
// between projections j - 1 and j). Empty when the scan has no flats between projections;
// empty with *error set when its image keys can not be read.
struct FlatGroup {
  std::string source;
  double place;
};
std::vector<FlatGroup> FlatGroups(const std::string& source, std::string* error);

// The rotation angles of the projections in degrees, when source names an HDF5 file alone that
// gives them: the NXtomo entry's rotation_angle (at sample/ or data/) of the frames with image
// key 0, or Data Exchange's /exchange/theta; radians when the dataset's units attribute says so.
// Empty when the file gives none; empty with *error set when they can not be read.
std::vector<double> ProjectionAngles(const std::string& source, std::string* error);

// Angles in degrees from a text file, one a line (blank lines and lines from '#' on are
// skipped); empty with *error set when the file can not be read or a line is no number.
std::vector<double> AnglesFromFile(const std::string& path, std::string* error);

// Whether this build reads TIFF and HDF5 frames (HIS frames are always read).
bool FramesReadTiff();
bool FramesReadHdf5();

// True when a sorts before b in natural order: runs of digits compare by their numbers.
bool NaturalLess(const std::string& a, const std::string& b);
