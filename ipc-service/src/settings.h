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
  bool groupAllowed = false;             // WQXIPC_GROUP: peers of this group may talk too
  gid_t group = 0;
};

const Settings& CurrentSettings();

}  // namespace wqxipc
