#pragma once

// One spare of each per-request record a node makes, so that a node that
// sends or serves one request at a time allocates none of them. Each slot is
// taken and filled by one atomic exchange: any thread may do either, and a
// record or Command is in the slot or in use, never both.
#include <new>

#include "framework/service_node.h"

namespace nodespares {

// A record with every field at its default, or null when the heap has none.
inline PendingRequest* TakeRecord(ServiceNode* node) {
  PendingRequest* record = node->spareRecord.exchange(nullptr, std::memory_order_acquire);
  if (record == nullptr) return new (std::nothrow) PendingRequest;
  *record = PendingRequest{};
  return record;
}

// The caller is done with record: it becomes the spare (the one it displaces
// is freed).
inline void ReleaseRecord(ServiceNode* node, PendingRequest* record) {
  delete node->spareRecord.exchange(record, std::memory_order_acq_rel);
}

// A Command as Command(0) makes it, or null when the heap has none.
inline Command* TakeCommand(ServiceNode* node) {
  Command* command = node->spareCommand.exchange(nullptr, std::memory_order_acquire);
  if (command == nullptr) return new (std::nothrow) Command(0);
  return command;
}

// command, made by TakeCommand, is done with: cleared, it becomes the spare.
inline void ReleaseCommand(ServiceNode* node, Command* command) {
  command->ClearRequest();
  command->ClearReply();
  command->SetSourceName(nullptr);
  command->SetTargetName(nullptr);
  command->messageId = 0;
  delete node->spareCommand.exchange(command, std::memory_order_acq_rel);
}

// At the node's end.
inline void FreeSpares(ServiceNode* node) {
  delete node->spareRecord.exchange(nullptr, std::memory_order_acquire);
  delete node->spareCommand.exchange(nullptr, std::memory_order_acquire);
}

}  // namespace nodespares
