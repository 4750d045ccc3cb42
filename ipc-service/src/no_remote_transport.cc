// Built when libnats is not found: no transport to other machines, so names
// on other systems are refused as before.

#include "transport.h"

namespace wqxipc {

RemoteTransport* RemoteTransportIfConfigured() { return nullptr; }
RemoteTransport* RemoteTransportIfMade() { return nullptr; }

}  // namespace wqxipc
