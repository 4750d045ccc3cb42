// The reply path of a node: a request is loaded with ParseRequest and the
// reply built with BuildReply, beside a plain copy of the same bytes.
//   messages_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "framework/command.h"
#include "framework/ipc_interface.h"
#include "framework/wire.h"
#include "reference_messages.h"

namespace {

using messagetest::Bytes;
using messagetest::ReferenceRequest;

// Reply items of the reference reply (10 bytes, then six of 64), or 64 KiB in
// sixteen items of 4 KiB.
std::vector<Bytes> Items(bool large) {
  if (!large) return messagetest::ReferenceReplyItems();
  return std::vector<Bytes>(16, Bytes(4096, 0x5A));
}

// The handler's items are in place; each round loads the request, names the
// node as the receive path does, builds the reply and frees it.
void ParseRequestBuildReply(benchmark::State& state) {
  bool large = state.range(0) != 0;
  Bytes request = ReferenceRequest();
  Command command(0);
  command.ParseRequest(request.data());
  for (const Bytes& item : Items(large)) {
    command.AddReplyData(item.data(), static_cast<uint32_t>(item.size()));
  }
  uint32_t replyLength = 0;
  for (auto _ : state) {
    command.ParseRequest(request.data());
    command.SetSourceName("UPSInfo");
    void* reply = command.BuildReply();
    benchmark::DoNotOptimize(reply);
    replyLength = wire::Read32(reply, wire::kTotalLength);
    FreeMessage(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * replyLength);
  state.counters["reply_bytes"] = replyLength;
}

// As above, with the handler appending its items each round.
void ParseRequestAddItemsBuildReply(benchmark::State& state) {
  bool large = state.range(0) != 0;
  Bytes request = ReferenceRequest();
  std::vector<Bytes> items = Items(large);
  Command command(0);
  for (auto _ : state) {
    command.ParseRequest(request.data());
    command.ClearReply();
    for (const Bytes& item : items) {
      command.AddReplyData(item.data(), static_cast<uint32_t>(item.size()));
    }
    command.SetSourceName("UPSInfo");
    void* reply = command.BuildReply();
    benchmark::DoNotOptimize(reply);
    FreeMessage(reply);
  }
}

// A plain copy of as many bytes as the reply has.
void CopyReplyBytes(benchmark::State& state) {
  bool large = state.range(0) != 0;
  size_t length = 32 + 8 + 3;
  for (const Bytes& item : Items(large)) length += 4 + item.size();
  Bytes from(length, 0x33);
  Bytes to(length);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
  state.counters["reply_bytes"] = static_cast<double>(length);
}

BENCHMARK(ParseRequestBuildReply)->ArgName("large")->Arg(0)->Arg(1);
BENCHMARK(CopyReplyBytes)->ArgName("large")->Arg(0)->Arg(1);
BENCHMARK(ParseRequestAddItemsBuildReply)->ArgName("large")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
