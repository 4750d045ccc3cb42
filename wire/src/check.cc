/*
 * Proves each bound of a message before the read that relies on it: the length before the header
 * fields, the size table before the item sizes.
 */
#include "wire/wire.h"

#include <cstring>
#include <initializer_list>

namespace wire {
namespace {

// True when [offset, offset + length) lies inside the first total bytes.
bool Inside(uint64_t offset, uint64_t length, uint64_t total) {
  // The first test keeps the subtraction from wrapping. An empty region may start right at the
  // end: offset 40, length 0, total 40 passes.
  return offset <= total && length <= total - offset;
}

}  // namespace

bool CheckMessage(const void* message, uint32_t length) {
  if (message == nullptr || length < kHeaderSize) return false;
  if (Read32(message, kTotalLength) != length) return false;
  const auto* bytes = static_cast<const uint8_t*>(message);

  for (size_t field : {kSourceOffset, kTargetOffset}) {
    uint32_t offset = Read16(message, field);
    if (offset >= length) return false;
    if (std::memchr(bytes + offset, 0, length - offset) == nullptr) return false;
  }

  uint32_t itemCount = Read16(message, kItemCount);
  uint32_t sizeTableOffset = Read16(message, kSizeTableOffset);
  uint32_t dataOffset = Read16(message, kDataOffset);
  if (!Inside(sizeTableOffset, uint64_t{4} * itemCount, length)) return false;
  // At most 65535 sizes, each below 2^32, keep this sum under 2^48.
  uint64_t itemBytes = 0;
  for (uint32_t i = 0; i < itemCount; ++i) {
    itemBytes += Read32(message, sizeTableOffset + 4 * size_t{i});
  }
  return Inside(dataOffset, itemBytes, length);
}

}  // namespace wire
