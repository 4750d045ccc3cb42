#include "node_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include "access.h"
#include "local_node.h"
#include "platform/thread_queue.h"
#include "settings.h"
#include "transport.h"

namespace wqxipc {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<LocalNode>, NameHash, NameEqual> nodes;
  std::set<std::string> starting;  // names being registered right now
};

Registry& Nodes() {
  static Registry* registry = new Registry;
  return *registry;
}

// A process that ends by exit leaves no endpoint files behind for the nodes
// it never deleted. Other threads may still run: the registry is only
// tried, never waited for.
void RemoveEndpointsAtExit() {
  Registry& registry = Nodes();
  std::unique_lock<std::mutex> hold(registry.mutex, std::try_to_lock);
  if (!hold.owns_lock()) return;
  for (auto& entry : registry.nodes) entry.second->RemoveEndpointFiles();
}

// Opens and write-locks the node's lock file; -1 when a live process holds it
// or it cannot be had. Loops when the file was replaced between open and
// lock, so that the lock held is always on the file under that name.
int LockEndpoint(const EndpointFolder& folder, const std::string& node) {
  const Settings& settings = CurrentSettings();
  std::string lockFile = LockFile(node);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Members may read who holds a name, and change nothing of it.
    int fd = openat(folder.Fd(), lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    settings.groupAllowed ? 0640 : 0600);
    if (fd < 0) return -1;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      close(fd);
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && fstatat(folder.Fd(), lockFile.c_str(), &named,
                                         AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      std::string record = LockRecord(getpid(), node);
      // A file left by an earlier release may be writable by the group.
      bool shared = !settings.groupAllowed ||
                    (fchown(fd, static_cast<uid_t>(-1), settings.group) == 0 &&
                     fchmod(fd, 0640) == 0);
      if (shared && ftruncate(fd, 0) == 0 &&
          pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
        return fd;
      }
      close(fd);
      return -1;
    }
    close(fd);
  }
  return -1;
}

}  // namespace

int RegisterLocalNode(const std::string& node, void* context, IpcReceiveCallback callback) {
  Registry& registry = Nodes();
  {
    std::lock_guard<std::mutex> hold(registry.mutex);
    if (registry.nodes.count(node) != 0 || !registry.starting.insert(node).second) return 0;
  }
  std::shared_ptr<LocalNode> created;
  std::shared_ptr<EndpointFolder> folder = CurrentFolder();
  if (folder && platform::EnsureThreadQueue()) {
    int lockFd = LockEndpoint(*folder, node);
    if (lockFd >= 0) {
      created = std::make_shared<LocalNode>(node, context, callback);
      if (!created->Start(folder, lockFd)) {
        created->Close();
        created.reset();
      }
    }
  }
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(RemoveEndpointsAtExit); });
  {
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.starting.erase(node);
    if (!created) return 0;
    registry.nodes.emplace(node, created);
  }
  if (RemoteTransport* remote = RemoteTransportIfConfigured()) remote->NodeAdded(created);
  return 1;
}

int UnregisterLocalNode(const std::string& node) {
  std::shared_ptr<LocalNode> found;
  {
    Registry& registry = Nodes();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto it = registry.nodes.find(node);
    if (it == registry.nodes.end()) return 0;
    found = std::move(it->second);
    registry.nodes.erase(it);
  }
  if (RemoteTransport* remote = RemoteTransportIfMade()) remote->NodeRemoved(node);
  found->Close();
  return 1;
}

std::shared_ptr<LocalNode> FindLocalNode(std::string_view node) {
  Registry& registry = Nodes();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.nodes.find(node);
  return it == registry.nodes.end() ? nullptr : it->second;
}

std::vector<std::string> RegisteredNames() {
  Registry& registry = Nodes();
  std::lock_guard<std::mutex> hold(registry.mutex);
  std::vector<std::string> names;
  for (const auto& entry : registry.nodes) names.push_back(entry.first);
  return names;
}

bool EndpointLive(const std::string& node) {
  if (FindLocalNode(node)) return true;
  std::shared_ptr<EndpointFolder> folder = CurrentFolder();
  if (!folder) return false;
  int fd = openat(folder->Fd(), LockFile(node).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool live = LockHeld(fd) == 1;
  close(fd);
  return live;
}

}  // namespace wqxipc
