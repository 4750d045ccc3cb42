// upsguard: shuts this machine down safely, in order with the others it
// protects, as the service node "UPSGuard".
#include <signal.h>
#include <sys/prctl.h>
#include <systemd/sd-daemon.h>

#include <cstdio>

#include "guard_node.h"
#include "platform/thread_queue.h"
#include "settings.h"

int main(int argc, char** argv) {
  // The terminal it was started from may go, and a closed log pipe must not
  // end the guard of a machine.
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  upsguard::Settings settings;
  std::string output;
  switch (upsguard::ParseSettings(argc, argv, &settings, &output)) {
    case upsguard::ParseOutcome::Help:
      std::fputs(output.c_str(), stdout);
      return 0;
    case upsguard::ParseOutcome::Error:
      std::fputs(output.c_str(), stderr);
      return 2;
    case upsguard::ParseOutcome::Run:
      break;
  }
  // The upsd password stays in memory for the FSD login: no core dump and
  // no tracing by another process of the same user while it is held.
  if (!settings.upsdPassword.empty() && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("upsguard: cannot keep the upsd password out of core dumps (prctl)");
    return 1;
  }
  upsguard::GuardNode node(settings);
  if (node.IsRegistered() == 0) {
    std::fprintf(stderr,
                 "upsguard: cannot register the node %s with the IPC service (the name is "
                 "taken, or the socket folder is refused: see WQXIPC_DIR)\n",
                 settings.node.c_str());
    return 1;
  }
  if (!platform::PostQuitOnTerminationSignals()) {
    std::fprintf(stderr, "upsguard: cannot take SIGTERM and SIGINT\n");
    return 1;
  }
  sd_notify(0, "READY=1");
  node.Run();
  sd_notify(0, "STOPPING=1");
  return 0;
}
