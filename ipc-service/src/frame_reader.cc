#include "frame_reader.h"

#include <cstring>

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
    // into its block.
    *room = blockLength - blockFill;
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
    block = static_cast<uint8_t*>(AllocateMessage(length));
    if (block == nullptr) {
      broken = true;
      return false;
    }
    blockLength = length;
    size_t available = stageFill - stagePos;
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
  blockLength = blockFill = 0;
  if (!CheckMessage(message, length)) {
    FreeMessage(message);
    broken = true;
    return false;
  }
  frames->push_back(message);
  return true;
}

}  // namespace wqxipc
