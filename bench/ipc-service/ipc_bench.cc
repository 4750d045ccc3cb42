// Round trips through the IPC service library between two processes: the
// reference request (43 bytes, "AB" to "UPSInfo") and its 465-byte
// reply, through SendCommand and OnCommand, beside a plain Unix-socket
// ping-pong of the same bytes; throughput with 8 client processes, beside a
// plain epoll server of the same bytes; and the CPU time an idle registered
// node uses.
//
//   ipc_bench [benchmark options]      (WQXIPC_DIR is set to a fresh folder)
//   ipc_bench --serve-for N            serves N requests as UPSInfo, then ends
//   ipc_bench --client NAME N [--after-go]
//                                      sends N requests to UPSInfo (once it
//                                      printed "ready" and stdin ended)
//   IPC_BENCH_IDLE_SECONDS=10          length of the idle measurement
//   IPC_BENCH_SERVER_CPU=N, IPC_BENCH_CLIENT_CPU=M
//                                      pin the serving process, and the timed
//                                      client, each to one processor

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The reference request and its reply, in bytes; the clients of the
// throughput benchmarks and their requests each.
constexpr size_t kRequest = 43, kReply = 465;
constexpr int kClients = 8, kEach = 5000;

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
  pid_t pid = fork();
  if (pid == 0) {
    PinFromEnvironment("IPC_BENCH_SERVER_CPU");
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
  PinFromEnvironment("IPC_BENCH_CLIENT_CPU");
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

// 8 client processes, each sending its share of requests to one node. The
// time runs from when every client is registered (what a process takes to
// start is measured on its own, as start to ready) until the last is done.
void BM_EightClientThroughput(benchmark::State& state) {
  Helper server({"--serve"});
  if (!server.WaitReady()) {
    state.SkipWithError("the UPSInfo node did not start");
    return;
  }
  for (auto _ : state) {
    // Only the clients' stdin holds the reading end: closing the writing end
    // here is every client's start.
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) break;
    std::vector<std::unique_ptr<Helper>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Helper>(
          std::vector<std::string>{"--client", "client" + std::to_string(i), std::to_string(kEach),
                                   "--after-go"},
          std::vector<std::string>{}, go[0]));
    }
    close(go[0]);
    bool ready = true;
    for (auto& client : clients) ready = client->WaitReady() && ready;
    uint64_t start = NowNs();
    close(go[1]);
    if (!ready) state.SkipWithError("a client did not register");
    int failed = 0;
    for (auto& client : clients) failed += client->Wait() != 0;
    double seconds = static_cast<double>(NowNs() - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["requests_per_s"] = kClients * kEach / seconds;
    if (failed != 0) state.SkipWithError("a client lost requests");
  }
}
BENCHMARK(BM_EightClientThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 8 clients' work against a plain epoll server of the same bytes,
// in processes of their own: what a server with no framework at all does.
bool ReadAll(int fd, uint8_t* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, bytes + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void ServeRawEpoll(int listener) {
  PinFromEnvironment("IPC_BENCH_SERVER_CPU");
  int epoll = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::vector<size_t> got(1024, 0);  // request bytes read, by descriptor
  uint8_t in[kRequest], reply[kReply] = {};
  for (;;) {
    epoll_event ready[16];
    int count = epoll_wait(epoll, ready, 16, -1);
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (client < 0 || static_cast<size_t>(client) >= got.size()) {
          if (client >= 0) close(client);
          continue;
        }
        got[client] = 0;
        event.data.fd = client;
        epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
        continue;
      }
      ssize_t n = read(fd, in, kRequest - got[fd]);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        close(fd);  // leaves the epoll set with its last descriptor
        continue;
      }
      got[fd] += static_cast<size_t>(n);
      if (got[fd] < kRequest) continue;
      got[fd] = 0;
      if (write(fd, reply, kReply) != static_cast<ssize_t>(kReply)) close(fd);
    }
  }
}

void BM_EightClientRawEpoll(benchmark::State& state) {
  std::string path = std::string(std::getenv("WQXIPC_DIR")) + "/raw-epoll.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    state.SkipWithError("no listening socket for the raw server");
    return;
  }
  pid_t server = fork();
  if (server == 0) ServeRawEpoll(listener);
  close(listener);
  for (auto _ : state) {
    // As for the framework's clients: timed once every client is connected.
    int go[2], ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) break;
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        close(ready[0]);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
        char byte = 'r';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        while (read(go[0], &byte, 1) > 0) {
        }
        uint8_t request[kRequest] = {}, reply[kReply];
        for (int k = 0; k < kEach; ++k) {
          if (write(fd, request, kRequest) != static_cast<ssize_t>(kRequest) ||
              !ReadAll(fd, reply, kReply)) {
            _exit(2);
          }
        }
        _exit(0);
      }
      clients.push_back(pid);
    }
    close(go[0]);
    close(ready[1]);
    char byte;
    int connected = 0;
    while (connected < kClients && read(ready[0], &byte, 1) == 1) ++connected;
    close(ready[0]);
    uint64_t start = NowNs();
    close(go[1]);
    int failed = 0;
    for (pid_t pid : clients) {
      int status = 0;
      waitpid(pid, &status, 0);
      failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    double seconds = static_cast<double>(NowNs() - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["requests_per_s"] = kClients * kEach / seconds;
    if (failed != 0) state.SkipWithError("a raw client failed");
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  unlink(path.c_str());
}
BENCHMARK(BM_EightClientRawEpoll)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    const bool afterGo = argc >= 5 && std::strcmp(argv[4], "--after-go") == 0;
    return RunClient(argv[2], std::atoi(argv[3]), "UPSInfo", afterGo);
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
