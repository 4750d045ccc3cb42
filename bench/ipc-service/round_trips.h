#pragma once

// What the round-trip benchmarks of the IPC library share: the UPSInfo node
// that answers the reference reply, its clients, the timing of round trips,
// and the helper processes (this program run again in another mode).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"

namespace round_trips {

constexpr uint32_t kUpsInfoCommand = 0x5001;

inline uint64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Pins the calling process to the processor named by the variable, when it
// is set: the two sides of a round trip each on a core of their own.
inline void PinFromEnvironment(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || text[0] == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(text), &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The seven reply items of the reference reply: 10 bytes, then six of 64.
class UpsInfoNode : public ServiceNode {
 public:
  // Quits after requestsLeft requests when that is not 0.
  explicit UpsInfoNode(long requests = 0) : ServiceNode("UPSInfo", 0), requestsLeft(requests) {}
  long requestsLeft;
  int OnCommand(Command* command) override {
    if (requestsLeft > 0 && --requestsLeft == 0) {
      Reply(command);
      return 0;
    }
    return Reply(command);
  }
  static int Reply(Command* command) {
    if (command->code != kUpsInfoCommand) {
      command->status = 1;
      return 1;
    }
    char item[64];
    std::memset(item, 'a', sizeof item);
    command->AddReplyData(item, 10);
    for (int i = 0; i < 6; ++i) command->AddReplyData(item, 64);
    return 1;
  }
};

// A line on stdout, for the process that waits for it.
inline void Say(const char* line) {
  ssize_t ignored = write(1, line, std::strlen(line));
  (void)ignored;
}

// Serves as UPSInfo (requests of them, then ends; 0: until killed).
inline int Serve(long requests) {
  PinFromEnvironment("IPC_BENCH_SERVER_CPU");
  UpsInfoNode node(requests);
  if (!node.IsRegistered()) return 1;
  Say("ready\n");
  node.Run();
  return 0;
}

// Until stdin ends: the start shared by several clients, so that none of
// them is timed while it starts.
inline void AwaitGo() {
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
}

// Sends count requests to target as node name, once registered (and, with
// afterGo, once it said so and stdin ended). 0 when all were answered.
inline int RunClient(const char* name, int count, const char* target, bool afterGo = false) {
  ServiceNode node(name, 0);
  if (!node.IsRegistered()) return 1;
  if (afterGo) {
    Say("ready\n");
    AwaitGo();
  }
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    Command command(kUpsInfoCommand);
    command.SetTargetName(target);
    node.SendCommand(&command);
    if (command.status != 0 || command.replyCount != 7) ++failed;
  }
  return failed == 0 ? 0 : 2;
}

inline void ReportLatencies(benchmark::State& state, std::vector<uint64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

// One request at a time to target for as long as the benchmark runs, each
// timed; the median and the 99th percentile go into the counters.
inline void TimeRoundTrips(benchmark::State& state, const char* target) {
  PinFromEnvironment("IPC_BENCH_CLIENT_CPU");
  ServiceNode client("AB", 0);
  std::vector<uint64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    Command command(kUpsInfoCommand);
    command.SetTargetName(target);
    uint64_t start = NowNs();
    client.SendCommand(&command);
    ns.push_back(NowNs() - start);
    if (command.status != 0 || command.replyCount != 7) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  ReportLatencies(state, ns);
}

// A process running this program in another mode, with settings of its own
// (NAME=value) on top of this one's environment and stdin as given (-1:
// this one's); what it prints is readable from out.
struct Helper {
  pid_t pid = -1;
  int out = -1;
  Helper(std::vector<std::string> args, const std::vector<std::string>& environment = {},
         int stdinFd = -1) {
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
      if (stdinFd >= 0) dup2(stdinFd, 0);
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

}  // namespace round_trips
