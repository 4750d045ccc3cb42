// upsinfo: publishes the state of the UPS as the service node "UPSInfo".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/host_utilities.h"
#include "gui_svc_node.h"
#include "platform/thread_queue.h"
#include "ups_agent_client.h"
#include "wqxipc/listing.h"

namespace {
// The node lives until the process ends and is never destroyed; kept here so
// it stays reachable to the end.
GUISvcNode* upsInfoNode = nullptr;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kHelp[] =
    "upsinfo: publishes the state of one UPS, read from upsd, as the service node UPSInfo.\n"
    "Usage: upsinfo [--help | --version]\n"
    "\n"
    "It takes no other arguments; its settings are the environment variables of the\n"
    "libraries it uses (docs/settings.md):\n"
    "  UPS_AGENT_PORT  upsd's port (default 3493); upsd is asked on this machine's name,\n"
    "                  then on 127.0.0.1\n"
    "  UPS_AGENT_UPS   the UPS's name at upsd (default: the first one upsd lists)\n"
    "  WQXIPC_DIR      the IPC socket folder (default $XDG_RUNTIME_DIR/wqxipc, else\n"
    "                  /run/wqxipc for root and /tmp/wqxipc-UID for others)\n"
    "It says at start which upsd, UPS and socket folder it uses, and on stderr why it\n"
    "answers FALSE whenever that reason changes.\n"
    "\n"
    "Exit codes: 0 ended by SIGTERM or SIGINT (or --help, --version); 1 failed (the node\n"
    "cannot be registered: the name is taken or the socket folder is refused); 2 usage\n"
    "(an argument it does not take).\n";

std::string Setting(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // Nothing is started for these: no node, no connection to upsd.
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    const bool version = std::strcmp(argv[1], "--version") == 0;
    if (argc == 2 && help) {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (argc == 2 && version) {
      std::printf("upsinfo %s\n", UPSINFO_VERSION);
      return kExitOk;
    }
    std::fprintf(stderr,
                 "upsinfo: unknown argument '%s': it takes only --help or --version "
                 "(settings come from the environment: see upsinfo --help)\n",
                 argv[(help || version) ? 2 : 1]);
    return kExitUsage;
  }
  // There are no settings to read again, and neither a reload asked of every
  // daemon nor the hang-up of the terminal it was started from may end the
  // service. Ignored, not caught, so that it interrupts no call either.
  signal(SIGHUP, SIG_IGN);
  upsInfoNode = new GUISvcNode(kUpsInfoNodeName);
  const std::string folder = wqxipc::DefaultNodeFolder();
  if (upsInfoNode->IsRegistered() == 0) {
    std::fprintf(stderr,
                 "upsinfo: cannot register the node %s in %s (the name is taken, or the folder "
                 "is refused: see WQXIPC_DIR)\n",
                 kUpsInfoNodeName, folder.c_str());
    return kExitFailed;
  }
  platform::PostQuitOnTerminationSignals();
  char computer[kComputerNameSize] = {};
  if (GetLocalComputerName(computer, kComputerNameSize) != 0) computer[0] = '\0';
  std::fprintf(stderr, "upsinfo: serving as %s in %s; asks upsd on %s%s%s port %s for %s\n",
               kUpsInfoNodeName, folder.c_str(), computer, computer[0] != '\0' ? " or " : "",
               kLoopbackHost, Setting("UPS_AGENT_PORT", "3493").c_str(),
               Setting("UPS_AGENT_UPS", "the first UPS it lists").c_str());
  std::fflush(stderr);
  upsInfoNode->Run();
  return kExitOk;
}
