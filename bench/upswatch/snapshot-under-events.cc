// The client side of snapshot-under-events.py: one node that sends
// WatchSnapshotCommand for one UPS to UPSWatch, one after the other, and
// prints the answer time of each in microseconds, one a line. A request
// that is not answered with status 0 ends it with exit code 1.
//
//   snapshot-under-events NODE UPS COUNT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/command.h"
#include "framework/service_node.h"
#include "platform/clock.h"
#include "upswatch/protocol.h"

namespace {

class ClientNode : public ServiceNode {
 public:
  explicit ClientNode(const char* name) : ServiceNode(name, 0) {}
  int OnCommand(Command* command) override {
    command->status = upswatch::kWatchUnknownCommand;
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: snapshot-under-events NODE UPS COUNT\n");
    return 2;
  }
  const std::string node = argv[1];
  const std::string ups = upswatch::MakeField(upswatch::kFieldUps, argv[2]);
  const long count = std::strtol(argv[3], nullptr, 10);
  const std::string name = "snapshot-bench-" + std::to_string(getpid());
  ClientNode client(name.c_str());
  if (client.IsRegistered() == 0) {
    std::fprintf(stderr, "snapshot-under-events: cannot register\n");
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    Command command(upswatch::WatchSnapshotCommand);
    command.SetTargetName(node.c_str());
    command.SetTimeoutMs(5000);
    command.AddRequestData(ups.data(), static_cast<uint32_t>(ups.size()));
    const uint64_t start = platform::MonotonicNs();
    client.SendCommand(&command);
    const uint64_t end = platform::MonotonicNs();
    if (command.status != upswatch::kWatchOk) {
      std::fprintf(stderr, "snapshot-under-events: status %u\n", command.status);
      return 1;
    }
    std::printf("%.1f\n", static_cast<double>(end - start) / 1000.0);
  }
  return 0;
}
