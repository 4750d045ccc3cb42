#pragma once

#include <cstdint>

#include "framework/service_node.h"
#include "upsinfo/ups_info_reply.h"

// The UPS information node. Answers UpsInfoCommand with status 0 and the
// reply of upsinfo/ups_info_reply.h; every other code gets status 1 and no
// items.
class GUISvcNode : public ServiceNode {
 public:
  explicit GUISvcNode(const char* nodeName) : ServiceNode(nodeName, 0) {}
  ~GUISvcNode() override = default;

  // Runs the UPS query for UpsInfoCommand. Always 1: the node never asks to stop.
  int OnCommand(Command* command) override;
};
