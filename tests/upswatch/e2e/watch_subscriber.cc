// A subscriber of UPSWatch in a process of its own, for the tests that kill
// one: watch_subscriber NAME [ITEM...] registers NAME, subscribes with the
// items, prints "subscribed STATUS", then answers every notification with
// status 0 and prints "notified SEQ", until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/command.h"
#include "framework/service_node.h"
#include "upswatch/protocol.h"

namespace {

void Say(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(1, text.data(), text.size());
  (void)ignored;
}

class Subscriber : public ServiceNode {
 public:
  explicit Subscriber(const char* name) : ServiceNode(name, 0) {}
  int OnCommand(Command* command) override {
    if (command->code != upswatch::WatchNotifyCommand) {
      command->SetStatus(upswatch::kWatchUnknownCommand);
      return 1;
    }
    std::string seq = "?";
    for (uint32_t i = 0; i < command->requestCount; ++i) {
      upswatch::Field field;
      if (upswatch::ParseField(command->RequestData(i), command->RequestSize(i), &field) &&
          field.name == upswatch::kFieldSequence) {
        seq = std::string(field.value);
      }
    }
    Say("notified " + seq);
    command->SetStatus(upswatch::kWatchOk);
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: watch_subscriber NAME [ITEM...]\n");
    return 2;
  }
  Subscriber node(argv[1]);
  if (node.IsRegistered() == 0) {
    Say("refused");
    return 1;
  }
  Command request(upswatch::WatchSubscribeCommand);
  request.SetTargetName(upswatch::kNodeName);
  for (int i = 2; i < argc; ++i) {
    request.AddRequestData(argv[i], static_cast<uint32_t>(strlen(argv[i])));
  }
  node.SendCommand(&request);
  Say("subscribed " + std::to_string(request.status));
  node.Run();
  return 0;
}
