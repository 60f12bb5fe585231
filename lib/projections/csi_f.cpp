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
#include "rif_f.h"
#include "words.h"

namespace {

// Sizes of the text buffers the listing is defined by: a name-file line holds at most 2046
// characters before its newline, a file name at most 2047, the directory at most 2046 (it is
// followed by "/").
constexpr std::size_t kMaxLine = 2046;
constexpr std::size_t kMaxName = 2047;
constexpr std::size_t kMaxDirectory = 2046;

// Module state, reset by every call.
std::string Directory;  // the directory argument followed by "/"
std::size_t DirLen = 0;
int nx = 0, ny = 0, bps = 0;

[[noreturn]] void Error(const char* subject, const char* message) {
  std::fprintf(stderr, "%s : %s.\n", subject, message);
  ExitFailure();
}

void CheckName(std::string_view name, const char* subject) {
  if (name.size() > kMaxName) Error(subject, "too long image file name");
}

// Makes the path of one projection and reads its size through the TIFF reader.
std::string Peep(std::string_view name) {
  std::string path;
  try {
    path.reserve(DirLen + name.size());
    path.assign(Directory).append(name);
  } catch (const std::bad_alloc&) {
    Error(Directory.c_str(), "no memory for path");
  }
  int w = 0, h = 0;
  const int b = ReadImageFile_Float(path.c_str(), &w, &h, nullptr, nullptr);
  nx = std::max(nx, w);
  ny = std::max(ny, h);
  bps = std::max(bps, b);
  return path;
}

void Reserve(PathList& paths, std::size_t count) {
  try {
    paths.reserve(count);
  } catch (const std::exception&) {  // bad_alloc, or a count beyond what a vector holds
    Error(Directory.c_str(), "no memory for paths");
  }
}

// ---- comparisons: each looks only at the file name after the directory ----

std::string_view Name(const std::string& path) { return std::string_view(path).substr(DirLen); }

int Normal(const std::string& a, const std::string& b) { return Name(a).compare(Name(b)); }
int Reverse(const std::string& a, const std::string& b) { return Normal(b, a); }

// The number that starts at the first sign or digit of name; false when there is none there.
bool FirstNumber(std::string_view name, double* value) {
  const std::size_t at = name.find_first_of("+-0123456789");
  return at != std::string_view::npos && ReadDecimal(name.substr(at), value) > 0;
}

// By number; a name without one sorts first. Equal numbers, and two names without one, fall back
// to the byte-wise order, so the view order never depends on the directory listing.
int Ascending(const std::string& a, const std::string& b) {
  double u = 0, v = 0;
  const bool hasU = FirstNumber(Name(a), &u), hasV = FirstNumber(Name(b), &v);
  if (hasU != hasV) return hasU ? 1 : -1;
  if (hasU && u != v) return u < v ? -1 : 1;
  return Normal(a, b);
}
int Descending(const std::string& a, const std::string& b) { return Ascending(b, a); }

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

void FromNameFile(const char* names, PathList& paths) {
  File f(std::fopen(names, "r"));
  if (!f) Error(names, "name file not open");
  std::string line;
  std::string_view word;
  std::size_t count = 0;
  while (NextLineWord(f.get(), names, line, word))
    if (!word.empty()) ++count;
  if (count == 0) Error(names, "no image file name");
  Reserve(paths, count);
  std::rewind(f.get());
  while (paths.size() < count) {
    if (!NextLineWord(f.get(), names, line, word)) Error(names, "missing image file name");
    if (!word.empty()) paths.push_back(Peep(word));
  }
}

// ---- inline list ----

void FromInlineList(const char* names, PathList& paths) {
  const char* subject = names + 1;
  std::vector<std::string_view> words;
  for (std::string_view text(subject), word; !(word = NextWord(text)).empty();) {
    CheckName(word, subject);
    words.push_back(word);
  }
  if (words.empty()) Error(subject, "no image file name");
  Reserve(paths, words.size());
  for (std::string_view word : words) paths.push_back(Peep(word));
}

// ---- directory listing ----

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool IsDotEntry(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

void FromListing(const char* directory, const char* names, PathList& paths) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory));
  if (!dir) Error(directory, "directory not open");
  std::size_t count = 0;
  while (const dirent* e = readdir(dir.get())) {
    if (IsDotEntry(e->d_name)) continue;
    CheckName(e->d_name, directory);
    ++count;
  }
  if (count == 0) Error(directory, "no image file name");
  Reserve(paths, count);
  rewinddir(dir.get());
  while (paths.size() < count) {
    const dirent* e = readdir(dir.get());
    if (!e) Error(directory, "missing image file name");
    // A name that has appeared since the first pass is checked like the others.
    if (!IsDotEntry(e->d_name)) {
      CheckName(e->d_name, directory);
      paths.push_back(Peep(e->d_name));
    }
  }
  dir.reset();

  // The option is its third and fourth characters; anything after them is not looked at.
  int (*compare)(const std::string&, const std::string&) = Normal;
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
  std::sort(paths.begin(), paths.end(),
            [compare](const std::string& a, const std::string& b) { return compare(a, b) < 0; });
}

}  // namespace

PathList CheckSliceImages_Float(const char* directory, const char* names, int* width, int* height,
                                int* count, int* bits) {
  if (std::strlen(directory) > kMaxDirectory) Error(directory, "too long directory name");
  Directory.assign(directory).append("/");
  DirLen = Directory.size();
  nx = ny = bps = 0;

  PathList paths;
  if (names[0] != '-')
    FromNameFile(names, paths);
  else if (names[1] != '\0' && names[1] != '-')
    FromInlineList(names, paths);
  else
    FromListing(directory, names, paths);

  if (width) *width = nx;
  if (height) *height = ny;
  if (count) *count = static_cast<int>(paths.size());
  if (bits) *bits = bps;
  return paths;
}
