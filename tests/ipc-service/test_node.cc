// The node program that the IPC service tests start in processes of their own.
//
//   ipc_test_node serve NAME [NOFILE]      answers the codes of ipc_support.h, with at
//                                          most NOFILE descriptors open when given
//   ipc_test_node client NAME TARGET N     sends N echo requests to TARGET and
//                                          checks every reply; exit 0 when all came back
//   ipc_test_node serve-to-the-end NAME    serves as the service program does: ends
//                                          with its node still registered
//   ipc_test_node hold NAME                registers NAME and never reads its queue
//   ipc_test_node identity                 prints QXLocalUniqueID
//   ipc_test_node as USER MODE ...         any of the above as that user, in its groups
//
// Each prints "ready" once registered ("refused" and exit 1 when not).

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/ipc_binding.h"
#include "framework/service_node.h"
#include "test_codes.h"

namespace {

void Say(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(1, text.data(), text.size());
  (void)ignored;
}

std::string Item(const Command* command, uint32_t index) {
  if (index >= command->requestCount) return "";
  return std::string(static_cast<const char*>(command->RequestData(index)),
                     command->RequestSize(index));
}

class TestNode : public ServiceNode {
 public:
  explicit TestNode(const char* name) : ServiceNode(name, 0) {}
  ~TestNode() override {
    for (Command* command : unanswered) delete command;
  }

  int OnCommand(Command* command) override {
    switch (command->code) {
      case ipctest::kEcho:
        Echo(command);
        return 1;
      case ipctest::kSilent:
        command->flags |= FlagDeferReply;
        unanswered.push_back(command);
        return 1;
      case ipctest::kNested: {
        Command inner(ipctest::kEcho);
        inner.SetTargetName(Item(command, 0).c_str());
        std::string payload = Item(command, 1);
        inner.AddRequestData(payload.data(), static_cast<uint32_t>(payload.size()));
        SendCommand(&inner);
        command->status = inner.status;
        if (inner.replyCount > 0) command->AddReplyData(inner.ReplyData(0), inner.ReplySize(0));
        return 1;
      }
      case ipctest::kSlow:
        Say("busy");
        usleep(static_cast<useconds_t>(std::atoi(Item(command, 0).c_str())) * 1000);
        Echo(command);
        return 1;
      case ipctest::kQuit:
        return 0;
      default:
        command->status = 1;
        return 1;
    }
  }

 private:
  static void Echo(Command* command) {
    for (uint32_t i = 0; i < command->requestCount; ++i) {
      command->AddReplyData(command->RequestData(i), command->RequestSize(i));
    }
  }

  std::vector<Command*> unanswered;
};

// As the service program does: the node is never destroyed, so it is still
// registered when the process ends.
TestNode* lastingNode = nullptr;

int ServeToTheEnd(const char* name) {
  lastingNode = new TestNode(name);
  if (!lastingNode->IsRegistered()) {
    Say("refused");
    return 1;
  }
  Say("ready");
  lastingNode->Run();
  return 0;
}

int Serve(const char* name) {
  TestNode node(name);
  if (!node.IsRegistered()) {
    Say("refused");
    return 1;
  }
  Say("ready");
  node.Run();
  return 0;
}

int Client(const char* name, const char* target, int count) {
  TestNode node(name);
  if (!node.IsRegistered()) {
    Say("refused");
    return 1;
  }
  Say("ready");
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    Command command(ipctest::kEcho);
    command.SetTargetName(target);
    std::string payload = std::string(name) + "/" + std::to_string(i);
    command.AddRequestData(payload.data(), static_cast<uint32_t>(payload.size()));
    node.SendCommand(&command);
    bool good = command.status == 0 && command.replyCount == 1 &&
                std::string(static_cast<const char*>(command.ReplyData(0)),
                            command.ReplySize(0)) == payload;
    if (!good) ++lost;
  }
  Say("lost " + std::to_string(lost));
  return lost == 0 ? 0 : 2;
}

int Hold(const char* name) {
  TestNode node(name);
  if (!node.IsRegistered()) {
    Say("refused");
    return 1;
  }
  Say("ready");
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "as") == 0) {
    const passwd* user = getpwnam(argv[2]);
    if (user == nullptr || initgroups(user->pw_name, user->pw_gid) != 0 ||
        setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) {
      return 65;
    }
    argv += 2;
    argc -= 2;
  }
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "serve-to-the-end" && argc == 3) return ServeToTheEnd(argv[2]);
  if (mode == "serve" && argc == 4) {
    rlimit limit = {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::atoi(argv[3]));
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    return Serve(argv[2]);
  }
  if (mode == "client" && argc == 5) return Client(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "hold" && argc == 3) return Hold(argv[2]);
  if (mode == "identity" && BindIpcLibrary()) {
    Say(std::to_string(ipcFunctions.QXLocalUniqueID()));
    return 0;
  }
  std::fprintf(stderr, "usage: ipc_test_node serve|client|hold|identity ...\n");
  return 64;
}
