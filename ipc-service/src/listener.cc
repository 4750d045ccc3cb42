/*
 * Accepts a node's peers on a Unix stream socket. Start binds and watches it; each readable event
 * then leads to Accept, which checks the peer's credentials and passes allowed ones to the node.
 * When descriptors or memory run out the watch is dropped, and RetryIfResting sets it up again
 * later.
 */
#include "listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "access.h"
#include "in_connection.h"
#include "local_node.h"
#include "platform/thread_queue.h"
#include "settings.h"

namespace wqxipc {

Listener::~Listener() {
  if (watch != 0) platform::UnwatchDescriptor(watch);
  if (fd >= 0) close(fd);
}

bool Listener::Start(const EndpointFolder& folder, const std::string& socketFile) {
  // bind fails if the path exists, so any old file goes first; having none is no error.
  unlinkat(folder.Fd(), socketFile.c_str(), 0);  // left by a process that died
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = folder.SocketPath(socketFile);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // Sharing comes before listen, so no peer can connect until the file's group and mode are set.
  const Settings& settings = CurrentSettings();
  // Members connect only to a socket they may write to.
  if ((settings.groupAllowed &&
       !ShareWithGroup(folder.Fd(), socketFile, S_IFSOCK, 0660, settings.group)) ||
      listen(fd, SOMAXCONN) != 0) {
    unlinkat(folder.Fd(), socketFile.c_str(), 0);
    return false;
  }
  watch = platform::WatchDescriptor(fd, platform::kWatchReadable, OnReadable, this);
  return watch != 0;
}

void Listener::RetryIfResting() {
  if (!resting) return;
  watch = platform::WatchDescriptor(fd, platform::kWatchReadable, OnReadable, this);
  // Without a new watch the listener stays resting, and the next call tries again.
  resting = watch == 0;
}

void Listener::OnReadable(void* context, uint32_t) { static_cast<Listener*>(context)->Accept(); }

void Listener::Accept() {
  uint32_t maxMessageBytes = CurrentSettings().maxMessageBytes;
  // At most 64 per wake, so other work on the thread gets its turn: with 100 waiting, the next
  // wake takes the other 36.
  for (int i = 0; i < 64; ++i) {
    int peer = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
      // The peer stays in the backlog; watched level-triggered, the listener
      // would wake this thread again at once, for ever.
      platform::UnwatchDescriptor(watch);
      watch = 0;
      resting = true;
      return;
    }
    if (peer < 0) return;
    ucred credentials = {};
    if (!PeerAllowed(peer, &credentials)) {
      close(peer);
      continue;
    }
    // The connection owns the descriptor from here and closes it when destroyed, even if the node
    // declines it.
    node->Adopt(std::make_shared<InConnection>(node, peer, maxMessageBytes, credentials.pid,
                                               credentials.uid));
  }
}

}  // namespace wqxipc
