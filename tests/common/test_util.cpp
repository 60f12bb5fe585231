/*
 * Starts programs as child processes and looks after the files tests need around them. Run and
 * RunAndSignal both go through Spawn, which gives the child three plain files in its own TempDir
 * as standard streams, waits for it to end and reads the output back before that directory goes.
 * With files instead of pipes, a child that prints a lot cannot block on a reader. Set-up and file
 * errors are thrown as std::runtime_error.
 */
#include "test_util.h"

#include "file_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cttest.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too, since write leaves a failed stream failed.
  if (!f) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Escapes each regex operator and anchors both ends: "a.b" becomes "^a\.b$", which does not match
// "axb".
std::string Exact(const std::string& text) {
  std::string r = "^";
  for (char c : text) {
    if (std::strchr(".[]{}()\\*+?|^$", c)) r += '\\';
    r += c;
  }
  return r + "$";
}

std::string Bin(const std::string& program) { return std::string(BIN_DIR) + "/" + program; }

static std::string Slurp(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

namespace {

RunResult Spawn(const std::string& program, const std::vector<std::string>& args,
                const std::string& stdinData, const std::vector<std::string>& env,
                const std::function<bool()>& ready, int sig) {
  TempDir io;
  const std::string in = io / "in", out = io / "out", err = io / "err";
  WriteFile(in, stdinData);

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const std::string& kv : env) {
    // Without '=' find gives npos and the name is the whole string. The old entry goes in either
    // case, so a new value never stands beside it. Matching includes the '=': setting "A=1" drops
    // "A=0" but keeps "AB=2".
    const std::string name = kv.substr(0, kv.find('='));
    std::erase_if(envStore, [&](const std::string& s) {
      return s.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (kv.find('=') != std::string::npos) envStore.push_back(kv);
  }
  // Taken only once envStore is complete, because a growing vector moves its strings and would
  // leave these pointers dangling.
  std::vector<char*> envp;
  for (std::string& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  RunResult r;
  // No search of PATH is made, and failure comes back as an error number, not through errno.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    throw std::runtime_error("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  // WNOHANG gives 0 while the child runs. If it ends by itself, that same call has reaped it and
  // filled ws, so the loop stops without another wait. After the signal the wait blocks until the
  // child has ended.
  if (ready) {
    // Asked while the program runs; it gets the signal once, when ready() first holds.
    while (waitpid(pid, &ws, WNOHANG) == 0) {
      if (ready()) {
        kill(pid, sig);
        waitpid(pid, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else {
    waitpid(pid, &ws, 0);
  }
  // A child killed by SIGTERM (15) gives 143.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& stdinData, const std::vector<std::string>& env) {
  // An empty std::function tests false, so Spawn just waits and the signal 0 is never sent.
  return Spawn(program, args, stdinData, env, nullptr, 0);
}

RunResult RunAndSignal(const std::string& program, const std::vector<std::string>& args,
                       const std::function<bool()>& ready, int sig,
                       const std::vector<std::string>& env) {
  return Spawn(program, args, "", env, ready, sig);
}

int Shell(const std::string& command) {
  // The result is a wait status, not an exit code, hence the same decoding as in Spawn.
  int ws = std::system(command.c_str());
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

void Put2(Bytes& b, unsigned v, bool bigEndian) {
  if (bigEndian) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  } else {
    AppendLittleEndian(b, v, 2);
  }
}

void Put4(Bytes& b, std::uint32_t v, bool bigEndian) {
  if (bigEndian) {
    // High half first: 0x11223344 is written as 0x1122, then 0x3344.
    Put2(b, v >> 16, true);
    Put2(b, v & 0xFFFF, true);
  } else {
    AppendLittleEndian(b, v, 4);
  }
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  // directory_iterator promises no order, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testutil
