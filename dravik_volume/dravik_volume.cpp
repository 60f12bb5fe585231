// dravik_volume: reconstructs a whole volume as dravik would in one run, in consecutive slice
// ranges whose memory fits a budget, one range after another on this machine or as the tasks of
// one SLURM job array.
//
// Each range loads only the rows it needs from every view (the top margin and the rows its slices
// take), so across the volume every projection byte is read about once. A range whose slices all
// exist complete is skipped, so a killed or failed run is resumed by running it again. Slices and
// printed lines are those of one dravik run over the same arguments, byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <getopt.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "cbp_thread_int.h"
#include "cli.h"
#include "error.h"
#include "i0_profiles.h"
#include "output_check.h"
#include "progress.h"
#include "run_owner.h"
#include "run_record.h"
#include "slices.h"
#include "volume_plan.h"
#ifdef CT_HAVE_FOURIER
#include "fourier.h"
#endif

namespace {

const char kUsage[] =
    "Usage: dravik_volume [options] -- RI/ NF top left right {layer1 layer2} Dr RC {Dz} RA0 TG/\n"
    "\n"
    "Reconstructs the slices of one dravik run in ranges that fit a memory budget.\n"
    "  --memory SIZE         memory of one range (K, M, G suffixes; default: 80% of the\n"
    "                        available memory)\n"
    "  --local               run the ranges here, one after another (default)\n"
    "  --slurm               run the ranges as one SLURM job array and wait for it\n"
    "  --sbatch-option OPT   pass OPT to sbatch (repeatable: partition, account, time)\n"
    "  --plan                print the ranges, their memory and commands; run nothing\n"
    "  --range FIRST-LAST    run exactly these slices as one range (what each task runs)\n"
    "  --report              after each range, its times, memory estimate, peak RSS and bytes\n"
    "                        read on the error stream\n"
    "  --engine NAME         exact (default: dravik's engine, the same bytes) or fourier (the\n"
    "                        Fourier-domain engine, several times faster, within some 0.2 %)\n"
    "  --overwrite           start over in a target that holds slices of another run\n"
    "  --help                this text\n"
    "  --version             the version\n"
    "The manual: man dravik_volume\n";

struct Options {
  unsigned long long memory = 0;  // 0: from the available memory
  bool slurm = false, plan = false, report = false, overwrite = false;
  bool hasRange = false, fourier = false;
  int rangeFirst = 0, rangeLast = -1;
  std::vector<std::string> sbatchOptions;
};

[[noreturn]] void UsageError() {
  std::fputs("Try 'dravik_volume --help'.\n", stderr);
  ExitFailure();
}

Options ParseOptions(int& argc, char**& argv, int* next) {
  enum {
    kMemory = 1,
    kLocal,
    kSlurm,
    kSbatch,
    kPlan,
    kRange,
    kReport,
    kOverwrite,
    kEngine,
    kHelp,
    kVersion
  };
  static const option longOptions[] = {{"memory", required_argument, nullptr, kMemory},
                                       {"local", no_argument, nullptr, kLocal},
                                       {"slurm", no_argument, nullptr, kSlurm},
                                       {"sbatch-option", required_argument, nullptr, kSbatch},
                                       {"plan", no_argument, nullptr, kPlan},
                                       {"range", required_argument, nullptr, kRange},
                                       {"report", no_argument, nullptr, kReport},
                                       {"engine", required_argument, nullptr, kEngine},
                                       {"overwrite", no_argument, nullptr, kOverwrite},
                                       {"help", no_argument, nullptr, kHelp},
                                       {"version", no_argument, nullptr, kVersion},
                                       {nullptr, 0, nullptr, 0}};
  Options o;
  // Options may also follow the dravik arguments when no "--" ends them: this program's long
  // options are moved before the first operand, with their values. Anything else after it stays
  // an argument ("-", negative numbers, a name source "--n").
  static std::vector<char*> ordered;
  ordered.assign(argv, argv + argc);
  if (std::find_if(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--") == 0; }) ==
      argv + argc) {
    std::vector<char*> options{argv[0]}, operands;
    bool operand = false;
    for (int i = 1; i < argc; ++i) {
      const char* a = argv[i];
      const option* known = nullptr;
      if (a[0] == '-' && a[1] == '-')
        for (const option* l = longOptions; l->name; ++l) {
          const std::size_t n = std::strlen(l->name);
          if (std::strncmp(a + 2, l->name, n) == 0 && (a[2 + n] == '\0' || a[2 + n] == '='))
            known = l;
        }
      if (known || (!operand && a[0] == '-' && a[1] != '\0')) {
        options.push_back(argv[i]);
        if (known && known->has_arg == required_argument && !std::strchr(a, '=') && i + 1 < argc)
          options.push_back(argv[++i]);
      } else {
        operand = true;
        operands.push_back(argv[i]);
      }
    }
    ordered = options;
    static char end[] = "--";
    if (!operands.empty()) ordered.push_back(end);
    ordered.insert(ordered.end(), operands.begin(), operands.end());
  }
  argc = static_cast<int>(ordered.size());
  ordered.push_back(nullptr);
  argv = ordered.data();
  opterr = 1;
  // "+": the dravik arguments begin at the first operand; their name source may be "--n".
  for (int c; (c = getopt_long(argc, argv, "+", longOptions, nullptr)) != -1;) {
    switch (c) {
      case kMemory:
        if (!ParseSize(optarg, &o.memory)) {
          std::fprintf(stderr, "dravik_volume : bad memory size %s.\n", optarg);
          ExitFailure();
        }
        break;
      case kLocal:
        o.slurm = false;
        break;
      case kSlurm:
        o.slurm = true;
        break;
      case kSbatch:
        o.sbatchOptions.emplace_back(optarg);
        break;
      case kPlan:
        o.plan = true;
        break;
      case kRange:
        if (!ParseRange(optarg, &o.rangeFirst, &o.rangeLast)) {
          std::fprintf(stderr, "dravik_volume : bad slice range %s.\n", optarg);
          ExitFailure();
        }
        o.hasRange = true;
        break;
      case kReport:
        o.report = true;
        break;
      case kEngine:
        if (std::strcmp(optarg, "exact") != 0 && std::strcmp(optarg, "fourier") != 0) {
          std::fprintf(stderr, "dravik_volume : bad engine %s (exact or fourier).\n", optarg);
          ExitFailure();
        }
        o.fourier = std::strcmp(optarg, "fourier") == 0;
        break;
      case kOverwrite:
        o.overwrite = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
      case kVersion:
        PrintVersion("dravik_volume");
        std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
      default:
        UsageError();
    }
  }
  *next = optind;
  return o;
}

std::string Ranges(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " range" : " ranges");
}

// Text for a POSIX shell: one word, whatever it holds.
std::string Quoted(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-+=/.,:@%") == std::string::npos)
    return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Error("own program path not found.");
  return std::string(buf, static_cast<std::size_t>(n));
}

// Prints the lines of the complete slices from .. to of a range.
void PrintKnown(const RangeState& s, const Range& r, int from, int to) {
  for (int i = from; i <= to; ++i) {
    const std::string& line = s.lines[static_cast<std::size_t>(i - r.first)];
    std::fputs(line.c_str(), stdout);
  }
  CheckOutput();
}

// A failed range: its slices and the first lines of its error output.
struct Failure {
  int first, last;
  std::string why, error;
};
constexpr int kShownLines = 5;

std::string FirstLines(const std::string& text, int n) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  for (int k = 0; k < n && std::getline(in, line); ++k) out += "  " + line + "\n";
  return out;
}

void ReportFailures(const std::vector<Failure>& failures) {
  for (const Failure& f : failures)
    std::fprintf(stderr, "dravik_volume : slices %d-%d failed (%s).\n%s", f.first, f.last,
                 f.why.c_str(), f.error.c_str());
}

std::uint64_t ReadBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t v = 0;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

// ---- One range in a child process ----

// The range's child while it runs: a fatal exit of this process ends it first, so that it neither
// outlives the run nor stores slices nobody records.
std::atomic<pid_t> gChild{0};
const SliceNames* gNames = nullptr;  // the range the child makes
int gFrom = 0, gTo = -1;

// Removes the temporary files (".NNN.tif.XXXXXX") the slice writer leaves for slices from .. to
// when its process is ended; named on the error stream when they are an earlier run's.
void RemoveTemporaries(const SliceNames& names, int from, int to, bool stale) {
  if (to < from) return;
  std::vector<std::string> slices;
  for (int i = from; i <= to; ++i) {
    const std::string path = names.Path(i);
    slices.push_back(path.substr(path.rfind('/') + 1));
  }
  // The run's I0 profiles, which the range may have been making.
  const std::string profiles = ProfilesPath(names.directory);
  slices.push_back(profiles.substr(profiles.rfind('/') + 1));
  DIR* d = opendir(names.directory.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    for (const std::string& s : slices)
      if (AtomicFile::IsTemporaryOf(n, s)) found.push_back(n);
  }
  closedir(d);
  for (const std::string& n : found) {
    const std::string path = names.directory + "/" + n;
    if (unlink(path.c_str()) == 0 && stale)
      std::fprintf(stderr, "dravik_volume : %s : temporary file of an ended run removed.\n",
                   path.c_str());
  }
}

void EndChild() {
  if (const pid_t child = gChild.exchange(0); child > 0) {
    kill(child, SIGTERM);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (gNames) RemoveTemporaries(*gNames, gFrom, gTo, false);
  }
}

// This run's work directory in TG (the mark that TG is in use, and the SLURM job's files) and
// the sbatch that waits for the job, while they exist.
char gWorkDir[4096];
std::atomic<bool> gHasWorkDir{false};
std::atomic<pid_t> gSbatch{0};

// Ends the submission and cancels its job, so that no task writes into TG after the run.
void CancelJob() {
  const pid_t sbatch = gSbatch.exchange(0);
  if (sbatch <= 0) return;
  kill(sbatch, SIGTERM);
  int status;
  while (waitpid(sbatch, &status, 0) < 0 && errno == EINTR) {
  }
  // --parsable printed "ID" or "ID;CLUSTER" once the job was taken.
  char id[32] = {};
  const std::string out = std::string(gWorkDir) + "/sbatch.out";
  if (const int fd = open(out.c_str(), O_RDONLY); fd >= 0) {
    const ssize_t n = read(fd, id, sizeof id - 1);
    close(fd);
    id[n > 0 ? n : 0] = '\0';
  }
  id[std::strspn(id, "0123456789")] = '\0';
  if (!id[0]) return;
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    execlp("scancel", "scancel", "--quiet", id, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (pid > 0)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The run's I0 profiles when this process or its ranges may be making them.
char gProfiles[4096];
std::atomic<bool> gHasProfiles{false};

// Removes the temporary file the profiles are written to.
void RemoveProfilesTemporary() {
  if (!gHasProfiles) return;
  const std::string path = gProfiles;
  const std::size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash), base = path.substr(slash + 1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (AtomicFile::IsTemporaryOf(it->path().filename().string(), base))
      std::filesystem::remove(it->path(), ec);
}

// What a run that ends early takes away: the range's child and its temporaries, the job, the
// profiles being made and the work directory.
void LeaveTarget() {
  EndChild();
  CancelJob();
  RemoveProfilesTemporary();
  if (gHasWorkDir.exchange(false)) {
    std::error_code ec;
    std::filesystem::remove_all(gWorkDir, ec);
  }
}

// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own (EndOnSignals, running before
// the first range's child is forked): the running range's child is ended and its temporary files
// removed, the job cancelled and the work directory removed before this process ends with the
// signal's status.
sigset_t gSignals;
void EndOnSignal() { LeaveTarget(); }
void TakeSignals() {
  // A closed standard output is a failed write ("standard output not written."), which takes
  // away what the run leaves, not a silent end; the children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  EndOnSignals(EndOnSignal, &gSignals);
}

// Per range, what the child measured, in memory shared with the parent.
struct Measured {
  SliceTimes times;
  std::uint64_t read = 0;  // bytes the range read: its rows of the views and the profiles
};

struct ChildResult {
  int status = 1;  // exit status, or 128 + signal
  long maxRssKb = 0;
  std::string error;  // what it wrote on the error stream
};

[[noreturn]] void RunRangeHere(SliceArgs& args, int from, int to, Measured* measured) {
  SliceTimes times;
  const std::uint64_t read0 = ReadBytes();
  ReconstructSlices(args, from, to, Loading::HeldRowsOnly, &times);
  if (measured) {
    measured->times = times;
    measured->read = ReadBytes() - read0;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("standard output not written.");
  std::fflush(stderr);
  std::_Exit(0);
}

// Runs slices from .. to in a child (every failure of the reconstruction ends its process):
// its lines are passed on to the standard output as they come, its error output to the error
// stream, and each line counts for the progress.
ChildResult RunRangeInChild(SliceArgs& args, const SliceNames& names, int from, int to,
                            Measured* measured, Progress& progress, long long& done,
                            const std::string& note) {
  int out[2], err[2];
  RemoveTemporaries(names, from, to, true);  // left by a killed run of these slices
  if (pipe(out) != 0 || pipe(err) != 0) Error("no pipe for a range.");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) Error("no process for a range.");
  if (pid == 0) {
    gChild = 0;
    pthread_sigmask(SIG_UNBLOCK, &gSignals, nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    close(out[0]);
    close(err[0]);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[1]);
    // A fresh stream: nothing the parent failed to write before is carried into this range.
    clearerr(stdout);
    SetFatalHook(nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach the parent as slices are stored
    RunRangeHere(args, from, to, measured);
  }
  gNames = &names;
  gFrom = from;
  gTo = to;
  gChild = pid;
  if (EndingOnSignal()) {  // a signal came while the child was being started
    EndChild();
    AwaitSignalEnd();
  }
  close(out[1]);
  close(err[1]);
  ChildResult result;
  std::string pending;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[1 << 16];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Error("no output of a range.");
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      if (&p == &fds[0]) {
        pending.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = pending.rfind('\n');
        if (end != std::string::npos) {
          progress.Clear();
          std::fwrite(pending.data(), 1, end + 1, stdout);
          CheckOutput();  // a lost line ends the run now, not in a later range
          // Each line follows its stored slice and begins with its index: that slice's record
          // says it is whole. A line naming no slice of the range records nothing.
          for (std::size_t at = 0; at <= end;) {
            const std::size_t eol = pending.find('\n', at);
            const char* line = pending.c_str() + at;
            char* rest = nullptr;
            errno = 0;
            const long slice = std::strtol(line, &rest, 10);
            at = eol + 1;
            if (rest == line || *rest != '\t' || errno != 0 || slice < from || slice > to) continue;
            if (!RecordSlice(names, static_cast<int>(slice))) {
              std::fprintf(stderr, "dravik_volume : %s : slice record not stored.\n",
                           names.Path(static_cast<int>(slice)).c_str());
              ExitFailure();
            }
            ++done;
          }
          pending.erase(0, end + 1);
        }
      } else {
        progress.Clear();
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stderr);
        std::fflush(stderr);
        result.error.append(buf, static_cast<std::size_t>(n));
      }
      progress.Update(done, note);
    }
  }
  if (!pending.empty()) std::fwrite(pending.data(), 1, pending.size(), stdout);
  CheckOutput();
  int status = 0;
  rusage usage{};
  // The signal thread may have ended the child and taken its status.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (EndingOnSignal()) AwaitSignalEnd();
    if (errno != EINTR) Error("no status of a range.");
  }
  if (EndingOnSignal()) AwaitSignalEnd();
  gChild = 0;
  if (status != 0) RemoveTemporaries(names, from, to, false);
  result.maxRssKb = usage.ru_maxrss;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string StatusText(int status) {
  if (status > 128) return "killed by signal " + std::to_string(status - 128);
  return "status " + std::to_string(status);
}

// ---- The runs ----

int RunLocal(SliceArgs& args, const std::vector<Range>& ranges, const SliceNames& names,
             const Options& o) {
  const long long total = static_cast<long long>(args.layer2) - args.layer1 + 1;
  Progress progress("slices", total);
  long long done = 0;
  const auto start = std::chrono::steady_clock::now();
  // Shared with the children, which fill in their times.
  void* shared =
      mmap(nullptr, sizeof(Measured), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  Measured* measured = shared == MAP_FAILED ? nullptr : static_cast<Measured*>(shared);
  std::vector<Failure> failures;
  // The run's I0 profiles: checked once; the first range that runs makes them when they are not
  // there whole, and the others read them.
  const bool profiles = !args.profiles.path.empty();
  bool profilesStored = profiles && ProfilesUsable(args.profiles.path, args.profiles.key,
                                                   args.set.width, args.set.N, args.margins.top);
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const Range& r = ranges[k];
    const std::string note =
        "range " + std::to_string(k + 1) + " of " + std::to_string(ranges.size());
    progress.Update(done, note);
    const RangeState s = Inspect(r, names, args.set.width);
    if (s.to < s.from) {
      PrintKnown(s, r, r.first, r.last);
      done += r.last - r.first + 1;
      progress.Clear();
      std::fprintf(stderr, "dravik_volume : slices %d-%d complete, skipped.\n", r.first, r.last);
      continue;
    }
    PrintKnown(s, r, r.first, s.from - 1);
    done += s.from - r.first;
    if (measured) *measured = Measured{};
    args.profiles.make = profiles && !profilesStored;
    const std::uint64_t read0 = ReadBytes();
    const auto t0 = std::chrono::steady_clock::now();
    const ChildResult c =
        RunRangeInChild(args, names, s.from, s.to, measured, progress, done, note);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t read = ReadBytes() - read0;
    if (c.status != 0) {
      failures.push_back({s.from, s.to, StatusText(c.status), FirstLines(c.error, kShownLines)});
    } else {
      profilesStored = profiles;
      PrintKnown(s, r, s.to + 1, r.last);
      done += r.last - s.to;
    }
    if (o.report) {
      progress.Clear();
      const std::uint64_t estimate = SliceBytes(args, s.from, s.to, CheckCBPThreads(args.set.N));
      const double rss = static_cast<double>(c.maxRssKb) * 1024.0;
      std::fprintf(stderr,
                   "dravik_volume : slices %d-%d: %.2f s, loading %.2f s, slices %.2f s, "
                   "estimate %" PRIu64 ", peak RSS %.0f (%+.1f%%), read %" PRIu64
                   ", views read %" PRIu64 "\n",
                   s.from, s.to, seconds, measured ? measured->times.loading : 0.0,
                   measured ? measured->times.slices : 0.0, estimate, rss,
                   rss > 0 ? (static_cast<double>(estimate) / rss - 1.0) * 100.0 : 0.0, read,
                   measured ? measured->read : 0);
    }
  }
  progress.Done();
  if (o.report) {
    // Processor time (user and system) of this process, which records the slices, and of the
    // ranges' processes.
    auto cpu = [](int who) {
      rusage u{};
      getrusage(who, &u);
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    std::fprintf(stderr,
                 "dravik_volume : %s: %.2f s, read %" PRIu64
                 ", processor %.2f s here, %.2f s in the ranges\n",
                 Ranges(ranges.size()).c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 ReadBytes(), cpu(RUSAGE_SELF), cpu(RUSAGE_CHILDREN));
  }
  if (shared != MAP_FAILED) munmap(shared, sizeof(Measured));
  ReportFailures(failures);
  return failures.empty() ? 0 : 1;
}

// ---- SLURM ----

std::string ReadAll(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The task command of one range: this program on exactly those slices, with the same engine.
std::string TaskCommand(const std::string& self, const std::string& range,
                        const std::vector<std::string>& dravikArgs, const Options& o) {
  std::string c = Quoted(self);
  c.append(" --range=").append(range);
  if (o.fourier) c.append(" --engine=fourier");
  c.append(" --");
  for (const std::string& a : dravikArgs) c.append(" ").append(Quoted(a));
  return c;
}

std::vector<std::string> SbatchArgs(const std::string& dir, std::size_t tasks, std::uint64_t memory,
                                    int K, const Options& o) {
  // --mem in MiB with a tenth more than the estimate, for what the estimate cannot see.
  const std::uint64_t mib = (memory + memory / 10 + (1u << 20) - 1) >> 20;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) Error("working directory not found.");
  std::vector<std::string> a = {"sbatch",
                                "--parsable",
                                "--wait",
                                "--job-name=dravik_volume",
                                "--array=0-" + std::to_string(tasks - 1),
                                "--mem=" + std::to_string(mib) + "M",
                                "--cpus-per-task=" + std::to_string(K),
                                "--export=ALL,CBP_THREADS=" + std::to_string(K),
                                std::string("--chdir=") + cwd,
                                "--output=" + dir + "/%a.out",
                                "--error=" + dir + "/%a.err"};
  a.insert(a.end(), o.sbatchOptions.begin(), o.sbatchOptions.end());
  a.push_back(dir + "/job.sh");
  return a;
}

struct Task {
  std::size_t range;  // index in the plan
  int from, to;       // the slices it makes
};

int RunSlurm(SliceArgs& args, const std::vector<Range>& ranges, const SliceNames& names,
             const Options& o, const std::vector<std::string>& dravikArgs, int K) {
  const long long total = static_cast<long long>(args.layer2) - args.layer1 + 1;
  std::vector<RangeState> states;
  std::vector<Task> tasks;
  std::uint64_t memory = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    states.push_back(Inspect(ranges[k], names, args.set.width));
    const RangeState& s = states.back();
    if (s.to < s.from) {
      std::fprintf(stderr, "dravik_volume : slices %d-%d complete, skipped.\n", ranges[k].first,
                   ranges[k].last);
      continue;
    }
    tasks.push_back({k, s.from, s.to});
    memory = std::max(memory, SliceBytes(args, s.from, s.to, K));
  }

  std::string dir;
  pid_t pid = -1;
  if (!tasks.empty()) {
    // The tasks run at once: the profiles are made here first, and the tasks only read them.
    if (!args.profiles.path.empty() &&
        !ProfilesUsable(args.profiles.path, args.profiles.key, args.set.width, args.set.N,
                        args.margins.top)) {
      args.profiles.make = true;
      StoreProfiles(args);
    }
    dir = gWorkDir;  // absolute, so that the tasks find it from wherever they start
    std::string script =
        "#!/bin/sh\n# dravik_volume: one range of slices per task of the array.\n"
        "case \"$SLURM_ARRAY_TASK_ID\" in\n";
    const std::string self = SelfPath();
    for (std::size_t t = 0; t < tasks.size(); ++t)
      script += "  " + std::to_string(t) + ") " +
                TaskCommand(self, std::to_string(tasks[t].from) + "-" + std::to_string(tasks[t].to),
                            dravikArgs, o) +
                " ;;\n";
    script +=
        "  *) echo \"dravik_volume : no range for task $SLURM_ARRAY_TASK_ID.\" >&2; false ;;\n"
        "esac\nstatus=$?\n";
    const std::string d = Quoted(dir);
    script += "echo $status > " + d + "/\"$SLURM_ARRAY_TASK_ID.status.part\" && mv " + d +
              "/\"$SLURM_ARRAY_TASK_ID.status.part\" " + d + "/\"$SLURM_ARRAY_TASK_ID.status\"\n" +
              "exit $status\n";
    {
      std::ofstream f(dir + "/job.sh", std::ios::binary);
      f << script;
      if (!f.flush()) Error("job script not written.");
    }
    chmod((dir + "/job.sh").c_str(), 0755);

    const std::vector<std::string> sb = SbatchArgs(dir, tasks.size(), memory, K, o);
    std::vector<char*> argvSb;
    for (const std::string& a : sb) argvSb.push_back(const_cast<char*>(a.c_str()));
    argvSb.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid = fork();
    if (pid < 0) Error("no process for sbatch.");
    if (pid == 0) {
      const int fd = open((dir + "/sbatch.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, STDOUT_FILENO);
      pthread_sigmask(SIG_UNBLOCK, &gSignals, nullptr);
      std::signal(SIGPIPE, SIG_DFL);
      execvp("sbatch", argvSb.data());
      std::fprintf(stderr, "dravik_volume : sbatch not started (%s).\n", std::strerror(errno));
      std::_Exit(127);
    }
    gSbatch.store(pid);
  }

  // Wait for the job, counting the slices its tasks have printed.
  Progress progress("slices", total);
  long long known = 0;
  for (const RangeState& st : states)
    for (const std::string& line : st.lines) known += line.empty() ? 0 : 1;
  int status = 0;
  while (pid > 0) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      gSbatch.store(0);
      break;
    }
    if (w < 0 && EndingOnSignal()) AwaitSignalEnd();  // the signal thread took sbatch's status
    if (w < 0 && errno != EINTR) Error("no status of sbatch.");
    long long done = known;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      const std::string out = ReadAll(dir + "/" + std::to_string(t) + ".out");
      done += std::count(out.begin(), out.end(), '\n');
    }
    progress.Update(std::min(done, total), "job of " + std::to_string(tasks.size()) + " tasks");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  progress.Done();
  if (pid > 0) {
    const std::string id = ReadAll(dir + "/sbatch.out");
    if (id.empty()) {  // nothing was submitted: sbatch has said why
      std::fprintf(
          stderr, "dravik_volume : job not submitted (sbatch %s).\n",
          StatusText(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)).c_str());
      ExitFailure();
    }
  }

  // Gather: lines in slice order, each task's error output, its status.
  std::vector<Failure> failures;
  std::size_t t = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const Range& r = ranges[k];
    const RangeState& s = states[k];
    if (t == tasks.size() || tasks[t].range != k) {
      PrintKnown(s, r, r.first, r.last);
      continue;
    }
    const Task& task = tasks[t];
    const std::string base = dir + "/" + std::to_string(t);
    ++t;
    PrintKnown(s, r, r.first, task.from - 1);
    std::fputs(ReadAll(base + ".out").c_str(), stdout);
    const std::string error = ReadAll(base + ".err");
    std::fputs(error.c_str(), stderr);
    bool found = false;
    const std::string code = ReadAll(base + ".status", &found);
    const int taskStatus = found ? std::atoi(code.c_str()) : -1;
    if (taskStatus != 0) {
      failures.push_back({task.from, task.to,
                          found ? StatusText(taskStatus) : "task ended without a status",
                          FirstLines(error, kShownLines)});
      continue;
    }
    PrintKnown(s, r, task.to + 1, r.last);
  }
  std::fflush(stdout);
  ReportFailures(failures);
  if (!dir.empty()) {
    if (failures.empty()) {
      for (std::size_t k = 0; k < tasks.size(); ++k)
        for (const char* ext : {".out", ".err", ".status"})
          std::remove((dir + "/" + std::to_string(k) + ext).c_str());
      std::remove((dir + "/job.sh").c_str());
      std::remove((dir + "/sbatch.out").c_str());
      rmdir(dir.c_str());
    } else {
      gHasWorkDir.store(false);  // the next run on TG takes it away
      std::fprintf(stderr, "dravik_volume : the tasks' output is kept in %s.\n", dir.c_str());
    }
  }
  return failures.empty() ? 0 : 1;
}

void PrintPlan(const SliceArgs& args, const std::vector<Range>& ranges, const Options& o,
               const std::vector<std::string>& dravikArgs, int K, std::uint64_t budget) {
  std::printf("%s of slices %d-%d in %s each, %d workers\n", Ranges(ranges.size()).c_str(),
              args.layer1, args.layer2, Size(budget).c_str(), K);
  const std::string self = SelfPath();
  std::uint64_t memory = 0;
  for (const Range& r : ranges) {
    const std::string range = std::to_string(r.first) + "-" + std::to_string(r.last);
    std::printf("%s\t%" PRIu64 "\t%s\n", range.c_str(), r.bytes,
                TaskCommand(self, range, dravikArgs, o).c_str());
    memory = std::max(memory, r.bytes);
  }
  if (o.slurm) {
    std::string line;
    for (const std::string& a :
         SbatchArgs(Quoted(args.target) + "/.dravik_volume.HOST-PID", ranges.size(), memory, K, o))
      line += (line.empty() ? "" : " ") + a;
    std::printf("%s\n", line.c_str());
  }
}

// ---- The Fourier engine for the slice loop ----

#ifdef CT_HAVE_FOURIER
class FourierSlices : public SliceEngine {
 public:
  explicit FourierSlices(std::unique_ptr<fourier::Engine> engine) : engine_(std::move(engine)) {}
  void Reconstruct(const float* sinogram, double dr, double r0, double t0, float* out) override {
    engine_->Reconstruct(sinogram, dr, r0, t0, out);
  }

 private:
  std::unique_ptr<fourier::Engine> engine_;
};

fourier::Settings FourierSettings(int width) {
  fourier::Settings s;
  s.images = fourier::Images(CBPKernel, width);
  return s;
}

std::unique_ptr<SliceEngine> MakeFourier(int width, int views, int K) {
  std::unique_ptr<fourier::Engine> e =
      fourier::MakeEngine(width, views, CBPKernel, K, FourierSettings(width));
  if (!e) return nullptr;
  return std::make_unique<FourierSlices>(std::move(e));
}

std::uint64_t FourierSliceBytes(int width, int views, int K) {
  // Planned before anything is loaded: a size the engine does not take is said here, not as a
  // failed allocation after the loading.
  if (!fourier::Takes(width, views, K)) ErrorAbout("dravik_volume", fourier::kRangeText);
  return fourier::FourierBytes(width, views, K, FourierSettings(width));
}
#endif

SliceEngineChoice ChooseEngine(const Options& o) {
  if (!o.fourier) return {};
#ifdef CT_HAVE_FOURIER
  return {MakeFourier, FourierSliceBytes};
#else
  Error("dravik_volume : this build has no Fourier engine (FFTW was missing).");
#endif
}

[[noreturn]] void TargetFails(const std::string& target, const std::string& why) {
  std::fprintf(stderr, "dravik_volume : %s : %s.\n", target.c_str(), why.c_str());
  ExitFailure();
}

// The target holds this run's slices only, checked before anything is loaded: TG must be a
// writable directory that no other live run holds (its work directory is there), a manifest of
// another run refuses the run (or, with --overwrite, its slices go), and a fresh target gets this
// run's manifest before any range. Tasks of a job array work in the submitter's run: they find
// its manifest and work directory and only read them.
// Returns the key of the run's I0 profiles: the manifest's checksum.
std::string KeepTargetForThisRun(const SliceArgs& args, const std::vector<std::string>& dravikArgs,
                                 int K, bool fourier, bool overwrite, bool task) {
  if (const std::string problem = TargetProblem(args.target); !problem.empty())
    TargetFails(args.target, problem);
  // The engine shapes the slices as much as any argument does.
  std::vector<std::string> shaping = dravikArgs;
  if (fourier) shaping.insert(shaping.end() - 1, "--engine=fourier");  // TG/ stays last
  const std::string manifest = RunManifest(shaping, args.set, K);
  TargetRun held = CompareManifest(args.target, manifest);
  // Two runs in one target would take each other's temporaries; a task shares its submitter's.
  const std::vector<Owner> others = OtherRuns(args.target);
  if (!others.empty() && (!task || held != TargetRun::Same))
    TargetFails(args.target, "in use by another run (process " + std::to_string(others[0].pid) +
                                 " on " + others[0].host + ")");
  if (!task) {
    std::string work;
    if (!MakeWorkDirectory(args.target, &work)) TargetFails(work, "directory not made");
    if (work.size() >= sizeof gWorkDir) {
      rmdir(work.c_str());
      TargetFails(work, "path too long");
    }
    std::snprintf(gWorkDir, sizeof gWorkDir, "%s", work.c_str());
    gHasWorkDir.store(true);
  }
  if (held == TargetRun::Other && !overwrite) {
    std::fprintf(stderr,
                 "dravik_volume : %s holds slices of another run; give --overwrite or another "
                 "target.\n",
                 args.target.c_str());
    ExitFailure();
  }
  if (held != TargetRun::Fresh && overwrite) {
    if (!StartOver(args.target)) {
      std::fprintf(stderr, "dravik_volume : %s : slices of the last run not removed.\n",
                   args.target.c_str());
      ExitFailure();
    }
    held = TargetRun::Fresh;
  }
  if (held == TargetRun::Fresh && !WriteManifest(args.target, manifest)) {
    std::fprintf(stderr, "dravik_volume : %s : run manifest not stored.\n", args.target.c_str());
    ExitFailure();
  }
  return TextKey(manifest);
}

// The run's I0 profiles for a run with a top margin (none without one).
void UseProfiles(SliceArgs& args, const std::string& key, bool task) {
  if (args.margins.top <= 0) return;
  args.profiles.path = ProfilesPath(args.target);
  args.profiles.key = key;
  if (!task && args.profiles.path.size() < sizeof gProfiles) {  // a task never makes them
    std::snprintf(gProfiles, sizeof gProfiles, "%s", args.profiles.path.c_str());
    gHasProfiles.store(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  const Options o = ParseOptions(argc, argv, &next);
  std::vector<std::string> dravikArgs(argv + next, argv + argc);
  std::vector<char*> dargv = {const_cast<char*>("dravik")};
  for (std::string& a : dravikArgs) dargv.push_back(a.data());
  SliceArgs args = CheckSliceArgs(static_cast<int>(dargv.size()), dargv.data());
  args.engine = ChooseEngine(o);
  const int K = CheckCBPThreads(args.set.N);
  const SliceNames names{args.target, DigitCount(args.H)};
  // Slices stored among the views would be listed as views by the next run over RI/.
  if (!o.plan)
    if (const std::string clash = OutputClash(args.target, {dravikArgs[0], dravikArgs[1]});
        !clash.empty())
      Error(("dravik_volume : " + clash + ".").c_str());

  SetFatalHook(LeaveTarget);
  TakeSignals();

  if (o.hasRange) {
    if (o.rangeFirst < args.layer1 || o.rangeLast > args.layer2)
      Error("dravik_volume : range outside the slices of the run.");
    const Range r{o.rangeFirst, o.rangeLast, SliceBytes(args, o.rangeFirst, o.rangeLast, K)};
    if (o.plan) {
      PrintPlan(args, {r}, o, dravikArgs, K, r.bytes);
      CheckOutput();
      return 0;
    }
    // A task of a SLURM job array runs within its submitter's run: it reads the profiles its
    // submitter made, or when they are not there whole, makes its own from the top margin as
    // dravik does (the checksum is checked as they are read). A range run alone makes them once.
    const bool task = std::getenv("SLURM_ARRAY_TASK_ID") != nullptr;
    UseProfiles(args, KeepTargetForThisRun(args, dravikArgs, K, o.fourier, o.overwrite, task),
                task);
    if (!args.profiles.path.empty()) {
      ProfileFile f;
      if (!task)
        args.profiles.make = !ProfilesUsable(args.profiles.path, args.profiles.key, args.set.width,
                                             args.set.N, args.margins.top);
      else if (!f.Open(args.profiles.path, ProfileFile::Mode::Read, args.profiles.key,
                       args.set.width, args.set.N, args.margins.top))
        args.profiles.path.clear();
    }
    const RangeState s = Inspect(r, names, args.set.width);
    if (s.to < s.from) {
      PrintKnown(s, r, r.first, r.last);
      std::fprintf(stderr, "dravik_volume : slices %d-%d complete, skipped.\n", r.first, r.last);
    } else {
      PrintKnown(s, r, r.first, s.from - 1);
      Progress progress("slices", r.last - r.first + 1);
      long long done = s.from - r.first;
      const ChildResult c = RunRangeInChild(args, names, s.from, s.to, nullptr, progress, done, "");
      progress.Done();
      if (c.status != 0) {  // the range has said why; a signal is named here
        if (c.status > 128) ReportFailures({{s.from, s.to, StatusText(c.status), ""}});
        ExitFailure();
      }
      PrintKnown(s, r, s.to + 1, r.last);
    }
    CheckOutput();
    LeaveTarget();
    return 0;
  }

  const std::uint64_t budget = o.memory ? o.memory : DefaultMemory();
  const std::vector<Range> ranges = Split(args, K, budget);
  if (o.plan) {
    PrintPlan(args, ranges, o, dravikArgs, K, budget);
    CheckOutput();
    return 0;
  }
  UseProfiles(args, KeepTargetForThisRun(args, dravikArgs, K, o.fourier, o.overwrite, false),
              false);
  const int status =
      o.slurm ? RunSlurm(args, ranges, names, o, dravikArgs, K) : RunLocal(args, ranges, names, o);
  CheckOutput();
  LeaveTarget();
  return status;
}
