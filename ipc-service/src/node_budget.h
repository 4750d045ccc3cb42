#pragma once

#include <cstddef>
#include <cstdint>

namespace wqxipc {

// What one node holds, and the rules of its budgets: when a message is
// refused, when a connection pauses and when paused ones read again, how
// much a read may take, and when the node is stuck on messages half read.
// Pure counts: the node calls it under its own lock.
class NodeBudget {
 public:
  struct Limits {
    uint32_t queueLimit;       // messages waiting, from anyone
    uint64_t nodeBytes;        // bytes held for peers: waiting and half read
    uint64_t connectionBytes;  // one connection's waiting messages
  };
  explicit NodeBudget(Limits limits) : limits(limits) {}

  // Whether a message may wait: from this process (its bytes are the
  // sender's), or from another machine (length counts, and such a sender
  // cannot be held back, so it is refused beyond the budget).
  bool AdmitsLocal() const { return waiting < limits.queueLimit; }
  bool AdmitsRemote(uint32_t length) const {
    return waiting < limits.queueLimit && Held() + length <= limits.nodeBytes;
  }
  // A message now waits, or was taken off for delivery; peer bytes are
  // those of a connection's or another machine's message (0 for this
  // process's).
  void Took(uint64_t peerLength) {
    ++waiting;
    peerBytes += peerLength;
  }
  void Delivered(uint64_t peerLength) {
    --waiting;
    peerBytes -= peerLength;
  }
  // Every waiting message was freed.
  void Cleared() {
    waiting = 0;
    peerBytes = 0;
  }
  // What connections hold for messages half read grew (or shrank) by change;
  // a connection that goes gives back what it held (no more than is counted).
  void Reading(int64_t change) {
    readingBytes = static_cast<uint64_t>(static_cast<int64_t>(readingBytes) + change);
  }
  void ReadingEnded(uint64_t held) { readingBytes -= held < readingBytes ? held : readingBytes; }

  // After a read: whether the connection whose lane holds laneBytes pauses.
  // It does at half the queue limit (the senders of this process keep the
  // other half), when its lane is full, or when the node holds its budget.
  bool ShouldPause(uint64_t laneBytes) const {
    const uint32_t half = limits.queueLimit / 2 > 0 ? limits.queueLimit / 2 : 1;
    return waiting >= half || LaneFull(laneBytes) || Held() >= limits.nodeBytes;
  }
  bool LaneFull(uint64_t laneBytes) const { return laneBytes >= limits.connectionBytes; }
  // After a delivery: whether paused connections read again. Only what
  // waits counts; messages half read are the ticks' to cut (Stuck).
  bool MayResume() const {
    return waiting <= limits.queueLimit / 4 && peerBytes < limits.nodeBytes / 2;
  }
  // How many more bytes the node's connections may read now, shared out
  // between them.
  uint64_t ReadAllowance() const {
    return Held() >= limits.nodeBytes ? 0 : limits.nodeBytes - Held();
  }
  // Nothing waits to be delivered.
  bool Idle() const { return waiting == 0; }
  // The budget is all in messages half read, which no delivery will free:
  // the connection holding most must be cut.
  bool Stuck() const { return Idle() && Held() >= limits.nodeBytes; }

  size_t Waiting() const { return waiting; }
  uint64_t Held() const { return peerBytes + readingBytes; }

 private:
  const Limits limits;
  size_t waiting = 0;         // messages in the inbox, from anyone
  uint64_t peerBytes = 0;     // of the waiting messages of connections and other machines
  uint64_t readingBytes = 0;  // held by connections for messages half read
};

}  // namespace wqxipc
