#pragma once

#include <cstdint>

#include "framework/service_node.h"

// The command this node answers.
constexpr uint32_t UpsInfoCommand = 0x5001;
// The name the node registers under.
constexpr const char* kUpsInfoNodeName = "UPSInfo";
// Reply items of UpsInfoCommand: the availability, then six texts.
constexpr uint32_t kUpsInfoReplyItems = 7;

// The UPS information node. Answers UpsInfoCommand with status 0 and seven
// items (availability in 10 bytes, then six texts of 64 bytes, zero-filled);
// every other code gets status 1 and no items.
class GUISvcNode : public ServiceNode {
 public:
  explicit GUISvcNode(const char* nodeName) : ServiceNode(nodeName, 0) {}
  ~GUISvcNode() override = default;

  // Runs the UPS query for UpsInfoCommand. Always 1: the node never asks to stop.
  int OnCommand(Command* command) override;
};
