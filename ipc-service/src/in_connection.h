#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame_reader.h"

// One connection accepted by a node's listener: reads messages and hands
// them to the node's inbox, pauses while the inbox is full, and is cut when
// a message stalls half read. Made, used and destroyed on the node's thread;
// the node owns it.
namespace wqxipc {

class LocalNode;

class InConnection : public std::enable_shared_from_this<InConnection> {
 public:
  // Takes fd. The node outlives its connections.
  InConnection(LocalNode* owner, int fd, uint32_t maxMessageBytes);
  ~InConnection();
  InConnection(const InConnection&) = delete;
  InConnection& operator=(const InConnection&) = delete;

  // Starts (or, after a pause, resumes) reading. False when no watch can be
  // had.
  bool Watch();
  // Stops reading for good; the socket closes with the object.
  void Unwatch();
  bool Paused() const { return watch == 0; }
  // A message begun and not finished for stallMs, with nothing waiting
  // unread: the peer stopped in mid-message.
  bool Stalled(uint64_t nowUs, uint32_t stallMs);

 private:
  static void OnReadable(void* context, uint32_t events);
  void Read();
  // Drops the connection: the node forgets it, the socket closes.
  void Cut();

  LocalNode* const node;
  const int fd;
  uint64_t watch = 0;
  FrameReader reader;
  uint64_t progressUs;
  std::vector<void*> frames;  // reused, so a read allocates nothing
};

}  // namespace wqxipc
