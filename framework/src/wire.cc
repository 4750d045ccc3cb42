#include "framework/wire.h"

#include <cstring>

#include "framework/ipc_interface.h"
#include "wire/layout.h"

namespace {

// True when [offset, offset + length) lies inside the first total bytes.
bool Inside(uint64_t offset, uint64_t length, uint64_t total) {
  return offset <= total && length <= total - offset;
}

}  // namespace

void* LayoutMessage(MessageKind kind, const char* sourceName, const char* targetName,
                    uint32_t codeOrStatus, uint32_t messageId, uint32_t itemCount,
                    const uint32_t* itemSizes, void* const* itemData) {
  uint64_t dataBytes = 0;
  for (uint32_t i = 0; i < itemCount; ++i) dataBytes += itemSizes[i];
  wire::Layout layout;
  if (!wire::PlanLayout(sourceName == nullptr ? 0 : std::strlen(sourceName),
                        targetName == nullptr ? 0 : std::strlen(targetName), itemCount,
                        dataBytes, &layout)) {
    return nullptr;
  }
  auto* message = static_cast<uint8_t*>(AllocateMessage(layout.total));
  if (message == nullptr) return nullptr;
  wire::WriteHeading(message, layout, kind, codeOrStatus, messageId, sourceName, targetName);

  uint8_t* sizes = message + layout.sizeTableOffset;
  uint8_t* data = message + layout.dataOffset;
  for (uint32_t i = 0; i < itemCount; ++i) {
    uint32_t size = itemSizes[i];
    wire::Write32(sizes, 4 * size_t{i}, size);
    if (size == 0) continue;
    // Every byte is written: a slot without a buffer contributes zeros.
    if (itemData[i] != nullptr) {
      std::memcpy(data, itemData[i], size);
    } else {
      std::memset(data, 0, size);
    }
    data += size;
  }
  return message;
}

int CheckMessage(const void* message) {
  if (message == nullptr) return 0;
  return wire::CheckMessage(message, wire::Read32(message, wire::kTotalLength)) ? 1 : 0;
}

void* ComposeAuthorizationReply(const void* request) {
  if (request == nullptr) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(request);
  uint32_t total = wire::Read32(request, wire::kTotalLength);
  if (total < wire::kHeaderSize) return nullptr;
  uint32_t sourceLength = wire::Read16(request, wire::kSourceLength);
  uint32_t sourceOffset = wire::Read16(request, wire::kSourceOffset);
  uint32_t targetLength = wire::Read16(request, wire::kTargetLength);
  uint32_t targetOffset = wire::Read16(request, wire::kTargetOffset);
  // The names are copied by length, so each must lie inside the request and
  // hold a NUL within that length; the answer then reads back whole.
  if (!Inside(sourceOffset, sourceLength, total) || !Inside(targetOffset, targetLength, total)) {
    return nullptr;
  }
  if (std::memchr(bytes + sourceOffset, 0, sourceLength) == nullptr) return nullptr;
  if (std::memchr(bytes + targetOffset, 0, targetLength) == nullptr) return nullptr;
  // The answer's target name starts after its source name, at a 16-bit offset.
  if (wire::kHeaderSize + targetLength > wire::kMaxDataOffset) return nullptr;

  uint32_t length = wire::kHeaderSize + sourceLength + targetLength;
  auto* reply = static_cast<uint8_t*>(AllocateMessage(length));
  if (reply == nullptr) return nullptr;
  std::memset(reply, 0, length);
  uint16_t replyTargetOffset = static_cast<uint16_t>(wire::kHeaderSize + targetLength);
  wire::Write32(reply, wire::kTotalLength, length);
  wire::Write16(reply, wire::kHeaderLength, wire::kHeaderSize);
  wire::Write16(reply, wire::kKind, static_cast<uint16_t>(MessageKind::AuthorizationReply));
  wire::Write16(reply, wire::kSourceLength, static_cast<uint16_t>(targetLength));
  wire::Write16(reply, wire::kSourceOffset, wire::kHeaderSize);
  wire::Write16(reply, wire::kTargetLength, static_cast<uint16_t>(sourceLength));
  wire::Write16(reply, wire::kTargetOffset, replyTargetOffset);
  wire::Write32(reply, wire::kMessageId, wire::Read32(request, wire::kMessageId));
  std::memcpy(reply + wire::kHeaderSize, bytes + targetOffset, targetLength);
  std::memcpy(reply + replyTargetOffset, bytes + sourceOffset, sourceLength);
  return reply;
}
