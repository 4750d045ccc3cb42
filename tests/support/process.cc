#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace e2e {
namespace {

bool Dropped(const std::string& name) {
  return name == "LD_LIBRARY_PATH" || name.rfind("WQXIPC_", 0) == 0 ||
         name.rfind("UPS_AGENT_", 0) == 0;
}

struct Argv {
  explicit Argv(const std::vector<std::string>& args, const Environment& env) {
    for (const std::string& a : args) strings.push_back(a);
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    for (std::string& s : envStrings) envPointers.push_back(s.data());
    envPointers.push_back(nullptr);
  }
  std::vector<std::string> strings, envStrings;
  std::vector<char*> pointers, envPointers;
};

void Decode(int status, int* exitCode, int* signal) {
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void SleepMs(uint32_t ms) {
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

Environment CleanEnvironment() {
  Environment env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (!Dropped(name)) env[name] = entry.substr(eq + 1);
  }
  return env;
}

Outcome Run(const std::vector<std::string>& argv, const Environment& env, uint32_t limitMs) {
  Outcome outcome;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return outcome;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  Argv args(argv, env);
  uint64_t start = NowMs();
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args.pointers[0], &actions, nullptr, args.pointers.data(),
                            args.envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    outcome.err = "cannot start " + argv[0];
    return outcome;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    uint64_t now = NowMs();
    if (now - start >= limitMs) {
      kill(pid, SIGKILL);
      outcome.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(limitMs - (now - start))) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.elapsedMs = NowMs() - start;
  Decode(status, &outcome.exitCode, &outcome.signal);
  return outcome;
}

Background::~Background() {
  if (pid > 0 && Running()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool Background::Start(const std::vector<std::string>& argv, const Environment& env,
                       const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Started as a service manager starts it, whatever this process ignores or
  // blocks (a run under nohup ignores SIGHUP): the program's own handling of
  // each signal is what the tests see. In a session of its own, so that a
  // signal to the test run's process group (a SIGCONT from job control, or
  // the kernel's to an orphaned group) cannot thaw a program a test froze.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&signals, sig);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  Argv args(argv, env);
  int spawned = posix_spawn(&pid, args.pointers[0], &actions, &attributes, args.pointers.data(),
                            args.envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) pid = -1;
  return spawned == 0;
}

bool Background::Running() {
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return true;
  endStatus = status;
  pid = -1;
  return false;
}

bool Background::Signal(int signal) const { return pid > 0 && kill(pid, signal) == 0; }

bool Background::Wait(uint32_t limitMs, int* exitCode, int* signal) {
  uint64_t start = NowMs();
  while (Running()) {
    if (NowMs() - start >= limitMs) return false;
    SleepMs(20);
  }
  if (endStatus < 0) return false;  // never started
  Decode(endStatus, exitCode, signal);
  return true;
}

}  // namespace e2e
