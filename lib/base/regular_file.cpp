/*
 * Checks the type on the opened descriptor rather than on the path, and raises the soft descriptor
 * limit on request.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* OpenRegularFile(const char* path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type could be checked.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "rb");
  // A successful fdopen hands the descriptor to the stream; after a failure it must be closed
  // here.
  if (!f) close(fd);
  return f;
}

bool RoomForFiles(std::size_t files) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // For 1000 files need is 1064: a soft limit of 1024 is raised to that if the hard limit allows.
  const rlim_t need = static_cast<rlim_t>(files) + 64;
  if (limit.rlim_cur == RLIM_INFINITY || need <= limit.rlim_cur) return true;
  if (limit.rlim_max != RLIM_INFINITY && need > limit.rlim_max) return false;
  limit.rlim_cur = need;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
