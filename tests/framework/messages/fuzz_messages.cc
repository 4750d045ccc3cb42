// Feeds arbitrary bytes to both message readers, as a peer could send them.
// Each input is tried twice, in a block of exactly the length that counts, so
// that any read past the message lands outside the block:
// - as a transport that checks framing hands it on: totalLength is set to the
//   number of bytes that came;
// - as the header states it: the block is as long as the stated totalLength,
//   the bytes that came cut or padded with zeros to fill it.
// Whatever a reader accepts must build again into a message that passes the
// check and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/command.h"
#include "framework/ipc_interface.h"
#include "framework/wire.h"

namespace {

// Past the 16-bit offsets, yet small enough to keep each run quick.
constexpr size_t kMaxStatedLength = 70000;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void SameItems(const Command& a, const Command& b) {
  Require(a.replyCount == b.replyCount);
  for (uint32_t i = 0; i < a.replyCount; ++i) {
    Require(a.ReplySize(i) == b.ReplySize(i));
    if (a.ReplySize(i) != 0) {
      Require(std::memcmp(a.ReplyData(i), b.ReplyData(i), a.ReplySize(i)) == 0);
    }
  }
}

void ReadBoth(const uint8_t* block, size_t length) {
  Command receiver(0);
  if (receiver.ParseRequest(block)) {
    // Answer with the request's items, as a handler might.
    for (uint32_t i = 0; i < receiver.requestCount; ++i) {
      receiver.AddReplyData(receiver.RequestData(i), receiver.RequestSize(i));
    }
    void* reply = receiver.BuildReply();
    if (reply != nullptr) {
      Require(CheckMessage(reply) == 1);
      Command requester(0);
      requester.messageId = receiver.MessageId();
      Require(requester.ParseReply(reply) == 1);
      SameItems(receiver, requester);
      FreeMessage(reply);
    }
  }

  Command requester(0);
  if (length >= wire::kHeaderSize) requester.messageId = wire::Read32(block, wire::kMessageId);
  if (requester.ParseReply(block)) {
    void* again = requester.BuildReply();
    if (again != nullptr) {
      Require(CheckMessage(again) == 1);
      FreeMessage(again);
    }
  }

  if (void* answer = ComposeAuthorizationReply(block)) {
    Require(CheckMessage(answer) == 1);
    FreeMessage(answer);
  }
}

void Try(const uint8_t* data, size_t size, size_t length, bool forceTotal) {
  // Even a refused message has its first four bytes read for its length.
  size_t blockSize = length < 4 ? 4 : length;
  auto* block = static_cast<uint8_t*>(std::malloc(blockSize));
  if (block == nullptr) return;
  std::memset(block, 0, blockSize);
  size_t copied = size < blockSize ? size : blockSize;
  if (copied != 0) std::memcpy(block, data, copied);
  if (forceTotal) wire::Write32(block, wire::kTotalLength, static_cast<uint32_t>(length));
  ReadBoth(block, blockSize);
  std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size <= UINT32_MAX) Try(data, size, size, true);
  if (size >= 4) {
    size_t stated = wire::Read32(data, wire::kTotalLength);
    if (stated <= kMaxStatedLength) Try(data, size, stated, false);
  }
  return 0;
}
