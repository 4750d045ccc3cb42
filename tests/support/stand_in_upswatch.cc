// A stand-in for UPSWatch that answers with what it is told, so that the
// tests can give upswatch-query the malformed replies and notifications that
// the real node never sends.
//
//   stand_in_upswatch NODE reply STATUS [ITEM...]
//       answers every request with STATUS and the items
//   stand_in_upswatch NODE notify [ITEM...] [-- ITEM...]...
//       answers a subscription with lease_s=60 and sends the subscriber a
//       notification with the items, and one for each further list after
//       "--", each once the one before was answered; prints "notify status N"
//       with each answer of the subscriber, and "asked 0xCODE" for each other
//       request but an unsubscribe (answered with status 0 and no items)
//
// Prints "ready" once registered; ends on SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"
#include "platform/thread_queue.h"
#include "upswatch/protocol.h"

namespace {

class StandIn;

class NotifyCommand : public Command {
 public:
  NotifyCommand(StandIn* node, size_t next)
      : Command(upswatch::WatchNotifyCommand), node(node), next(next) {}
  void OnComplete() override;

 private:
  StandIn* const node;
  const size_t next;  // the notification to send after this one
};

class StandIn : public ServiceNode {
 public:
  StandIn(const char* name, bool notify, uint32_t status, std::vector<std::string> items)
      : ServiceNode(name, 0), notify(notify), status(status), items(std::move(items)) {}

  int OnCommand(Command* command) override {
    if (!notify) {
      Answer(command, status, items);
    } else if (command->code == upswatch::WatchSubscribeCommand) {
      Answer(command, upswatch::kWatchOk, {"lease_s=60"});
      // The sender's name is on the reply's side of the request.
      subscriber = command->TargetName();
      Send(0);
    } else {
      if (command->code != upswatch::WatchUnsubscribeCommand) {
        printf("asked 0x%04x\n", command->code);
        fflush(stdout);
      }
      Answer(command, upswatch::kWatchOk, {});
    }
    return 1;
  }

  // Sends the notification that starts after the number-th "--" of the
  // items, when there is one.
  void Send(size_t number) {
    size_t at = 0;
    for (size_t separators = 0; separators < number; ++at) {
      if (at == items.size()) return;
      if (items[at] == "--") ++separators;
    }
    auto* notification = new NotifyCommand(this, number + 1);
    notification->SetTargetName(subscriber.c_str());
    notification->SetTimeoutMs(5000);
    for (; at < items.size() && items[at] != "--"; ++at) {
      notification->AddRequestData(items[at].data(), static_cast<uint32_t>(items[at].size()));
    }
    PostCommand(notification, 1, 0);
  }

 private:
  static void Answer(Command* command, uint32_t status, const std::vector<std::string>& items) {
    command->SetStatus(status);
    for (const std::string& item : items) {
      command->AddReplyData(item.data(), static_cast<uint32_t>(item.size()));
    }
  }

  const bool notify;
  const uint32_t status;
  const std::vector<std::string> items;
  std::string subscriber;
};

void NotifyCommand::OnComplete() {
  printf("notify status %u\n", status);
  fflush(stdout);
  node->Send(next);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool notify = strcmp(argv[2], "notify") == 0;
  int first = notify ? 3 : 4;
  if (!notify && (strcmp(argv[2], "reply") != 0 || argc < 4)) return 2;
  const uint32_t status = notify ? 0 : static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  std::vector<std::string> items(argv + first, argv + argc);
  StandIn node(argv[1], notify, status, items);
  if (node.IsRegistered() == 0) return 1;
  platform::PostQuitOnTerminationSignals();
  printf("ready\n");
  fflush(stdout);
  node.Run();
  return 0;
}
