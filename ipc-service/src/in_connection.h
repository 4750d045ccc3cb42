#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "frame_reader.h"
#include "platform/fifo.h"

// One connection accepted by a node's listener: reads messages and hands
// them to the node, pauses while the node holds enough of its messages, and
// is cut when a message stalls or crawls half read; one that stays silent is
// closed once what its peer had sent is read.
// Made, used and destroyed on the node's thread; the node owns it.
namespace wqxipc {

class LocalNode;
struct Settings;

// The messages of one sender waiting for their node, in the order sent. The
// node and the connection share it, so that what a connection read is still
// delivered after the connection is gone. Guarded by the node's mutex.
struct Lane {
  platform::Fifo<void*> messages;
  uint64_t bytes = 0;
  bool queued = false;  // in the node's turn list
};

class InConnection : public std::enable_shared_from_this<InConnection> {
 public:
  // Takes fd, whose peer is process pid of user uid. The node outlives its
  // connections.
  InConnection(LocalNode* owner, int fd, uint32_t maxMessageBytes, pid_t pid, uid_t uid);
  ~InConnection();
  InConnection(const InConnection&) = delete;
  InConnection& operator=(const InConnection&) = delete;

  // Starts (or, after a pause, resumes) reading. False when no watch can be
  // had.
  bool Watch();
  // Stops reading for good; the socket closes with the object.
  void Unwatch();
  bool Paused() const { return watch == 0; }

  // Whether the peer has broken its budgets of time. Stalled: a message
  // begun and not finished for stallMs, or arriving slower than minRate once
  // past stallMs. Idle: nothing at all for idleMs. Bytes waiting unread are
  // not the peer's delay: the node's thread was busy. A connection that is
  // closing, or paused, is within time.
  enum class Time { Within, Idle, Stalled };
  Time OverTime(uint64_t nowUs, const Settings& settings);
  // Closes an idle connection without losing what its peer sent: the peer's
  // later writes fail (EPIPE, so its sender connects again), what came before
  // is still read and delivered, and the end of the stream then forgets the
  // connection as ever. A message left half sent at that end is dropped.
  // False when the socket could not be shut: the node forgets it at once.
  bool CloseWhenRead();
  // Bytes held for the message being read.
  size_t HeldBytes() const { return reader.HeldBytes(); }

  const pid_t peerPid;
  const uid_t peerUid;
  // A peer of this user or of root may name any source; another (a member
  // of the allowed group) only a node it holds.
  const bool trustedPeer;
  const std::shared_ptr<Lane> lane;

 private:
  static void OnReadable(void* context, uint32_t events);
  void Read();
  bool UnreadWaiting() const;
  // Whether a message read here may go to the node: it is meant for the
  // node, and its source is one that the peer may give.
  bool Acceptable(const uint8_t* message) const;

  LocalNode* const node;
  const int fd;
  uint64_t watch = 0;
  FrameReader reader;
  uint64_t progressUs;    // when bytes last came
  uint64_t frameStartUs;  // when the message being read began
  bool closing = false;   // reads no longer come: reading on to the end
  size_t reportedHeld = 0;
  std::vector<void*> frames;  // reused, so a read allocates nothing
};

}  // namespace wqxipc
