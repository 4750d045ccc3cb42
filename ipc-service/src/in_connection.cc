#include "in_connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "access.h"
#include "local_node.h"
#include "message_check.h"
#include "node_address.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"
#include "remote_names.h"
#include "settings.h"
#include "system_name.h"
#include "transport.h"

namespace wqxipc {
namespace {

// Bytes read per delivery, so that one busy peer does not keep the node's
// other descriptors waiting.
constexpr size_t kReadBudget = 256 * 1024;

}  // namespace

InConnection::InConnection(LocalNode* owner, int descriptor, uint32_t maxMessageBytes, pid_t pid,
                           uid_t uid)
    : peerPid(pid),
      peerUid(uid),
      trustedPeer(uid == geteuid() || uid == 0),
      lane(std::make_shared<Lane>()),
      node(owner),
      fd(descriptor),
      reader(maxMessageBytes),
      progressUs(platform::MonotonicUs()),
      frameStartUs(progressUs) {}

InConnection::~InConnection() {
  Unwatch();
  for (void* message : frames) FreeMessage(message);
  close(fd);
}

bool InConnection::Watch() {
  if (watch != 0) return true;
  watch = platform::WatchDescriptor(fd, platform::kWatchReadable, OnReadable, this);
  // The time spent paused is not the peer's.
  progressUs = platform::MonotonicUs();
  if (reader.MidFrame()) frameStartUs = progressUs;
  return watch != 0;
}

void InConnection::Unwatch() {
  if (watch != 0) platform::UnwatchDescriptor(watch);
  watch = 0;
}

bool InConnection::UnreadWaiting() const {
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

InConnection::Time InConnection::OverTime(uint64_t nowUs, const Settings& settings) {
  if (Paused() || closing) return Time::Within;
  uint64_t stallUs = uint64_t{settings.stallMs} * 1000;
  if (!reader.MidFrame()) {
    bool silent = nowUs - progressUs > uint64_t{settings.idleMs} * 1000 && !UnreadWaiting();
    return silent ? Time::Idle : Time::Within;
  }
  uint64_t took = nowUs - frameStartUs;
  bool stopped = nowUs - progressUs > stallUs;
  bool crawling = took > stallUs && reader.FrameBytes() * 1000000u < settings.minRate * took;
  if (!stopped && !crawling) return Time::Within;
  if (UnreadWaiting()) {
    // The node was busy: start the peer's clock again.
    progressUs = frameStartUs = nowUs;
    return Time::Within;
  }
  return Time::Stalled;
}

// Seeing nothing unread and then closing would lose what the peer sends in
// between, though its send succeeded. After SHUT_RD on a Unix stream socket
// the kernel refuses the peer's writes and keeps what it had queued: every
// byte the peer sent is either read here or failed at its sender.
bool InConnection::CloseWhenRead() {
  closing = true;
  // The watch reports the end (and what is queued before it) at once.
  return shutdown(fd, SHUT_RD) == 0;
}

bool InConnection::Acceptable(const uint8_t* message) const {
  if (SplitNameView(TargetNameView(message)).node != node->name) return false;
  if (trustedPeer) return true;
  // The reply, and whatever the node does for the source (a subscription
  // kept for it, or cancelled), goes to the node of that name here: the
  // sender must hold it, in the node's own folder.
  NodeAddress source = SplitName(SourceName(message));
  return IsLocalSystem(source) && PeerHoldsName(peerPid, peerUid, node->Folder(), source.node);
}

void InConnection::OnReadable(void* context, uint32_t) {
  static_cast<InConnection*>(context)->Read();
}

void InConnection::Read() {
  std::shared_ptr<InConnection> self = shared_from_this();  // Forget drops the node's
  // No more than the node may still hold: what the budget allows is shared
  // out between the connections that read.
  size_t budget = static_cast<size_t>(std::min<uint64_t>(kReadBudget, node->ReadAllowance()));
  if (budget == 0) {
    Unwatch();
    node->ResumeLater(self);
    return;
  }
  bool cut = false;
  while (budget > 0) {
    size_t room;
    uint8_t* space = reader.Space(&room);
    if (room > budget) room = budget;
    ssize_t n = read(fd, space, room);
    if (n > 0) {
      bool wasMid = reader.MidFrame();
      size_t completed = frames.size();
      uint64_t now = platform::MonotonicUs();
      progressUs = now;
      budget -= std::min(budget, static_cast<size_t>(n));
      if (!reader.Commit(static_cast<size_t>(n), &frames)) {
        cut = true;
        break;
      }
      if (reader.MidFrame() && (!wasMid || frames.size() > completed)) frameStartUs = now;
      if (static_cast<size_t>(n) < room) break;  // drained; the watch says when more comes
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    cut = true;  // end of stream or error; a message half read goes with it
    break;
  }
  // A message meant for another node, or whose source is a node its sender
  // does not hold, breaks the framing as much as a bad length does.
  for (size_t i = 0; i < frames.size() && !cut; ++i) {
    if (!Acceptable(static_cast<const uint8_t*>(frames[i]))) {
      for (size_t j = i; j < frames.size(); ++j) FreeMessage(frames[j]);
      frames.resize(i);
      cut = true;
    }
  }
  size_t held = reader.HeldBytes();
  bool pause = node->TakeFromPeer(lane, &frames, static_cast<int64_t>(held) -
                                                     static_cast<int64_t>(reportedHeld));
  reportedHeld = held;
  if (cut) {
    node->Forget(this);
  } else if (pause) {
    Unwatch();
    node->ResumeLater(self);
  }
}

}  // namespace wqxipc
