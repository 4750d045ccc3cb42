// Feeds arbitrary bytes to the IPC library's receive-side checks, as a peer
// could send them over a connection. Each input is one frame of exactly its
// own length, in a block of exactly that size, so that any read past the frame
// lands outside the block. It is tried as it came, and with totalLength set to
// the number of bytes that came, since the connection reads that many bytes
// and no other frame can get as far as the check.
//
// Whatever the library accepts must hold up for the readers after it:
// - every name and item it vouches for can be read inside the frame;
// - the target name ends inside its region, and splits at its first "::" into
//   parts that put it back together;
// - the framework's own check passes too. Its contract is looser (a name is
//   read up to its NUL, wherever that is; regions may sit anywhere, even over
//   the header), so only this direction holds: a frame the library lets
//   through never reaches a node that would refuse it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/wire.h"
#include "message_check.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Touches the first and last byte of [offset, offset + length), so that the
// sanitizer sees a region that reaches past the block.
uint8_t Touch(const uint8_t* frame, uint32_t offset, uint64_t length) {
  if (length == 0) return 0;
  return static_cast<uint8_t>(frame[offset] ^ frame[offset + length - 1]);
}

void CheckAccepted(const uint8_t* frame, uint32_t length) {
  volatile uint8_t sink = 0;
  uint32_t sourceLength = wire::Read16(frame, wire::kSourceLength);
  uint32_t sourceOffset = wire::Read16(frame, wire::kSourceOffset);
  uint32_t targetLength = wire::Read16(frame, wire::kTargetLength);
  uint32_t targetOffset = wire::Read16(frame, wire::kTargetOffset);
  sink = sink ^ Touch(frame, sourceOffset, sourceLength);
  sink = sink ^ Touch(frame, targetOffset, targetLength);

  uint32_t count = wire::Read16(frame, wire::kItemCount);
  uint32_t table = wire::Read16(frame, wire::kSizeTableOffset);
  uint64_t at = wire::Read16(frame, wire::kDataOffset);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = wire::Read32(frame, table + 4 * size_t{i});
    Require(at + size <= length);
    sink = sink ^ Touch(frame, static_cast<uint32_t>(at), size);
    at += size;
  }

  std::string target = wqxipc::TargetName(frame);
  Require(target.size() < targetLength);
  Require(std::memcmp(target.data(), frame + targetOffset, target.size()) == 0);
  wqxipc::NodeAddress address = wqxipc::SplitName(target);
  if (address.hasSystem) {
    Require(address.node.find("::") == std::string::npos);
    Require(address.node + "::" + address.system == target);
  } else {
    Require(address.node == target && address.system.empty());
    Require(target.find("::") == std::string::npos);
  }

  Require(::CheckMessage(frame) == 1);
}

void Try(const uint8_t* data, size_t size, bool forceTotal) {
  auto* frame = static_cast<uint8_t*>(std::malloc(size));
  if (frame == nullptr) return;
  if (size != 0) std::memcpy(frame, data, size);
  if (forceTotal) wire::Write32(frame, wire::kTotalLength, static_cast<uint32_t>(size));
  uint32_t length = static_cast<uint32_t>(size);
  if (wqxipc::CheckMessage(frame, length)) CheckAccepted(frame, length);
  std::free(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  Try(data, size, false);
  if (size >= 4) Try(data, size, true);
  return 0;
}
