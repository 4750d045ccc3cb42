#include "frame_reader.h"

#include <algorithm>
#include <cstring>

#include "message_block.h"
#include "message_check.h"
#include "wire/wire.h"
#include "wqxipc/ipc_interface.h"

namespace wqxipc {

FrameReader::FrameReader(uint32_t maxBytes)
    : maxFrameBytes(maxBytes), stage(new uint8_t[kStageSize]) {}

FrameReader::~FrameReader() { FreeMessage(block); }

uint8_t* FrameReader::Space(size_t* room) {
  if (block != nullptr) {
    // The rest of a message larger than what the stage held goes straight
    // into its block, which doubles as it fills.
    if (blockFill == blockCapacity) {
      uint32_t larger = static_cast<uint32_t>(
          std::min<uint64_t>(blockLength, uint64_t{blockCapacity} * 2));
      auto* grown = static_cast<uint8_t*>(ResizeMessage(block, larger));
      if (grown == nullptr) {
        // Read into the stage instead; Commit then refuses the stream.
        outOfMemory = true;
        *room = kStageSize;
        return stage.get();
      }
      block = grown;
      blockCapacity = larger;
    }
    *room = blockCapacity - blockFill;
    return block + blockFill;
  }
  if (stagePos > 0) {
    std::memmove(stage.get(), stage.get() + stagePos, stageFill - stagePos);
    stageFill -= stagePos;
    stagePos = 0;
  }
  *room = kStageSize - stageFill;
  return stage.get() + stageFill;
}

bool FrameReader::Commit(size_t n, std::vector<void*>* frames) {
  if (outOfMemory) broken = true;
  if (broken) return false;
  if (block != nullptr) {
    blockFill += static_cast<uint32_t>(n);
    if (blockFill == blockLength && !Finish(frames)) return false;
    return true;
  }
  stageFill += n;
  return ParseStage(frames);
}

// Takes every message that starts in the stage.
bool FrameReader::ParseStage(std::vector<void*>* frames) {
  while (stageFill - stagePos >= 4) {
    uint32_t length = wire::Read32(stage.get() + stagePos, wire::kTotalLength);
    if (length < wire::kHeaderSize || length > maxFrameBytes) {
      broken = true;
      return false;
    }
    size_t available = stageFill - stagePos;
    // Only a message that is all here gets its whole block now; one still
    // coming starts with room for twice what came.
    uint32_t capacity = available >= length
                            ? length
                            : static_cast<uint32_t>(std::min<uint64_t>(length, 2 * kStageSize));
    block = static_cast<uint8_t*>(AllocateMessage(capacity));
    if (block == nullptr) {
      broken = true;
      return false;
    }
    blockLength = length;
    blockCapacity = capacity;
    if (available < length) {
      std::memcpy(block, stage.get() + stagePos, available);
      blockFill = static_cast<uint32_t>(available);
      stagePos = stageFill = 0;
      return true;
    }
    std::memcpy(block, stage.get() + stagePos, length);
    blockFill = length;
    stagePos += length;
    if (!Finish(frames)) return false;
  }
  return true;
}

bool FrameReader::Finish(std::vector<void*>* frames) {
  uint8_t* message = block;
  uint32_t length = blockLength;
  block = nullptr;
  blockLength = blockFill = blockCapacity = 0;
  if (!CheckMessage(message, length)) {
    FreeMessage(message);
    broken = true;
    return false;
  }
  frames->push_back(message);
  return true;
}

}  // namespace wqxipc
