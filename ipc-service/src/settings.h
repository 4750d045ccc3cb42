#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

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

  // This machine's system name (WQXIPC_SYSTEM_NAME); empty: the kernel's.
  std::string systemName;
  // Other machines over NATS. The files hold the secrets; only their names
  // are settings, and nothing read from them is kept here.
  std::string natsUrls;          // WQXIPC_NATS_URL: comma-separated; empty: no other machines
  std::string natsCaFile;        // WQXIPC_NATS_CA_FILE: CAs trusted for the server's certificate
  std::string natsCertFile;      // WQXIPC_NATS_CERT_FILE: this machine's certificate chain
  std::string natsKeyFile;       // WQXIPC_NATS_KEY_FILE: its private key
  std::string natsCredsFile;     // WQXIPC_NATS_CREDS_FILE: a user JWT and seed
  std::string natsNkey;          // WQXIPC_NATS_NKEY: a user's public NKey...
  std::string natsNkeySeedFile;  // WQXIPC_NATS_NKEY_SEED_FILE: ...and the file of its seed
  std::string natsUser;          // WQXIPC_NATS_USER: a user name...
  std::string natsPasswordFile;  // WQXIPC_NATS_PASSWORD_FILE: ...and the file of its password
  bool natsInsecure = false;     // WQXIPC_NATS_INSECURE=1: a server without authentication will do
  uint32_t natsProbeMs = 500;       // WQXIPC_NATS_PROBE_MS: SvcNodeExists waits this long for another machine
  uint32_t natsPingMs = 2000;       // WQXIPC_NATS_PING_MS: a silent server is noticed after two of these
  uint32_t natsReconnectMs = 250;   // WQXIPC_NATS_RECONNECT_MS: pause between attempts to reconnect
};

const Settings& CurrentSettings();

}  // namespace wqxipc
