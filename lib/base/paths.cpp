/*
 * Both paths are resolved to the same form, then dir's elements must match the start of path's.
 */
#include "paths.h"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The absolute, normalised form of p without empty or "." elements.
fs::path Resolved(const std::string& p) {
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  fs::path c = fs::weakly_canonical(a, ec);
  if (ec) c = a.lexically_normal();
  fs::path r;
  for (const fs::path& e : c)
    if (!e.empty() && e != ".") r /= e;
  return r;
}

}  // namespace

bool PathWithin(const std::string& path, const std::string& dir) {
  const fs::path d = Resolved(dir), p = Resolved(path);
  auto pi = p.begin();
  // Whole elements are compared, so "/data/out2" is not within "/data/out" although the text
  // begins alike.
  for (auto di = d.begin(); di != d.end(); ++di, ++pi)
    if (pi == p.end() || *di != *pi) return false;
  return true;
}
