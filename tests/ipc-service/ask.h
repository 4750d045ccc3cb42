/*
 * Sends one request from a test's node and returns its status and first reply item as plain
 * values.
 */
#pragma once

#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"

namespace ipctest {

struct Outcome {
  uint32_t status;
  std::string reply;
};

inline Outcome Ask(ServiceNode& from, const std::string& target, uint32_t code,
                   const std::vector<std::string>& items, uint32_t timeoutMs = 15000) {
  Command command(code);
  command.SetTargetName(target.c_str());
  command.SetTimeoutMs(timeoutMs);
  for (const std::string& item : items) {
    command.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  // A request that cannot be sent shows only in command.status.
  from.SendCommand(&command);
  Outcome outcome{command.status, ""};
  // Later items are dropped; no items reads the same as an empty first one.
  if (command.replyCount > 0) {
    outcome.reply.assign(static_cast<const char*>(command.ReplyData(0)), command.ReplySize(0));
  }
  return outcome;
}

}  // namespace ipctest
