#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "transport.h"

namespace wqxipc {

class OutConnection;

// Carries messages to the nodes of other processes of this machine over one
// cached Unix stream connection per target endpoint. A frame that does not
// fit the socket at once waits on the connection (in order, up to
// WQXIPC_SEND_LIMIT bytes) and a writer thread of the library finishes it.
class SocketTransport {
 public:
  int Send(void* message, uint32_t length, const std::string& node);
  void Flush(uint32_t waitMs);

 private:
  std::shared_ptr<OutConnection> Connect(const std::string& key, const std::string& node);
  void Forget(const std::string& key, const std::shared_ptr<OutConnection>& connection);
  // Drops the cached connections whose peers have closed them. Runs before
  // each new connection, so the cache stays as large as the live peers.
  void SweepEnded();

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<OutConnection>> cache;
};

}  // namespace wqxipc
