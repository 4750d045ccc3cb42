#pragma once

// The benchmarks' helper processes: this program run again in another mode.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// A process running this program in another mode, with settings of its own
// (NAME=value) on top of this one's environment; what it prints is readable
// from out.
struct Helper {
  pid_t pid = -1;
  int out = -1;
  Helper(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.insert(args.begin(), self);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings = environment;
    pid = fork();
    if (pid == 0) {
      for (std::string& s : settings) putenv(s.data());
      dup2(fds[1], 1);
      close(fds[0]);
      execv(self.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  bool WaitReady() {
    char line[16] = {};
    return read(out, line, 6) == 6 && std::strncmp(line, "ready\n", 6) == 0;
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};
