#pragma once

#include <cstdint>
#include <string>

#include "message_check.h"

// How a message reaches the node named as its target. The local transport
// serves the nodes of this machine (in this process or in another one); a
// transport to other machines would sit beside it.
namespace wqxipc {

class Transport {
 public:
  virtual ~Transport() = default;
  // message holds length checked bytes for node. 1: taken, the transport owns
  // the message from now on; 0: refused, the caller keeps it. Never waits for
  // the receiver.
  virtual int Send(void* message, uint32_t length, const std::string& node) = 0;
  // Whether a node of that name is registered where this transport reaches.
  virtual bool Exists(const std::string& node) = 0;
  // Sends what is still queued (waiting at most waitMs) and drops the cached
  // connections.
  virtual void Flush(uint32_t waitMs) = 0;
};

// The transport that reaches the system of address, or null when none does.
Transport* TransportFor(const NodeAddress& address);

// Flush of every transport, as TermApplication does it.
void FlushTransports(uint32_t waitMs);

// Whether a system part names this machine: absent, empty, or equal (ASCII
// case ignored) to the local system name.
bool IsLocalSystem(const NodeAddress& address);

// The local system name, as SetLocalSysName left it (the kernel's node name
// by default). The text stays valid for the life of the process.
const char* CurrentSystemName();
void SetSystemName(const char* name);

}  // namespace wqxipc
