// upsinfo: publishes the state of the UPS as the service node "UPSInfo".
#include <signal.h>

#include "gui_svc_node.h"
#include "platform/thread_queue.h"

namespace {
// The node lives until the process ends and is never destroyed; kept here so
// it stays reachable to the end.
GUISvcNode* upsInfoNode = nullptr;
}  // namespace

int main() {
  // There are no settings to read again, and neither a reload asked of every
  // daemon nor the hang-up of the terminal it was started from may end the
  // service. Ignored, not caught, so that it interrupts no call either.
  signal(SIGHUP, SIG_IGN);
  upsInfoNode = new GUISvcNode(kUpsInfoNodeName);
  if (upsInfoNode->IsRegistered() == 0) return 1;
  platform::PostQuitOnTerminationSignals();
  upsInfoNode->Run();
  return 0;
}
