#include "access.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "settings.h"

namespace wqxipc {

std::shared_ptr<EndpointFolder> CurrentFolder() {
  const Settings& settings = CurrentSettings();
  auto folder = std::make_shared<EndpointFolder>();
  if (!folder->Open(FolderPathFromEnvironment(), true, settings.groupAllowed, settings.group)) {
    return nullptr;
  }
  return folder;
}

bool PeerAllowed(int fd) {
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  const Settings& settings = CurrentSettings();
  if (!settings.groupAllowed) return false;
  if (peer.gid == settings.group) return true;
  // The peer's supplementary groups, as they were when it connected.
  std::vector<gid_t> groups(64);
  socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0) {
    if (errno != ERANGE) return false;
    groups.resize(bytes / sizeof(gid_t) + 1);
    bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0) return false;
  }
  for (size_t i = 0; i < bytes / sizeof(gid_t); ++i) {
    if (groups[i] == settings.group) return true;
  }
  return false;
}

}  // namespace wqxipc
