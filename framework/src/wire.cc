#include "framework/wire.h"

#include <cstring>

#include "framework/ipc_interface.h"

namespace {

// Length of a name on the wire, its NUL included; 0 when the name is too long
// for the 16-bit length field.
uint32_t WireNameLength(const char* name) {
  if (name == nullptr) return 1;
  size_t length = std::strlen(name);
  if (length > wire::kMaxNameBytes) return 0;
  return static_cast<uint32_t>(length) + 1;
}

// True when [offset, offset + length) lies inside the first total bytes.
bool Inside(uint64_t offset, uint64_t length, uint64_t total) {
  return offset <= total && length <= total - offset;
}

}  // namespace

void* LayoutMessage(MessageKind kind, const char* sourceName, const char* targetName,
                    uint32_t codeOrStatus, uint32_t messageId, uint32_t itemCount,
                    const uint32_t* itemSizes, void* const* itemData) {
  uint32_t sourceLength = WireNameLength(sourceName);
  uint32_t targetLength = WireNameLength(targetName);
  if (sourceLength == 0 || targetLength == 0) return nullptr;
  uint64_t dataOffset =
      uint64_t{wire::kHeaderSize} + sourceLength + targetLength + uint64_t{4} * itemCount;
  if (dataOffset > wire::kMaxDataOffset) return nullptr;
  uint64_t total = dataOffset;
  for (uint32_t i = 0; i < itemCount; ++i) total += itemSizes[i];
  // totalLength is 32-bit: a message whose items do not fit cannot be described.
  if (total > UINT32_MAX) return nullptr;

  auto* message = static_cast<uint8_t*>(AllocateMessage(static_cast<uint32_t>(total)));
  if (message == nullptr) return nullptr;

  uint16_t targetOffset = static_cast<uint16_t>(wire::kHeaderSize + sourceLength);
  uint16_t sizeTableOffset = static_cast<uint16_t>(targetOffset + targetLength);
  wire::Write32(message, wire::kTotalLength, static_cast<uint32_t>(total));
  wire::Write16(message, wire::kHeaderLength, wire::kHeaderSize);
  wire::Write16(message, wire::kKind, static_cast<uint16_t>(kind));
  wire::Write16(message, wire::kSourceLength, static_cast<uint16_t>(sourceLength));
  wire::Write16(message, wire::kSourceOffset, wire::kHeaderSize);
  wire::Write16(message, wire::kTargetLength, static_cast<uint16_t>(targetLength));
  wire::Write16(message, wire::kTargetOffset, targetOffset);
  wire::Write16(message, wire::kReserved, 0);
  wire::Write32(message, wire::kCodeOrStatus, codeOrStatus);
  wire::Write16(message, wire::kItemCount, static_cast<uint16_t>(itemCount));
  wire::Write16(message, wire::kSizeTableOffset, sizeTableOffset);
  wire::Write16(message, wire::kDataOffset, static_cast<uint16_t>(dataOffset));
  wire::Write32(message, wire::kMessageId, messageId);

  // A missing name is the NUL alone.
  message[wire::kHeaderSize] = 0;
  message[targetOffset] = 0;
  if (sourceName != nullptr) std::memcpy(message + wire::kHeaderSize, sourceName, sourceLength);
  if (targetName != nullptr) std::memcpy(message + targetOffset, targetName, targetLength);

  uint8_t* sizes = message + sizeTableOffset;
  uint8_t* data = message + dataOffset;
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
