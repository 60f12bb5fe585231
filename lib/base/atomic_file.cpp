#include "atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {
// mkstemp's six characters: a temporary of NAME is .NAME.XXXXXX.
constexpr char kTemporarySuffix[] = ".XXXXXX";

// The process's file mode mask, read without setting it: umask() can only be read by setting
// it, and another thread creating a file meanwhile would get the wrong mode.
mode_t ProcessUmask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status))
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}
}  // namespace

bool AtomicFile::IsTemporaryOf(const std::string& entry, const std::string& base) {
  const std::size_t suffix = sizeof kTemporarySuffix - 1;
  return entry.size() == base.size() + 1 + suffix && entry[0] == '.' &&
         entry.compare(1, base.size(), base) == 0 && entry[base.size() + 1] == '.';
}

bool AtomicFile::Open(const std::string& path) {
  Abandon();
  direct_ = false;
  // A device or a pipe named as the output (/dev/null, a FIFO) is written as it is: it cannot be
  // replaced, and renaming over it would remove it.
  std::string target = path;
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    path_ = path;
    direct_ = true;
    return true;
  }
  // A symbolic link keeps pointing at the file it names: the file is replaced, not the link.
  struct stat link;
  if (exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real)) target = real;
  }
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  temp_ = dir + "." + base + kTemporarySuffix;
  const int fd = mkstemp(temp_.data());
  if (fd < 0) {
    temp_.clear();
    return false;
  }
  // mkstemp creates 0600; the finished file gets the permissions the file it replaces had, or
  // those an ordinary create would give.
  if (exists) {
    fchmod(fd, st.st_mode & 07777);
  } else {
    fchmod(fd, 0666 & ~ProcessUmask());
  }
  file_ = fdopen(fd, "wb");
  if (!file_) {
    close(fd);
    unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  path_ = target;
  return true;
}

bool AtomicFile::Commit() {
  if (!file_) return false;
  const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (direct_) return written && closed;
  if (!written || !closed || std::rename(temp_.c_str(), path_.c_str()) != 0) {
    unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  temp_.clear();
  return true;
}

void AtomicFile::Abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}
