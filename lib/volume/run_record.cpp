/*
 * Keeps the record that lets a later run tell whether a target directory holds its own slices, and
 * whether each is still as it was stored. RunManifest builds a text that CompareManifest matches
 * exactly against the stored one. WriteManifest also makes the directory that RecordSlice needs,
 * and SliceRecorded later compares a slice's fresh fingerprint with its record. StartOver undoes
 * all of this.
 */
#include "run_record.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "atomic_file.h"
#include "cli.h"
#include "file_bytes.h"

namespace {

constexpr char kManifest[] = "/.dravik_volume.run";
constexpr char kProfiles[] = "/.dravik_volume.i0";
constexpr char kSums[] = "/.dravik_volume.sums";
// No leading slash here, unlike the names above: MakeWorkDirectory joins it with the path operator
// /, which would drop the target before a name that starts with a slash.
constexpr char kWorkPrefix[] = ".dravik_volume.";

bool ReadText(const std::string& path, std::string* text) {
  UniqueFile f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  text->clear();
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) text->append(buf, n);
  return !std::ferror(f.get());
}

// Writes text under a temporary name beside path and renames it into place.
bool StoreText(const std::string& path, const std::string& text) {
  AtomicFile f;
  if (!f.Open(path)) return false;
  if (std::fwrite(text.data(), 1, text.size(), f.file()) != text.size()) return false;
  return f.Commit();
}

// "size checksum": the byte count and the 64-bit FNV-1a of the bytes.
bool Fingerprint(const std::string& path, std::string* text) {
  UniqueFile f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  Fnv1a h;
  std::uint64_t size = 0;
  unsigned char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) {
    size += n;
    h.Add(buf, n);
  }
  if (std::ferror(f.get())) return false;
  char line[64];
  // The text is compared whole, so its form is fixed: the checksum is padded to 16 hex digits.
  std::snprintf(line, sizeof line, "%" PRIu64 " %016" PRIx64 "\n", size, h.value());
  *text = line;
  return true;
}

// The record has the slice's own file name: TG/0007.tif is recorded in
// TG/.dravik_volume.sums/0007.tif. StartOver depends on this to find the slices.
std::string RecordPath(const SliceNames& names, int i) {
  const std::string slice = names.Path(i);
  return names.directory + kSums + slice.substr(slice.rfind('/'));
}

}  // namespace

std::string RunManifest(const std::vector<std::string>& dravikArgs, const ProjectionSet& set,
                        int workers) {
  std::string m = "dravik_volume run\nversion " + std::string(ToolkitVersion()) + "\n";
  m += "workers " + std::to_string(workers) + "\narguments";
  // Leaves out the first and last arguments; written as k + 1 so that an empty list does not wrap
  // around.
  for (std::size_t k = 1; k + 1 < dravikArgs.size(); ++k) m += " " + dravikArgs[k];
  m += "\n";
  std::vector<std::string> views = set.paths;
  if (!set.last.empty()) views.push_back(set.last);
  for (const std::string& v : views) {
    struct stat st;
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is kept.
    const std::string name = v.substr(v.rfind('/') + 1);
    if (stat(v.c_str(), &st) != 0) {
      // A missing view still gets its line, so the manifest changes when the view appears.
      m += "view " + name + " missing\n";
      continue;
    }
    char line[128];
    // Nanoseconds are padded to nine digits: 12 s and 5 ns become 12.000000005. The name is added
    // outside the buffer, so its length is not limited.
    std::snprintf(line, sizeof line, " %lld %lld.%09ld\n", static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    m += "view " + name + line;
  }
  return m;
}

TargetRun CompareManifest(const std::string& target, const std::string& manifest) {
  std::string held;
  // A manifest that cannot be read counts as none.
  if (!ReadText(target + kManifest, &held)) return TargetRun::Fresh;
  return held == manifest ? TargetRun::Same : TargetRun::Other;
}

bool WriteManifest(const std::string& target, const std::string& manifest) {
  const std::string sums = target + kSums;
  // The directory comes before the manifest, so a stored manifest implies that records had a
  // place. One that exists already is accepted.
  if (mkdir(sums.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return StoreText(target + kManifest, manifest);
}

bool StartOver(const std::string& target) {
  bool ok = true;
  const std::string sums = target + kSums;
  if (DIR* d = opendir(sums.c_str())) {
    // Names are gathered first, because readdir need not give a consistent listing while entries
    // are being removed.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
      // A record names the slice it was made for; a temporary record has none.
      if (n[0] != '.' && unlink((target + "/" + n).c_str()) != 0 && errno != ENOENT) ok = false;
      // The record goes after its slice, so an interruption between the two leaves a record that
      // still names the slice; the next call accepts that the slice is gone.
      if (unlink((sums + "/" + n).c_str()) != 0) ok = false;
    }
    if (rmdir(sums.c_str()) != 0) ok = false;
  }
  if (unlink((target + kProfiles).c_str()) != 0 && errno != ENOENT) ok = false;
  // The manifest goes last, so a removal cut short still leaves the target marked as used.
  if (unlink((target + kManifest).c_str()) != 0 && errno != ENOENT) ok = false;
  return ok;
}

std::string ProfilesPath(const std::string& target) { return target + kProfiles; }

bool RecordSlice(const SliceNames& names, int i) {
  std::string text;
  // Reads the slice back from its file, so it must be complete under its final name by now.
  return Fingerprint(names.Path(i), &text) && StoreText(RecordPath(names, i), text);
}

bool SliceRecorded(const SliceNames& names, int i) {
  std::string held, now;
  return ReadText(RecordPath(names, i), &held) && Fingerprint(names.Path(i), &now) && held == now;
}

std::string TargetProblem(const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return "no such directory";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  // Creating entries in a directory takes both write and search permission.
  if (access(target.c_str(), W_OK | X_OK) != 0) return "directory not writable";
  return "";
}

std::vector<Owner> OtherRuns(const std::string& target) {
  return RemoveStale(target, kWorkPrefix, "dravik_volume", "work directory");
}

bool MakeWorkDirectory(const std::string& target, std::string* path) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(target, ec);
  if (ec) return false;
  *path = (dir / (kWorkPrefix + ThisOwner())).lexically_normal().string();
  // Fails if the directory exists already; path is set even then.
  return mkdir(path->c_str(), 0755) == 0;
}
