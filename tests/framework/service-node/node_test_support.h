// Shared pieces of the service-node tests: messages made and read as bytes,
// a node and a command that record what the framework did to them, and a
// fixture that resets the IPC test double and checks that no message leaked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"
#include "framework/wire.h"
#include "ipc_double.h"
#include "platform/thread_queue.h"

namespace nodetest {

// A message read field by field from its bytes.
struct Decoded {
  uint16_t kind = 0xFFFF;
  uint32_t codeOrStatus = 0;
  uint32_t messageId = 0;
  std::string source;
  std::string target;
  uint16_t sizeTableOffset = 0;
  uint16_t dataOffset = 0;
  std::vector<std::string> items;
};

inline std::string NameAt(const void* message, size_t lengthField, size_t offsetField) {
  uint16_t length = wire::Read16(message, lengthField);
  uint16_t offset = wire::Read16(message, offsetField);
  if (length == 0) return {};
  return std::string(static_cast<const char*>(message) + offset, length - 1);
}

inline Decoded Decode(const void* message) {
  Decoded d;
  if (message == nullptr) return d;
  d.kind = wire::Read16(message, wire::kKind);
  d.codeOrStatus = wire::Read32(message, wire::kCodeOrStatus);
  d.messageId = wire::Read32(message, wire::kMessageId);
  d.source = NameAt(message, wire::kSourceLength, wire::kSourceOffset);
  d.target = NameAt(message, wire::kTargetLength, wire::kTargetOffset);
  d.sizeTableOffset = wire::Read16(message, wire::kSizeTableOffset);
  d.dataOffset = wire::Read16(message, wire::kDataOffset);
  uint16_t count = wire::Read16(message, wire::kItemCount);
  size_t at = d.dataOffset;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t size = wire::Read32(message, d.sizeTableOffset + 4u * i);
    d.items.emplace_back(static_cast<const char*>(message) + at, size);
    at += size;
  }
  return d;
}

// A Request message from another node, owned by the caller (who hands it to
// the node). The request's id goes to *messageId when given.
inline void* MakeRequest(const char* source, const char* target, uint32_t code,
                         const std::vector<std::string>& items = {},
                         uint32_t* messageId = nullptr) {
  Command request(code);
  request.SetSourceName(source);
  request.SetTargetName(target);
  for (const std::string& item : items) {
    request.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  void* message = request.BuildRequest();
  if (messageId != nullptr) *messageId = request.MessageId();
  return message;
}

inline void* MakeAuthorizationRequest(const char* source, const char* target) {
  SendAuthorizationCommand request(7);
  request.SetSourceName(source);
  request.SetTargetName(target);
  request.AddRequestData("ignored", 7);
  return request.BuildRequest();
}

// The reply of a peer to a request message that a node sent.
inline void* MakeReplyTo(const void* request, uint32_t status,
                         const std::vector<std::string>& items = {},
                         MessageKind kind = MessageKind::Reply) {
  Command peer(0);
  if (peer.ParseRequest(request) == 0) return nullptr;
  peer.SetStatus(status);
  for (const std::string& item : items) {
    peer.AddReplyData(item.data(), static_cast<uint32_t>(item.size()));
  }
  void* reply = peer.BuildReply();
  if (reply != nullptr) wire::Write16(reply, wire::kKind, static_cast<uint16_t>(kind));
  return reply;
}

// What completions did, in order, across all commands of a test.
inline std::vector<std::string>& CompletionLog() {
  static std::vector<std::string> log;
  return log;
}

// The statuses those completions saw, in the same order.
inline std::vector<uint32_t>& CompletionStatuses() {
  static std::vector<uint32_t> statuses;
  return statuses;
}

// A request that logs its completion and counts its destruction.
class RecordingCommand : public Command {
 public:
  RecordingCommand(const char* label, const char* target, uint32_t code = 0x100,
                   int* destroyed = nullptr)
      : Command(code), label(label), destroyed(destroyed) {
    SetTargetName(target);
  }
  ~RecordingCommand() override {
    if (destroyed != nullptr) ++*destroyed;
  }
  void OnComplete() override {
    ++completions;
    statusAtCompletion = status;
    CompletionLog().push_back(label);
    CompletionStatuses().push_back(status);
  }

  std::string label;
  int* destroyed;
  int completions = 0;
  uint32_t statusAtCompletion = 0;
};

// Counts the non-null messages the double still records: with those, every
// block ever allocated is accounted for.
inline int RecordedMessages() {
  int count = 0;
  for (int i = 0; i < IpcDoubleEnqueuedCount(); ++i) {
    if (IpcDoubleEnqueued(i) != nullptr) ++count;
  }
  return count;
}

// Takes what is left on the calling thread's queue without waiting. Returns
// how many WakeMessages it held; *sawQuit tells whether the quit message was
// among them.
inline int DrainThreadQueue(bool* sawQuit = nullptr) {
  if (sawQuit != nullptr) *sawQuit = false;
  int wakes = 0;
  platform::ThreadMessage msg;
  for (;;) {
    int got = platform::WaitMessage(&msg, 0);
    if (got == 0) {
      if (sawQuit != nullptr) *sawQuit = true;
      continue;
    }
    if (got != 1) break;
    if (msg.message == WakeMessage) ++wakes;
    platform::DispatchMessage(&msg);
  }
  return wakes;
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IpcDoubleReset();
    CompletionLog().clear();
    CompletionStatuses().clear();
    DrainThreadQueue();
    baseline = IpcDoubleLiveAllocations();
  }
  void TearDown() override {
    // Every message was freed or is held by the double.
    EXPECT_EQ(IpcDoubleLiveAllocations() - baseline, RecordedMessages());
    IpcDoubleReset();
    DrainThreadQueue();
  }

  int baseline = 0;

  // The i-th message the double accepted, read as bytes.
  static Decoded Sent(int index) { return Decode(IpcDoubleEnqueued(index)); }
};

}  // namespace nodetest
