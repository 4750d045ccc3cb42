#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "node_registry.h"
#include "transport.h"

namespace wqxipc {

class OutConnection;

// The cache of connections to the nodes of other processes of this machine:
// messages go over one Unix stream connection per target endpoint. A frame that does not
// fit the socket at once waits on the connection (in order, up to
// WQXIPC_SEND_LIMIT bytes) and a writer thread of the library finishes it.
class PeerConnections {
 public:
  int Send(void* message, uint32_t length, std::string_view node);
  void Flush(uint32_t waitMs);

 private:
  std::shared_ptr<OutConnection> Connect(std::string_view node);
  void Forget(std::string_view node, const std::shared_ptr<OutConnection>& connection);
  // Drops the cached connections whose peers have closed them. Runs before
  // each new connection, so the cache stays as large as the live peers.
  void SweepEnded();

  // A node's connection, with the folder it was made in: the environment may
  // name another folder later.
  struct Cached {
    std::string folder;
    std::shared_ptr<OutConnection> connection;
  };
  std::mutex mutex;  // guards cache
  std::unordered_map<std::string, Cached, NameHash, NameEqual> cache;
};

}  // namespace wqxipc
