/*
 * Turns each input name into an existing path and returns the text of the first clash found.
 * Directories are tested by identity and containment, other inputs by device and inode alone.
 */
#include "output_check.h"

#include <sys/stat.h>

#include "paths.h"

namespace {

// The file or directory an input names, stat'ed; false when nothing of it exists.
bool InputFile(const std::string& input, std::string* path, struct stat* st) {
  if (stat(input.c_str(), st) == 0) {
    *path = input;
    return true;
  }
  // Cuts at the last colon first, so "a:b:c" tries "a:b" before "a". Stopping at colon 0 keeps the
  // head non-empty and colon - 1 from wrapping.
  for (std::size_t colon = input.rfind(':'); colon != std::string::npos && colon > 0;
       colon = input.rfind(':', colon - 1)) {
    const std::string head = input.substr(0, colon);
    if (stat(head.c_str(), st) == 0) {
      *path = head;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string OutputClash(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat out;
  // out is filled only when exists is true, so each later use of it tests exists first.
  const bool exists = !output.empty() && stat(output.c_str(), &out) == 0;
  for (const std::string& input : inputs) {
    std::string path;
    struct stat in;
    if (input.empty() || !InputFile(input, &path, &in)) continue;
    if (S_ISDIR(in.st_mode)) {
      if ((exists && out.st_dev == in.st_dev && out.st_ino == in.st_ino) ||
          PathWithin(output, path))
        return output + " : output lies in the source directory " + path;
    } else if (exists && out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
      return output + " : output would replace the input " + path;
    }
  }
  return "";
}
