#include "wire/layout.h"

#include <cstring>

namespace wire {

bool PlanLayout(uint64_t sourceBytes, uint64_t targetBytes, uint64_t itemCount,
                uint64_t dataBytes, Layout* layout) {
  if (sourceBytes > kMaxNameBytes || targetBytes > kMaxNameBytes) return false;
  uint64_t sourceLength = sourceBytes + 1;
  uint64_t targetLength = targetBytes + 1;
  uint64_t sizeTableOffset = uint64_t{kHeaderSize} + sourceLength + targetLength;
  // itemCount is bounded by the 16-bit offsets before the product can wrap.
  if (itemCount > kMaxDataOffset) return false;
  uint64_t dataOffset = sizeTableOffset + 4 * itemCount;
  if (dataOffset > kMaxDataOffset) return false;
  // totalLength is 32-bit: a message whose items do not fit cannot be described.
  if (dataBytes > UINT32_MAX - dataOffset) return false;
  layout->sourceLength = static_cast<uint32_t>(sourceLength);
  layout->targetLength = static_cast<uint32_t>(targetLength);
  layout->itemCount = static_cast<uint32_t>(itemCount);
  layout->targetOffset = static_cast<uint16_t>(kHeaderSize + sourceLength);
  layout->sizeTableOffset = static_cast<uint16_t>(sizeTableOffset);
  layout->dataOffset = static_cast<uint16_t>(dataOffset);
  layout->total = static_cast<uint32_t>(dataOffset + dataBytes);
  return true;
}

void WriteHeading(uint8_t* message, const Layout& layout, MessageKind kind,
                  uint32_t codeOrStatus, uint32_t messageId, const char* sourceName,
                  const char* targetName) {
  Write32(message, kTotalLength, layout.total);
  Write16(message, kHeaderLength, kHeaderSize);
  Write16(message, kKind, static_cast<uint16_t>(kind));
  Write16(message, kSourceLength, static_cast<uint16_t>(layout.sourceLength));
  Write16(message, kSourceOffset, kHeaderSize);
  Write16(message, kTargetLength, static_cast<uint16_t>(layout.targetLength));
  Write16(message, kTargetOffset, layout.targetOffset);
  Write16(message, kReserved, 0);
  Write32(message, kCodeOrStatus, codeOrStatus);
  Write16(message, kItemCount, static_cast<uint16_t>(layout.itemCount));
  Write16(message, kSizeTableOffset, layout.sizeTableOffset);
  Write16(message, kDataOffset, layout.dataOffset);
  Write32(message, kMessageId, messageId);
  // A missing name is the NUL alone.
  message[kHeaderSize] = 0;
  message[layout.targetOffset] = 0;
  if (sourceName != nullptr) std::memcpy(message + kHeaderSize, sourceName, layout.sourceLength);
  if (targetName != nullptr) {
    std::memcpy(message + layout.targetOffset, targetName, layout.targetLength);
  }
}

}  // namespace wire
