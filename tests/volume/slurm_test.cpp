// dravik_volume --slurm on a real single-node SLURM that the test starts in a temporary directory
// (munged as the munge user, slurmctld and slurmd as root, every file under that directory) and
// stops by process id. Where it cannot run (not root, programs missing) the tests are skipped with
// the reason.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "volume_fixture.h"

using namespace testutil;
using namespace volume;

namespace {

using Clock = std::chrono::steady_clock;

// A port nobody listens on now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string t = s.str();
  return "--- " + path + "\n" + (t.size() > 2000 ? t.substr(t.size() - 2000) : t);
}

// Starts program with args, the environment plus env, both streams into log; as user when given.
pid_t Start(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& log,
            const passwd* user = nullptr) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  if (user && (initgroups(user->pw_name, user->pw_gid) != 0 || setgid(user->pw_gid) != 0 ||
               setuid(user->pw_uid) != 0))
    _exit(126);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Ends a process: SIGTERM, then SIGKILL when it is still there after ten seconds.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid = -1;
}

class Slurm {
 public:
  // Empty when the cluster is up; otherwise why it cannot run here.
  std::string skip;
  std::string failure;  // it should run but did not come up

  Slurm() {
    if (geteuid() != 0) {
      skip = "SLURM needs root: slurmd runs jobs as their users and munged as the munge user";
      return;
    }
    for (const char* p : {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd",
                          "/usr/bin/sbatch", "/usr/bin/sinfo", "/usr/bin/scancel"})
      if (access(p, X_OK) != 0) {
        skip = std::string(p) + " is missing (Debian packages slurm-wlm and munge)";
        return;
      }
    const passwd* munge = getpwnam("munge");
    if (!munge) {
      skip = "no munge user (Debian package munge)";
      return;
    }
    const std::string t = dir.path();
    chmod(t.c_str(), 0755);  // the munge user passes through it to its socket
    const std::string m = t + "/munge";
    for (const char* d : {"/munge", "/state", "/spool", "/log", "/run"})
      mkdir((t + d).c_str(), 0755);
    std::string key(1024, '\0');
    std::random_device rd;
    for (char& c : key) c = static_cast<char>(rd());
    WriteFile(m + "/munge.key", key);
    if (chown(m.c_str(), munge->pw_uid, munge->pw_gid) != 0 ||
        chown((m + "/munge.key").c_str(), munge->pw_uid, munge->pw_gid) != 0 ||
        chmod((m + "/munge.key").c_str(), 0400) != 0) {
      failure = "munge key not made";
      return;
    }
    socket_ = m + "/munge.socket";
    munged_ = Start("/usr/sbin/munged",
                    {"-F", "--socket=" + socket_, "--key-file=" + m + "/munge.key",
                     "--pid-file=" + m + "/munged.pid", "--log-file=" + m + "/munged.log",
                     "--seed-file=" + m + "/munged.seed", "--num-threads=2"},
                    {}, t + "/log/munged.out", munge);

    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string node = host;
    node = node.substr(0, node.find('.'));
    long memMb = 0;
    {
      std::ifstream in("/proc/meminfo");
      std::string k;
      long kb = 0;
      while (in >> k >> kb)
        if (k == "MemTotal:") memMb = kb / 1024 * 9 / 10;
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    conf_ = t + "/slurm.conf";
    WriteFile(t + "/plugstack.conf", std::string());
    std::ostringstream c;
    c << "ClusterName=ctvolume\n"
      << "SlurmctldHost=" << node << "(127.0.0.1)\n"
      << "SlurmUser=root\nSlurmdUser=root\n"
      << "SlurmctldPort=" << FreePort() << "\nSlurmdPort=" << FreePort() << "\n"
      << "AuthType=auth/munge\nCredType=cred/munge\n"
      << "AuthInfo=socket=" << socket_ << "\n"
      << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
      << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core_Memory\n"
      << "StateSaveLocation=" << t << "/state\nSlurmdSpoolDir=" << t << "/spool\n"
      << "SlurmctldPidFile=" << t << "/run/slurmctld.pid\n"
      << "SlurmdPidFile=" << t << "/run/slurmd.pid\n"
      << "SlurmctldLogFile=" << t << "/log/slurmctld.log\n"
      << "SlurmdLogFile=" << t << "/log/slurmd.log\n"
      << "PlugStackConfig=" << t << "/plugstack.conf\n"
      << "MpiDefault=none\nJobAcctGatherType=jobacct_gather/none\n"
      << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
      << "SchedulerType=sched/builtin\nReturnToService=2\n"
      << "NodeName=" << node << " NodeAddr=127.0.0.1 CPUs=" << cpus << " RealMemory=" << memMb
      << " State=UNKNOWN\n"
      << "PartitionName=ctvolume Nodes=" << node << " Default=YES MaxTime=30 State=UP\n";
    WriteFile(conf_, c.str());

    // munged first: slurmctld authenticates through it from the start.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    struct stat st;
    while (stat(socket_.c_str(), &st) != 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stat(socket_.c_str(), &st) != 0) {
      failure = "munged did not start\n" + Tail(t + "/log/munged.out");
      return;
    }
    ctld_ =
        Start("/usr/sbin/slurmctld", {"-D", "-i", "-f", conf_}, Env(), t + "/log/slurmctld.out");
    slurmd_ = Start("/usr/sbin/slurmd", {"-D", "-f", conf_}, Env(), t + "/log/slurmd.out");
    const auto ready = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < ready) {
      const RunResult r = Run("/usr/bin/sinfo", {"-h", "-o", "%T"}, "", Env());
      if (r.status == 0 && r.out.find("idle") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    failure = "the node did not become idle\n" + Tail(t + "/log/slurmctld.log") +
              Tail(t + "/log/slurmd.log") + Tail(t + "/log/slurmd.out");
  }

  ~Slurm() {
    if (ctld_ > 0) Run("/usr/bin/scancel", {"--quiet", "--name=dravik_volume"}, "", Env());
    Stop(slurmd_);
    Stop(ctld_);
    Stop(munged_);
  }

  std::vector<std::string> Env() const { return {"SLURM_CONF=" + conf_}; }

  // Runs dravik_volume with the cluster's configuration, ended after limit seconds.
  RunResult Volume(const Words& args, int limit = 240) {
    const std::string out = dir / "volume.out", err = dir / "volume.err";
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      const std::string conf = "SLURM_CONF=" + conf_;
      putenv(const_cast<char*>(conf.c_str()));
      const std::string program = Bin("dravik_volume");
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    RunResult r;
    const auto deadline = Clock::now() + std::chrono::seconds(limit);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "dravik_volume --slurm still running after " << limit << " s\n"
                      << Tail(dir / "log/slurmctld.log");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto read = [](const std::string& p) {
      const Bytes b = ReadFile(p);
      return std::string(b.begin(), b.end());
    };
    r.out = read(out);
    r.err = read(err);
    return r;
  }

  TempDir dir;

 private:
  std::string socket_, conf_;
  pid_t munged_ = -1, ctld_ = -1, slurmd_ = -1;
};

class VolumeSlurm : public testing::Test {
 protected:
  static void SetUpTestSuite() { slurm = new Slurm; }
  static void TearDownTestSuite() {
    delete slurm;
    slurm = nullptr;
  }
  void SetUp() override {
    if (!slurm->skip.empty()) GTEST_SKIP() << slurm->skip;
    ASSERT_EQ(slurm->failure, "");
  }
  static Slurm* slurm;
};
Slurm* VolumeSlurm::slurm = nullptr;

Words Command(const Words& options, const Words& args, const std::string& target) {
  mkdir(target.c_str(), 0755);
  Words a = options;
  a.push_back("--");
  for (const std::string& s : With(args, target)) a.push_back(s);
  return a;
}

// An array job of several tasks gives the slices and lines of the local run, each task with the
// submitting run's workers (CBP_THREADS) whatever its node has.
TEST_F(VolumeSlurm, ArrayRunGivesTheBytesOfTheLocalRun) {
  // The daemons run without CBP_THREADS: 3 must reach the tasks from the submitting run.
  setenv("CBP_THREADS", "3", 1);
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {"--dz", "-2.5"});
  const std::string memory = std::to_string(PlanBytes(args, dir / "x", "6-9"));
  ASSERT_GE(PlanList(args, dir / "x", std::stoull(memory)).size(), 3u);
  const RunResult local =
      testutil::Run(Bin("dravik_volume"), Command({"--memory", memory}, args, dir / "local"));
  ASSERT_EQ(local.status, 0) << local.err;
  // One CPU per task, so that the tasks of three workers fit a node of any size (an
  // --sbatch-option comes after the program's own sbatch options and overrides them).
  const RunResult s =
      slurm->Volume(Command({"--slurm", "--memory", memory, "--sbatch-option=--time=5",
                             "--sbatch-option=--cpus-per-task=1"},
                            args, dir / "slurm"));
  unsetenv("CBP_THREADS");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.out, local.out);
  ExpectSameSlices(dir / "local", dir / "slurm");
  // Nothing of the job is left beside the slices and the run's manifest, records and profiles.
  EXPECT_EQ(Shell("test -z \"$(ls -A " + dir / "slurm" +
                  " | grep -v -e '[.]tif$' -e '^[.]dravik_volume[.]run$' "
                  "-e '^[.]dravik_volume[.]i0$' -e '^[.]dravik_volume[.]sums$')\""),
            0);
  // The submitter's manifest served every task, and each slice has its record.
  EXPECT_EQ(FileNames(dir / "slurm/.dravik_volume.sums"),
            FileNames(dir / "local/.dravik_volume.sums"));
  EXPECT_TRUE(ReadFile(dir / "slurm/.dravik_volume.run") ==
              ReadFile(dir / "local/.dravik_volume.run"));
}

// A task that fails is named with the first lines of its error output after the others have
// finished, and the run ends with status 1; a second run after the cause is gone completes it.
TEST_F(VolumeSlurm, AFailingTaskIsReported) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  const std::string memory = std::to_string(PlanBytes(args, dir / "x", "5-8"));
  std::pair<int, int> failing{-1, -1};
  for (const auto& r : PlanList(args, dir / "x", std::stoull(memory)))
    if (r.first <= 6 && 6 <= r.second) failing = r;
  ASSERT_GT(failing.first, 0);
  const std::string target = dir / "slurm";
  mkdir(target.c_str(), 0755);
  mkdir((target + "/06.tif").c_str(), 0755);
  const RunResult r = slurm->Volume(Command({"--slurm", "--memory", memory}, args, target));
  EXPECT_EQ(r.status, 1);
  const std::string message = target + "/06.tif : file not stored.\n";
  const std::string failed = "dravik_volume : slices " + std::to_string(failing.first) + "-" +
                             std::to_string(failing.second) + " failed (status 1).\n  " + message;
  EXPECT_EQ(r.err.substr(0, message.size() + failed.size()), message + failed) << r.err;
  EXPECT_NE(
      r.err.find("dravik_volume : the tasks' output is kept in " + target + "/.dravik_volume."),
      std::string::npos)
      << r.err;
  struct stat st;
  EXPECT_EQ(stat((target + "/00.tif").c_str(), &st), 0);
  EXPECT_EQ(stat((target + "/13.tif").c_str(), &st), 0);

  rmdir((target + "/06.tif").c_str());
  const RunResult local =
      testutil::Run(Bin("dravik_volume"), Command({"--memory", memory}, args, dir / "local"));
  const RunResult again = slurm->Volume(Command({"--slurm", "--memory", memory}, args, target));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, local.out);
  ExpectSameSlices(dir / "local", target);
}

// A job sbatch refuses (a partition the cluster lacks) ends the run with sbatch's message and
// status 1, and the run's work directory in the target goes with it.
TEST_F(VolumeSlurm, ARefusedJobLeavesNoWorkDirectory) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  const std::string target = dir / "slurm";
  const RunResult r = slurm->Volume(
      Command({"--slurm", "--sbatch-option=--partition=nosuchpartition"}, args, target));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("dravik_volume : job not submitted (sbatch status "), std::string::npos)
      << r.err;
  for (const std::string& n : FileNames(target))
    EXPECT_TRUE(n == ".dravik_volume.run" || n == ".dravik_volume.sums" ||
                n == ".dravik_volume.i0")
        << n;
}

}  // namespace
