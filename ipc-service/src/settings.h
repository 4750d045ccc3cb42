#pragma once

#include <sys/types.h>

#include <cstdint>

// The library's settings, taken from its own environment variables once, on
// first use. Values that cannot be read keep their defaults.
namespace wqxipc {

struct Settings {
  uint32_t maxMessageBytes = 16u << 20;  // WQXIPC_MAX_MESSAGE: largest message carried
  uint32_t tickMs = 100;                 // WQXIPC_TICK_MS: period of the null calls
  uint32_t queueLimit = 4096;            // WQXIPC_QUEUE_LIMIT: messages waiting for one node
  uint64_t sendLimitBytes = 8u << 20;    // WQXIPC_SEND_LIMIT: bytes waiting on one connection
  uint32_t stallMs = 5000;               // WQXIPC_STALL_MS: a frame left unfinished this long is cut off
  uint64_t minRate = 65536;              // WQXIPC_MIN_RATE: bytes/s a frame must average once past stallMs
  uint64_t nodeBytes = 64u << 20;        // WQXIPC_NODE_BYTES: what one node holds for its peers
  uint64_t connectionBytes = 32u << 20;  // WQXIPC_CONNECTION_BYTES: one connection's waiting messages
  uint32_t connectionsPerProcess = 16;   // WQXIPC_CONNECTIONS_PER_PROCESS: to one node
  uint32_t connectionsPerUser = 256;     // WQXIPC_CONNECTIONS_PER_USER: to one node
  uint32_t idleMs = 300000;              // WQXIPC_IDLE_MS: a connection silent this long is closed
  uint64_t sendTotalBytes = 64u << 20;   // WQXIPC_SEND_TOTAL: bytes waiting on all connections
  bool groupAllowed = false;             // WQXIPC_GROUP: peers of this group may talk too
  gid_t group = 0;
};

const Settings& CurrentSettings();

}  // namespace wqxipc
