#include "csi_f.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "error.h"
#include "file_bytes.h"
#include "path_limit.h"
#include "regular_file.h"
#include "rif_f.h"
#include "words.h"

namespace {

// Text limits of the listing, from the path limit: a name-file line holds at most
// kPathLimit - 2 characters before its newline, a file name at most kPathLimit - 1, the directory
// at most kPathLimit - 2 (it is followed by "/").
constexpr std::size_t kMaxLine = kPathLimit - 2;
constexpr std::size_t kMaxName = kPathLimit - 1;
constexpr std::size_t kMaxDirectory = kPathLimit - 2;

// One scan: the directory argument followed by "/", and the largest size and reader result seen
// so far. Each call makes its own and hands it to every step.
struct Scan {
  std::string directory;
  int nx = 0, ny = 0, bps = 0;
};

[[noreturn]] void Error(const char* subject, const char* message) {
  ErrorAbout(subject, (std::string(message) + ".").c_str());
}

void CheckName(std::string_view name, const char* subject) {
  if (name.size() > kMaxName) Error(subject, "too long image file name");
}

// Makes the path of one projection and reads its size through the TIFF reader.
std::string Peep(Scan& scan, std::string_view name) {
  std::string path;
  try {
    path.reserve(scan.directory.size() + name.size());
    path.assign(scan.directory).append(name);
  } catch (const std::bad_alloc&) {
    Error(scan.directory.c_str(), "no memory for path");
  }
  int w = 0, h = 0;
  const int b = ReadImageFile_Float(path.c_str(), &w, &h, nullptr, nullptr);
  scan.nx = std::max(scan.nx, w);
  scan.ny = std::max(scan.ny, h);
  scan.bps = std::max(scan.bps, b);
  return path;
}

void Reserve(const Scan& scan, PathList& paths, std::size_t count) {
  try {
    paths.reserve(count);
  } catch (const std::exception&) {  // bad_alloc, or a count beyond what a vector holds
    Error(scan.directory.c_str(), "no memory for paths");
  }
}

// ---- comparisons of file names (the paths without their common directory part) ----

int Normal(std::string_view a, std::string_view b) { return a.compare(b); }
int Reverse(std::string_view a, std::string_view b) { return Normal(b, a); }

// The number that starts at the first sign or digit of name; false when there is none there.
bool FirstNumber(std::string_view name, double* value) {
  const std::size_t at = name.find_first_of("+-0123456789");
  return at != std::string_view::npos && ReadDecimal(name.substr(at), value) > 0;
}

// By number; a name without one sorts first. Equal numbers, and two names without one, fall back
// to the byte-wise order, so the view order never depends on the directory listing.
int Ascending(std::string_view a, std::string_view b) {
  double u = 0, v = 0;
  const bool hasU = FirstNumber(a, &u), hasV = FirstNumber(b, &v);
  if (hasU != hasV) return hasU ? 1 : -1;
  if (hasU && u != v) return u < v ? -1 : 1;
  return Normal(a, b);
}
int Descending(std::string_view a, std::string_view b) { return Ascending(b, a); }

// ---- name file ----

using File = UniqueFile;

// Reads the next line of f and leaves its first word in word (empty when the line has none).
// False at the end of the file. A line longer than the line buffer ends the program, unless its
// first byte is NUL, which makes the whole line ignored.
bool NextLineWord(std::FILE* f, const char* subject, std::string& line, std::string_view& word) {
  line.clear();
  std::size_t length = 0;
  int c;
  while ((c = std::getc(f)) != EOF && c != '\n') {
    if (length++ <= kMaxLine) line.push_back(static_cast<char>(c));
  }
  if (c == EOF && length == 0) return false;
  std::string_view text(line.c_str());  // the line as text ends at its first NUL
  if (line[0] != '\0' && length > kMaxLine) Error(subject, "too long line");
  word = NextWord(text);
  return true;
}

void FromNameFile(Scan& scan, const char* names, PathList& paths) {
  File f(OpenRegularFile(names));
  if (!f) Error(names, "name file not open");
  std::string line;
  std::string_view word;
  std::size_t count = 0;
  while (NextLineWord(f.get(), names, line, word))
    if (!word.empty()) ++count;
  if (count == 0) Error(names, "no image file name");
  Reserve(scan, paths, count);
  std::rewind(f.get());
  while (paths.size() < count) {
    if (!NextLineWord(f.get(), names, line, word)) Error(names, "missing image file name");
    if (!word.empty()) paths.push_back(Peep(scan, word));
  }
}

// ---- inline list ----

void FromInlineList(Scan& scan, const char* names, PathList& paths) {
  const char* subject = names + 1;
  std::vector<std::string_view> words;
  for (std::string_view text(subject), word; !(word = NextWord(text)).empty();) {
    CheckName(word, subject);
    words.push_back(word);
  }
  if (words.empty()) Error(subject, "no image file name");
  Reserve(scan, paths, words.size());
  for (std::string_view word : words) paths.push_back(Peep(scan, word));
}

// ---- directory listing ----

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool IsDotEntry(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

void FromListing(Scan& scan, const char* directory, const char* names, PathList& paths) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory));
  if (!dir) Error(directory, "directory not open");
  std::size_t count = 0;
  while (const dirent* e = readdir(dir.get())) {
    if (IsDotEntry(e->d_name)) continue;
    CheckName(e->d_name, directory);
    ++count;
  }
  if (count == 0) Error(directory, "no image file name");
  Reserve(scan, paths, count);
  rewinddir(dir.get());
  while (paths.size() < count) {
    const dirent* e = readdir(dir.get());
    if (!e) Error(directory, "missing image file name");
    // A name that has appeared since the first pass is checked like the others.
    if (!IsDotEntry(e->d_name)) {
      CheckName(e->d_name, directory);
      paths.push_back(Peep(scan, e->d_name));
    }
  }
  dir.reset();

  // The option is its third and fourth characters; anything after them is not looked at.
  int (*compare)(std::string_view, std::string_view) = Normal;
  if (names[1] == '-') {
    const char c3 = names[2], c4 = c3 ? names[3] : '\0';
    if (c3 == 'r' && c4 == '\0')
      compare = Reverse;
    else if (c3 == 'n' && c4 == '\0')
      compare = Ascending;
    else if ((c3 == 'n' && c4 == 'r') || (c3 == 'r' && c4 == 'n'))
      compare = Descending;
    else
      Error(names + 1, "unknown sorting option");
  }
  const std::size_t at = scan.directory.size();
  std::sort(paths.begin(), paths.end(), [compare, at](const std::string& a, const std::string& b) {
    return compare(std::string_view(a).substr(at), std::string_view(b).substr(at)) < 0;
  });
}

}  // namespace

PathList CheckSliceImages_Float(const char* directory, const char* names, int* width, int* height,
                                int* count, int* bits) {
  if (std::strlen(directory) > kMaxDirectory) Error(directory, "too long directory name");
  Scan scan;
  scan.directory.assign(directory).append("/");

  PathList paths;
  if (names[0] != '-')
    FromNameFile(scan, names, paths);
  else if (names[1] != '\0' && names[1] != '-')
    FromInlineList(scan, names, paths);
  else
    FromListing(scan, directory, names, paths);

  if (width) *width = scan.nx;
  if (height) *height = scan.ny;
  if (count) *count = static_cast<int>(paths.size());
  if (bits) *bits = scan.bps;
  return paths;
}
