// Round trips through the IPC service library between two processes: the
// reference request (43 bytes, "AB" to "UPSInfo") and its 465-byte
// reply, through SendCommand and OnCommand, beside a plain Unix-socket
// ping-pong of the same bytes; throughput with 8 client processes; and the
// CPU time an idle registered node uses.
//
//   ipc_bench [benchmark options]      (WQXIPC_DIR is set to a fresh folder)
//   ipc_bench --serve-for N            serves N requests as UPSInfo, then ends
//   ipc_bench --client NAME N          sends N requests to UPSInfo
//   IPC_BENCH_IDLE_SECONDS=10          length of the idle measurement

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "round_trips.h"
#include "temp_folder.h"

namespace {

using namespace round_trips;

void BM_FrameworkRoundTrip(benchmark::State& state) {
  Helper server({"--serve"});
  if (!server.WaitReady()) {
    state.SkipWithError("the UPSInfo node did not start");
    return;
  }
  TimeRoundTrips(state, "UPSInfo");
}
BENCHMARK(BM_FrameworkRoundTrip)->MinTime(2.0)->UseRealTime();

// The same bytes over a plain socket pair, the peer in its own process.
void BM_PlainSocketPingPong(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  constexpr size_t kRequest = 43, kReply = 465;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    uint8_t in[kRequest], reply[kReply] = {};
    for (;;) {
      size_t got = 0;
      while (got < kRequest) {
        ssize_t n = read(fds[1], in + got, kRequest - got);
        if (n <= 0) _exit(0);
        got += static_cast<size_t>(n);
      }
      if (write(fds[1], reply, kReply) != static_cast<ssize_t>(kReply)) _exit(0);
    }
  }
  close(fds[1]);
  uint8_t request[kRequest] = {}, reply[kReply];
  std::vector<uint64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    uint64_t start = NowNs();
    if (write(fds[0], request, kRequest) != static_cast<ssize_t>(kRequest)) break;
    size_t got = 0;
    while (got < kReply) {
      ssize_t n = read(fds[0], reply + got, kReply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ns.push_back(NowNs() - start);
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ReportLatencies(state, ns);
}
BENCHMARK(BM_PlainSocketPingPong)->MinTime(2.0)->UseRealTime();

// 8 client processes, each sending its share of requests to one node.
void BM_EightClientThroughput(benchmark::State& state) {
  Helper server({"--serve"});
  if (!server.WaitReady()) {
    state.SkipWithError("the UPSInfo node did not start");
    return;
  }
  constexpr int kClients = 8, kEach = 5000;
  for (auto _ : state) {
    uint64_t start = NowNs();
    std::vector<std::unique_ptr<Helper>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Helper>(
          std::vector<std::string>{"--client", "client" + std::to_string(i), std::to_string(kEach)}));
    }
    int failed = 0;
    for (auto& client : clients) failed += client->Wait() != 0;
    double seconds = static_cast<double>(NowNs() - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["requests_per_s"] = kClients * kEach / seconds;
    if (failed != 0) state.SkipWithError("a client lost requests");
  }
}
BENCHMARK(BM_EightClientThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU time of the server process while it sits registered and idle: the
// kernel's count of nanoseconds on a processor, from /proc.
uint64_t CpuNs(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  schedstat >> ns;
  return ns;
}

void BM_IdleNodeCpu(benchmark::State& state) {
  const char* text = std::getenv("IPC_BENCH_IDLE_SECONDS");
  int seconds = text != nullptr ? std::max(1, std::atoi(text)) : 10;
  for (auto _ : state) {
    Helper server({"--serve"});
    if (!server.WaitReady()) {
      state.SkipWithError("the UPSInfo node did not start");
      return;
    }
    usleep(200000);  // past start-up
    uint64_t before = CpuNs(server.pid);
    uint64_t start = NowNs();
    sleep(static_cast<unsigned>(seconds));
    uint64_t used = CpuNs(server.pid) - before;
    double wall = static_cast<double>(NowNs() - start);
    state.SetIterationTime(wall / 1e9);
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(used) / wall;
  }
}
BENCHMARK(BM_IdleNodeCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return Serve(0);
  if (argc >= 3 && std::strcmp(argv[1], "--serve-for") == 0) return Serve(std::atol(argv[2]));
  if (argc >= 4 && std::strcmp(argv[1], "--client") == 0) {
    return RunClient(argv[2], std::atoi(argv[3]), "UPSInfo");
  }
  std::string folder;
  if (std::getenv("WQXIPC_DIR") == nullptr) {
    folder = testsupport::MakeTempFolder("wqxipc-bench");
    if (folder.empty()) return 1;
    setenv("WQXIPC_DIR", folder.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!folder.empty()) testsupport::RemoveTempFolder(folder);
  return 0;
}
