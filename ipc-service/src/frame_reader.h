#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Turns the bytes of one stream into whole, checked messages. Knows nothing
// of sockets: the caller reads into Space() and reports with Commit(), so the
// framing can be tested and fuzzed with any split of the bytes.
namespace wqxipc {

class FrameReader {
 public:
  explicit FrameReader(uint32_t maxFrameBytes);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Where the next bytes of the stream go, and how many fit there (> 0).
  uint8_t* Space(size_t* room);
  // n bytes were written at Space(). Every message they complete is appended
  // to frames, as a block from AllocateMessage that the caller owns from then
  // on. False when the stream broke the framing: a length below the header or
  // above the limit (refused as soon as the length is read), a message that
  // fails the wire check, or no block to be had; nothing more may be given
  // then. Messages completed before the fault are in frames all the same.
  bool Commit(size_t n, std::vector<void*>* frames);

  // A message has begun and is not complete.
  bool MidFrame() const { return block != nullptr || stageFill > stagePos; }
  // Bytes of the message being read that have arrived.
  size_t FrameBytes() const { return block != nullptr ? blockFill : stageFill - stagePos; }
  // Bytes held for the message being read beyond the fixed staging buffer:
  // its block grows with what arrives, never to its declared length at once.
  size_t HeldBytes() const { return blockCapacity; }

  static constexpr size_t kStageSize = 64 * 1024;

 private:
  bool ParseStage(std::vector<void*>* frames);
  bool Finish(std::vector<void*>* frames);

  const uint32_t maxFrameBytes;
  std::unique_ptr<uint8_t[]> stage;
  size_t stageFill = 0;
  size_t stagePos = 0;
  uint8_t* block = nullptr;  // a message larger than what the stage held
  uint32_t blockLength = 0;  // its declared length
  uint32_t blockFill = 0;
  uint32_t blockCapacity = 0;
  bool broken = false;
  bool outOfMemory = false;  // a block could not grow
};

}  // namespace wqxipc
