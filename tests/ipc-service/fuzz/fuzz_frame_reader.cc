// Feeds an arbitrary byte stream to a connection's frame reader, as a peer
// could send it, in pieces of sizes the input chooses too, and again in
// pieces of one byte. Whatever the split:
// - the messages that come out are the stream's own bytes, back to back from
//   its start, each one passing the wire check;
// - the two splits give the same messages and the same verdict;
// - nothing is read past a block, and nothing leaks (the sanitizers tell).
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_reader.h"
#include "wire/wire.h"
#include "wqxipc/ipc_interface.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr uint32_t kLimit = 1 << 20;

struct Outcome {
  bool ok = true;
  std::vector<std::vector<uint8_t>> messages;
};

// pieces holds the sizes to feed, used in turn (0 stands for 1).
Outcome Feed(const uint8_t* stream, size_t size, const uint8_t* pieces, size_t pieceCount) {
  wqxipc::FrameReader reader(kLimit);
  Outcome outcome;
  std::vector<void*> frames;
  size_t at = 0;
  for (size_t turn = 0; at < size; ++turn) {
    size_t want = pieceCount == 0 ? 1 : pieces[turn % pieceCount] * 97u + 1u;
    size_t room;
    uint8_t* space = reader.Space(&room);
    Require(room > 0);
    size_t n = want < room ? want : room;
    if (n > size - at) n = size - at;
    std::memcpy(space, stream + at, n);
    at += n;
    if (!reader.Commit(n, &frames)) {
      outcome.ok = false;
      break;
    }
  }
  for (void* frame : frames) {
    const auto* bytes = static_cast<const uint8_t*>(frame);
    uint32_t length = wire::Read32(bytes, wire::kTotalLength);
    Require(wire::CheckMessage(bytes, length));
    outcome.messages.emplace_back(bytes, bytes + length);
    FreeMessage(frame);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says how many of the next bytes are piece sizes.
  size_t pieceCount = data[0] % 16;
  if (pieceCount + 1 > size) pieceCount = size - 1;
  const uint8_t* pieces = data + 1;
  const uint8_t* stream = data + 1 + pieceCount;
  size_t streamSize = size - 1 - pieceCount;

  Outcome chosen = Feed(stream, streamSize, pieces, pieceCount);
  Outcome bytewise = Feed(stream, streamSize, nullptr, 0);
  Require(chosen.ok == bytewise.ok);
  Require(chosen.messages == bytewise.messages);
  size_t at = 0;
  for (const auto& message : chosen.messages) {
    Require(at + message.size() <= streamSize);
    Require(std::memcmp(stream + at, message.data(), message.size()) == 0);
    at += message.size();
  }
  return 0;
}
