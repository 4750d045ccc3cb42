// What incoming dispatch costs on top of the bare Command work, and how the
// pending list's cost grows with the number of outstanding requests.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"
#include "framework/wire.h"
#include "ipc_double.h"

namespace {

// Seven short items, as the UPSInfo reply carries.
const char* const kReplyItems[] = {"TRUE", "Model X 1500", "230.0", "100", "1200", "OL", "42.5"};

void AddReplyItems(Command* command) {
  for (const char* item : kReplyItems) {
    command->AddReplyData(item, static_cast<uint32_t>(std::strlen(item) + 1));
  }
}

void* Copy(const void* message) {
  uint32_t length = wire::Read32(message, wire::kTotalLength);
  void* copy = AllocateMessage(length);
  std::memcpy(copy, message, length);
  return copy;
}

// A request as another node sends it; the service hands the node a block of
// its own each time, so each iteration copies it.
void* MakeRequestTemplate() {
  Command request(0x5001);
  request.SetSourceName("upsinfo-query-1234");
  request.SetTargetName("UPSInfo");
  return request.BuildRequest();
}

class AnsweringNode : public ServiceNode {
 public:
  AnsweringNode() : ServiceNode("UPSInfo", 0) {}
  int OnCommand(Command* command) override {
    command->SetStatus(0);
    AddReplyItems(command);
    return 1;
  }
};

void BM_BareParseAndBuildReply(benchmark::State& state) {
  void* request = MakeRequestTemplate();
  for (auto _ : state) {
    void* message = Copy(request);
    Command command(0);
    command.ParseRequest(message);
    FreeMessage(message);
    command.SetStatus(0);
    AddReplyItems(&command);
    command.SetSourceName("UPSInfo");
    void* reply = command.BuildReply();
    benchmark::DoNotOptimize(reply);
    FreeMessage(reply);
  }
  FreeMessage(request);
}
BENCHMARK(BM_BareParseAndBuildReply);

void BM_DispatchThroughSvcReceive(benchmark::State& state) {
  IpcDoubleReset();
  IpcDoubleDiscardAccepted(1);  // the reply is enqueued, then dropped
  AnsweringNode node;
  void* request = MakeRequestTemplate();
  for (auto _ : state) SvcReceive(&node, Copy(request), 0);
  FreeMessage(request);
  IpcDoubleReset();
}
BENCHMARK(BM_DispatchThroughSvcReceive);

// N requests outstanding, none ever timing out on its own.
struct Outstanding {
  explicit Outstanding(int n) {
    IpcDoubleReset();
    IpcDoubleDiscardAccepted(1);
    node = new ServiceNode("Svc", 0);
    for (int i = 0; i < n; ++i) Post(new Command(0x100));
    Command peer(0);
    peer.SetSourceName("Other");
    peer.SetTargetName("Svc");
    replyTemplate = peer.BuildReply();
  }
  ~Outstanding() {
    FreeMessage(replyTemplate);
    delete node;  // completes and frees what is left
    for (Command* command : commands) delete command;
    IpcDoubleReset();
  }
  void Post(Command* command) {
    command->SetTargetName("Other");
    command->SetTimeoutMs(0xFFFFFFFF);
    node->PostCommand(command, 0, 0);
    commands.push_back(command);
  }
  void* ReplyTo(const Command* command) const {
    void* reply = Copy(replyTemplate);
    wire::Write32(reply, wire::kMessageId, command->messageId);
    return reply;
  }
  ServiceNode* node = nullptr;
  std::deque<Command*> commands;  // oldest first
  void* replyTemplate = nullptr;
};

// The reply to the oldest request: the search walks the whole list. The
// request is sent again, so N stay outstanding.
void BM_ReplyToOldest(benchmark::State& state) {
  Outstanding pending(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Command* oldest = pending.commands.front();
    pending.commands.pop_front();
    SvcReceive(pending.node, pending.ReplyTo(oldest), 0);
    pending.Post(oldest);
  }
}
BENCHMARK(BM_ReplyToOldest)->Arg(1)->Arg(100)->Arg(10000);

// The reply to the newest: found at the head whatever N is.
void BM_ReplyToNewest(benchmark::State& state) {
  Outstanding pending(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Command* newest = pending.commands.back();
    pending.commands.pop_back();
    SvcReceive(pending.node, pending.ReplyTo(newest), 0);
    pending.Post(newest);
  }
}
BENCHMARK(BM_ReplyToNewest)->Arg(1)->Arg(100)->Arg(10000);

// A tick counts every outstanding request down.
void BM_Tick(benchmark::State& state) {
  Outstanding pending(static_cast<int>(state.range(0)));
  for (auto _ : state) SvcReceive(pending.node, nullptr, 1);
}
BENCHMARK(BM_Tick)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
