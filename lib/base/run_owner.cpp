/*
 * Ownership rests on names alone: OwnedEntries parses them, OwnerGone asks the system about the
 * process, and RemoveStale joins the two. EndOnSignals covers the other end, letting a run clean
 * up when a signal stops it; call it before starting the threads that should have the signals
 * blocked.
 */
#include "run_owner.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "host";
  std::string h = host;
  for (char& c : h)
    if (c == '/' || c == '-') c = '_';
  return h;
}

std::string ThisOwner() { return HostName() + "-" + std::to_string(getpid()); }

std::vector<Owner> OwnedEntries(const std::string& dir, const std::string& prefix) {
  std::vector<Owner> owners;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : fs::path(dir), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // HOST-PID: the host holds no '-', the pid is up to nine digits.
    const std::size_t dash = name.rfind('-');
    // With prefix "tmp-", "tmp-box-42" gives host "box" and pid 42; a dash at or before the
    // prefix's end would leave no host.
    if (dash == std::string::npos || dash <= prefix.size()) continue;
    const std::string digits = name.substr(dash + 1);
    // Nine digits fit even a 32-bit long, so stol below cannot throw.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string host = name.substr(prefix.size(), dash - prefix.size());
    if (host.find('-') != std::string::npos) continue;
    owners.push_back({host, std::stol(digits), it->path().string()});
  }
  return owners;
}

bool OwnerGone(const Owner& owner) {
  if (owner.host != HostName()) return false;
  // kill takes zero and negative numbers as process groups, so they must not reach it.
  if (owner.pid <= 0) return true;
  // Signal 0 only tests for existence. Any error but ESRCH, such as EPERM, counts as live, and so
  // does a pid reused by another process.
  return kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH;
}

std::vector<Owner> RemoveStale(const std::string& dir, const std::string& prefix,
                               const char* program, const char* what) {
  std::vector<Owner> live;
  for (const Owner& o : OwnedEntries(dir, prefix)) {
    if (!OwnerGone(o)) {
      // This process's own entries are neither removed nor reported.
      if (o.pid != getpid() || o.host != HostName()) live.push_back(o);
      continue;
    }
    std::error_code rm;
    fs::remove_all(o.path, rm);
    std::fprintf(stderr, "%s : %s : %s of an ended run (process %ld) removed.\n", program,
                 o.path.c_str(), what, o.pid);
  }
  return live;
}

void EndOnSignals(void (*cleanUp)(), sigset_t* signals) {
  // Static because the detached thread still uses them after this function returns.
  static sigset_t set;
  static std::atomic<bool> started{false};
  static void (*clean)() = nullptr;
  clean = cleanUp;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  if (signals) *signals = set;
  // Blocked before the thread starts, because a new thread inherits its creator's mask and sigwait
  // needs the signals blocked.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([] {
    started.store(true);
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    // Marked before the clean-up, so that failures it causes in other threads are already put down
    // to the signal.
    MarkEndingOnSignal();
    clean();
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors while other threads still work. SIGINT (2)
    // gives status 130.
    std::_Exit(128 + sig);
  }).detach();
  while (!started.load()) std::this_thread::yield();
}
