// Feeds arbitrary bytes to the IPC library's receive-side check, as a peer
// could send them over a connection. Each input is one frame of exactly its
// own length, in a block of exactly that size, so that any read past the frame
// lands outside the block. It is tried as it came, and with totalLength set to
// the number of bytes that came, since the connection reads that many bytes
// and no other frame can get as far as the check.
//
// A frame the check takes goes to its node as it came, so it must hold up for
// the readers there, none of which may read past the frame:
// - ParseRequest takes a request, ParseReply a reply or an AuthorizationReply,
//   each loading the names and items just as the frame holds them;
// - ComposeAuthorizationReply answers an AuthorizationRequest, or refuses it,
//   and its answer passes the check in turn;
// - the target name ends inside the frame and splits at its first "::" into
//   parts that put it back together.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/command.h"
#include "framework/ipc_interface.h"
#include "framework/wire.h"
#include "message_check.h"
#include "node_address.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// A name as the readers take it: from its offset up to its NUL.
const char* NameAt(const uint8_t* frame, size_t field) {
  return reinterpret_cast<const char*>(frame + wire::Read16(frame, field));
}

// One side of the reader holds what the frame holds: the names from the
// receiver's view (swapped), the items in order from dataOffset.
void LoadedAsInFrame(const Command& reader, bool request, const uint8_t* frame, uint32_t length) {
  Require(std::strcmp(reader.SourceName(), NameAt(frame, wire::kTargetOffset)) == 0);
  Require(std::strcmp(reader.TargetName(), NameAt(frame, wire::kSourceOffset)) == 0);

  uint32_t count = wire::Read16(frame, wire::kItemCount);
  uint32_t table = wire::Read16(frame, wire::kSizeTableOffset);
  uint64_t at = wire::Read16(frame, wire::kDataOffset);
  Require((request ? reader.requestCount : reader.replyCount) == count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = wire::Read32(frame, table + 4 * size_t{i});
    Require(at + size <= length);
    Require((request ? reader.RequestSize(i) : reader.ReplySize(i)) == size);
    const void* data = request ? reader.RequestData(i) : reader.ReplyData(i);
    if (size != 0) Require(std::memcmp(data, frame + at, size) == 0);
    at += size;
  }
}

void CheckTaken(const uint8_t* frame, uint32_t length) {
  uint16_t kind = wire::Read16(frame, wire::kKind);
  if (kind == static_cast<uint16_t>(MessageKind::Request)) {
    Command receiver(0);
    Require(receiver.ParseRequest(frame) == 1);
    LoadedAsInFrame(receiver, true, frame, length);
  } else if (kind == static_cast<uint16_t>(MessageKind::Reply) ||
             kind == static_cast<uint16_t>(MessageKind::AuthorizationReply)) {
    Command requester(0);
    requester.messageId = wire::Read32(frame, wire::kMessageId);
    Require(requester.ParseReply(frame) == 1);
    LoadedAsInFrame(requester, false, frame, length);
  } else if (kind == static_cast<uint16_t>(MessageKind::AuthorizationRequest)) {
    if (void* answer = ComposeAuthorizationReply(frame)) {
      Require(CheckMessage(answer) == 1);
      FreeMessage(answer);
    }
  }

  std::string target = wqxipc::TargetName(frame);
  Require(wire::Read16(frame, wire::kTargetOffset) + target.size() < length);
  wqxipc::NodeAddress address = wqxipc::SplitName(target);
  if (address.hasSystem) {
    Require(address.node.find("::") == std::string::npos);
    Require(address.node + "::" + address.system == target);
  } else {
    Require(address.node == target && address.system.empty());
    Require(target.find("::") == std::string::npos);
  }
}

void Try(const uint8_t* data, size_t size, bool forceTotal) {
  auto* frame = static_cast<uint8_t*>(std::malloc(size));
  if (frame == nullptr) return;
  if (size != 0) std::memcpy(frame, data, size);
  if (forceTotal) wire::Write32(frame, wire::kTotalLength, static_cast<uint32_t>(size));
  uint32_t length = static_cast<uint32_t>(size);
  if (wqxipc::CheckMessage(frame, length)) CheckTaken(frame, length);
  std::free(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  Try(data, size, false);
  if (size >= 4) Try(data, size, true);
  return 0;
}
