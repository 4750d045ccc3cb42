#include "in_connection.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "local_node.h"
#include "message_check.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"

namespace wqxipc {
namespace {

// Bytes read per delivery, so that one busy peer does not keep the node's
// other descriptors waiting.
constexpr size_t kReadBudget = 256 * 1024;

}  // namespace

InConnection::InConnection(LocalNode* owner, int descriptor, uint32_t maxMessageBytes)
    : node(owner), fd(descriptor), reader(maxMessageBytes), progressUs(platform::MonotonicUs()) {}

InConnection::~InConnection() {
  Unwatch();
  for (void* message : frames) FreeMessage(message);
  close(fd);
}

bool InConnection::Watch() {
  if (watch != 0) return true;
  watch = platform::WatchDescriptor(fd, platform::kWatchReadable, OnReadable, this);
  // The time spent paused is not the peer's stall.
  progressUs = platform::MonotonicUs();
  return watch != 0;
}

void InConnection::Unwatch() {
  if (watch != 0) platform::UnwatchDescriptor(watch);
  watch = 0;
}

bool InConnection::Stalled(uint64_t nowUs, uint32_t stallMs) {
  if (Paused() || !reader.MidFrame() || nowUs - progressUs <= uint64_t{stallMs} * 1000) {
    return false;
  }
  // Bytes waiting unread are no stall: the node's thread was busy.
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
    progressUs = nowUs;
    return false;
  }
  return true;
}

void InConnection::OnReadable(void* context, uint32_t) {
  static_cast<InConnection*>(context)->Read();
}

void InConnection::Read() {
  std::shared_ptr<InConnection> self = shared_from_this();  // Cut drops the node's
  size_t budget = kReadBudget;
  bool cut = false;
  while (budget > 0) {
    size_t room;
    uint8_t* space = reader.Space(&room);
    ssize_t n = read(fd, space, room);
    if (n > 0) {
      progressUs = platform::MonotonicUs();
      budget -= std::min(budget, static_cast<size_t>(n));
      if (!reader.Commit(static_cast<size_t>(n), &frames)) {
        cut = true;
        break;
      }
      if (static_cast<size_t>(n) < room) break;  // drained; the watch says when more comes
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    cut = true;  // end of stream or error; a message half read goes with it
    break;
  }
  // A message meant for another node breaks the framing as much as a bad
  // length does.
  for (size_t i = 0; i < frames.size() && !cut; ++i) {
    if (SplitName(TargetName(static_cast<const uint8_t*>(frames[i]))).node != node->name) {
      for (size_t j = i; j < frames.size(); ++j) FreeMessage(frames[j]);
      frames.resize(i);
      cut = true;
    }
  }
  bool pause = false;
  if (!frames.empty()) pause = node->TakeFromPeer(&frames);
  if (cut) {
    Cut();
  } else if (pause) {
    Unwatch();
    node->ResumeLater(self);
  }
}

void InConnection::Cut() { node->Forget(this); }

}  // namespace wqxipc
