// Requests across two system names over NATS on the loopback, beside a bare
// libnats request/reply of the same bytes: one round trip at a time, and
// eight client processes at once. nats-round-trip.sh runs it in rounds,
// pinned, with the local round trip of ipc_bench beside it (with and without
// WQXIPC_NATS_URL), and prints the ratios.
//
//   nats_bench [benchmark options]     starts its own nats-server on a free
//                                      port (NATS_BENCH_URL: use that one)
//   nats_bench --serve                 UPSInfo on system beta (from the env)
//   nats_bench --client NAME N         N requests to UPSInfo::beta
//   nats_bench --bare-serve            a libnats responder of the same bytes
//   nats_bench --bare-client N         N bare requests

#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "free_port.h"
#include "round_trips.h"
#include "temp_folder.h"

namespace {

using namespace round_trips;
// What the framework's messages weigh on the wire here: the request from
// "AB::alpha" to "UPSInfo::beta" with no items, and its reply of seven
// items (10 bytes, then six of 64).
constexpr int kRequestBytes = 32 + 10 + 14;
constexpr int kReplyBytes = 32 + 14 + 10 + 7 * 4 + 10 + 6 * 64;
const char kBareSubject[] = "bench.bare";

// With the options the library uses for its own connection that bear on
// speed: every publish written at once.
natsConnection* BareConnect() {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) return nullptr;
  natsOptions_SetURL(options, std::getenv("WQXIPC_NATS_URL"));
  natsOptions_SetSendAsap(options, true);
  if (natsConnection_Connect(&connection, options) != NATS_OK) connection = nullptr;
  natsOptions_Destroy(options);
  return connection;
}

void BareReply(natsConnection* connection, natsSubscription*, natsMsg* msg, void*) {
  static const std::vector<char> reply(kReplyBytes, 'r');
  natsConnection_Publish(connection, natsMsg_GetReply(msg), reply.data(), kReplyBytes);
  natsMsg_Destroy(msg);
}

int BareServe() {
  natsConnection* connection = BareConnect();
  natsSubscription* subscription = nullptr;
  if (connection == nullptr ||
      natsConnection_Subscribe(&subscription, connection, kBareSubject, BareReply, nullptr) !=
          NATS_OK ||
      natsConnection_Flush(connection) != NATS_OK) {
    return 1;
  }
  Say("ready\n");
  for (;;) pause();
}

// One bare request; false when it failed.
bool BareRequest(natsConnection* connection) {
  static const std::vector<char> request(kRequestBytes, 'q');
  natsMsg* reply = nullptr;
  bool good = natsConnection_Request(&reply, connection, kBareSubject, request.data(),
                                     kRequestBytes, 5000) == NATS_OK &&
              natsMsg_GetDataLength(reply) == kReplyBytes;
  if (reply != nullptr) natsMsg_Destroy(reply);
  return good;
}

int BareClient(int count) {
  natsConnection* connection = BareConnect();
  if (connection == nullptr) return 1;
  int failed = 0;
  for (int i = 0; i < count; ++i) failed += BareRequest(connection) ? 0 : 1;
  natsConnection_Destroy(connection);
  return failed == 0 ? 0 : 2;
}

// Beta's side of the framework: its own system name and socket folder.
std::vector<std::string> OnBeta() {
  std::string dir = std::string(std::getenv("WQXIPC_DIR")) + "/beta";
  return {"WQXIPC_SYSTEM_NAME=beta", "WQXIPC_DIR=" + dir};
}

void BM_FrameworkAcrossNats(benchmark::State& state) {
  Helper server({"--serve"}, OnBeta());
  if (!server.WaitReady()) {
    state.SkipWithError("the UPSInfo node did not start");
    return;
  }
  TimeRoundTrips(state, "UPSInfo::beta");
}
BENCHMARK(BM_FrameworkAcrossNats)->MinTime(2.0)->UseRealTime();

void BM_BareNatsRequest(benchmark::State& state) {
  Helper server({"--bare-serve"});
  natsConnection* connection = BareConnect();
  if (!server.WaitReady() || connection == nullptr) {
    state.SkipWithError("the bare responder did not start");
    return;
  }
  std::vector<uint64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    uint64_t start = NowNs();
    bool good = BareRequest(connection);
    ns.push_back(NowNs() - start);
    if (!good) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  natsConnection_Destroy(connection);
  ReportLatencies(state, ns);
}
BENCHMARK(BM_BareNatsRequest)->MinTime(2.0)->UseRealTime();

constexpr int kClients = 8, kEach = 3000;

void EightClients(benchmark::State& state, const std::vector<std::string>& serverArgs,
                  const std::vector<std::string>& serverEnvironment, bool bare) {
  Helper server(serverArgs, serverEnvironment);
  if (!server.WaitReady()) {
    state.SkipWithError("the server did not start");
    return;
  }
  for (auto _ : state) {
    uint64_t start = NowNs();
    std::vector<std::unique_ptr<Helper>> clients;
    for (int i = 0; i < kClients; ++i) {
      std::vector<std::string> args =
          bare ? std::vector<std::string>{"--bare-client", std::to_string(kEach)}
               : std::vector<std::string>{"--client", "client" + std::to_string(i),
                                          std::to_string(kEach)};
      clients.push_back(std::make_unique<Helper>(args));
    }
    int failed = 0;
    for (auto& client : clients) failed += client->Wait() != 0;
    double seconds = static_cast<double>(NowNs() - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["requests_per_s"] = kClients * kEach / seconds;
    if (failed != 0) state.SkipWithError("a client lost requests");
  }
}

void BM_EightClientsAcrossNats(benchmark::State& state) {
  EightClients(state, {"--serve"}, OnBeta(), false);
}
BENCHMARK(BM_EightClientsAcrossNats)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EightClientsBareNats(benchmark::State& state) {
  EightClients(state, {"--bare-serve"}, {}, true);
}
BENCHMARK(BM_EightClientsBareNats)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return Serve(0);
  if (argc >= 4 && std::strcmp(argv[1], "--client") == 0) {
    return RunClient(argv[2], std::atoi(argv[3]), "UPSInfo::beta");
  }
  if (argc >= 2 && std::strcmp(argv[1], "--bare-serve") == 0) return BareServe();
  if (argc >= 3 && std::strcmp(argv[1], "--bare-client") == 0) {
    return BareClient(std::atoi(argv[2]));
  }
  const std::string folder = testsupport::MakeTempFolder("wqxipc-bench");
  if (folder.empty()) return 1;
  setenv("WQXIPC_DIR", folder.c_str(), 1);
  setenv("WQXIPC_SYSTEM_NAME", "alpha", 1);
  // The benchmark's own server, or one given, on the loopback without
  // authentication: what is measured is the transport.
  setenv("WQXIPC_NATS_INSECURE", "1", 1);
  // The server runs where the benchmark was started: a taskset of this
  // program holds it too.
  pid_t server = -1;
  if (const char* url = std::getenv("NATS_BENCH_URL")) {
    setenv("WQXIPC_NATS_URL", url, 1);
  } else {
    std::string port = std::to_string(testsupport::FreePort());
    server = fork();
    if (server == 0) {
      execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", port.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    setenv("WQXIPC_NATS_URL", ("nats://127.0.0.1:" + port).c_str(), 1);
    usleep(300000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  testsupport::RemoveTempFolder(folder);
  return 0;
}
