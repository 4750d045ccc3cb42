// upsinfo: publishes the state of the UPS as the service node "UPSInfo".
#include "gui_svc_node.h"
#include "platform/thread_queue.h"

namespace {
// The node lives until the process ends and is never destroyed; kept here so
// it stays reachable to the end.
GUISvcNode* upsInfoNode = nullptr;
}  // namespace

int main() {
  upsInfoNode = new GUISvcNode(kUpsInfoNodeName);
  if (upsInfoNode->IsRegistered() == 0) return 1;
  platform::PostQuitOnTerminationSignals();
  upsInfoNode->Run();
  return 0;
}
