#pragma once

#include <cstddef>
#include <cstdint>

// The message layout shared by every node: a 32-byte header, the source name,
// the target name, a table of 32-bit item sizes and the items, back to back.
// All fields are little-endian and unaligned; they are read and written byte
// by byte, never through a cast to a wider type.
namespace wire {

constexpr uint32_t kHeaderSize = 32;

// Byte offsets of the header fields.
constexpr size_t kTotalLength = 0;      // 32 bits: the whole message
constexpr size_t kHeaderLength = 4;     // 16 bits: always 32
constexpr size_t kKind = 6;             // 16 bits: a MessageKind
constexpr size_t kSourceLength = 8;     // 16 bits: source name with its NUL
constexpr size_t kSourceOffset = 10;    // 16 bits
constexpr size_t kTargetLength = 12;    // 16 bits: target name with its NUL
constexpr size_t kTargetOffset = 14;    // 16 bits
constexpr size_t kReserved = 16;        // 16 bits: always 0
constexpr size_t kCodeOrStatus = 18;    // 32 bits: command code or reply status
constexpr size_t kItemCount = 22;       // 16 bits
constexpr size_t kSizeTableOffset = 24; // 16 bits
constexpr size_t kDataOffset = 26;      // 16 bits: where the first item starts
constexpr size_t kMessageId = 28;       // 32 bits

// Header, names and size table must end by this byte: the offsets are 16-bit.
constexpr uint32_t kMaxDataOffset = 0xFFFF;
// A name holds at most this many bytes before its NUL.
constexpr uint32_t kMaxNameBytes = 0xFFFE;

inline uint16_t Read16(const void* message, size_t offset) {
  const auto* p = static_cast<const uint8_t*>(message) + offset;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t Read32(const void* message, size_t offset) {
  const auto* p = static_cast<const uint8_t*>(message) + offset;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void Write16(void* message, size_t offset, uint16_t value) {
  auto* p = static_cast<uint8_t*>(message) + offset;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline void Write32(void* message, size_t offset, uint32_t value) {
  auto* p = static_cast<uint8_t*>(message) + offset;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

// True when the length bytes at message hold a message that may be read the
// way the readers read it: the header fits and totalLength equals length;
// each name, taken from its offset up to its NUL, ends inside the message;
// the size table lies inside it, and dataOffset plus the item sizes (summed
// in 64 bits, so no sum wraps) is at most length. Regions may sit anywhere,
// so a message without items may carry 0 in sizeTableOffset and dataOffset.
// The stored name lengths, headerLength and reserved are not looked at, as
// no reader goes by them. Reads nothing past length; false for null.
bool CheckMessage(const void* message, uint32_t length);

}  // namespace wire

enum class MessageKind : uint16_t {
  Request = 0,
  Reply = 1,
  AuthorizationRequest = 2,
  AuthorizationReply = 3,
};
