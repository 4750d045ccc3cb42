#include "settings.h"

#include <cerrno>
#include <cstdlib>

#include "endpoint_folder.h"

namespace wqxipc {
namespace {

// The number in variable when it is a decimal within [low, high].
void ReadNumber(const char* variable, uint64_t low, uint64_t high, uint64_t* value) {
  const char* text = std::getenv(variable);
  if (text == nullptr || text[0] < '0' || text[0] > '9') return;
  char* end = nullptr;
  errno = 0;
  unsigned long long number = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || number < low || number > high) return;
  *value = number;
}

void ReadText(const char* variable, std::string* value) {
  const char* text = std::getenv(variable);
  if (text != nullptr) *value = text;
}

Settings ReadSettings() {
  Settings s;
  uint64_t value = s.maxMessageBytes;
  ReadNumber("WQXIPC_MAX_MESSAGE", 32, 0x7FFFFFFF, &value);
  s.maxMessageBytes = static_cast<uint32_t>(value);
  value = s.tickMs;
  ReadNumber("WQXIPC_TICK_MS", 1, 60000, &value);
  s.tickMs = static_cast<uint32_t>(value);
  value = s.queueLimit;
  ReadNumber("WQXIPC_QUEUE_LIMIT", 1, 1u << 24, &value);
  s.queueLimit = static_cast<uint32_t>(value);
  ReadNumber("WQXIPC_SEND_LIMIT", 1, uint64_t{1} << 40, &s.sendLimitBytes);
  value = s.stallMs;
  ReadNumber("WQXIPC_STALL_MS", 1, 3600000, &value);
  s.stallMs = static_cast<uint32_t>(value);
  ReadNumber("WQXIPC_MIN_RATE", 1, uint64_t{1} << 40, &s.minRate);
  ReadNumber("WQXIPC_NODE_BYTES", 1, uint64_t{1} << 40, &s.nodeBytes);
  ReadNumber("WQXIPC_CONNECTION_BYTES", 1, uint64_t{1} << 40, &s.connectionBytes);
  value = s.connectionsPerProcess;
  ReadNumber("WQXIPC_CONNECTIONS_PER_PROCESS", 1, 1u << 20, &value);
  s.connectionsPerProcess = static_cast<uint32_t>(value);
  value = s.connectionsPerUser;
  ReadNumber("WQXIPC_CONNECTIONS_PER_USER", 1, 1u << 20, &value);
  s.connectionsPerUser = static_cast<uint32_t>(value);
  value = s.idleMs;
  ReadNumber("WQXIPC_IDLE_MS", 1, 86400000, &value);
  s.idleMs = static_cast<uint32_t>(value);
  ReadNumber("WQXIPC_SEND_TOTAL", 1, uint64_t{1} << 40, &s.sendTotalBytes);
  s.groupAllowed = AllowedGroupFromEnvironment(&s.group);
  ReadText("WQXIPC_SYSTEM_NAME", &s.systemName);
  ReadText("WQXIPC_NATS_URL", &s.natsUrls);
  ReadText("WQXIPC_NATS_CA_FILE", &s.natsCaFile);
  ReadText("WQXIPC_NATS_CERT_FILE", &s.natsCertFile);
  ReadText("WQXIPC_NATS_KEY_FILE", &s.natsKeyFile);
  ReadText("WQXIPC_NATS_CREDS_FILE", &s.natsCredsFile);
  ReadText("WQXIPC_NATS_NKEY", &s.natsNkey);
  ReadText("WQXIPC_NATS_NKEY_SEED_FILE", &s.natsNkeySeedFile);
  ReadText("WQXIPC_NATS_USER", &s.natsUser);
  ReadText("WQXIPC_NATS_PASSWORD_FILE", &s.natsPasswordFile);
  const char* insecure = std::getenv("WQXIPC_NATS_INSECURE");
  s.natsInsecure = insecure != nullptr && std::string(insecure) == "1";
  value = s.natsProbeMs;
  ReadNumber("WQXIPC_NATS_PROBE_MS", 1, 60000, &value);
  s.natsProbeMs = static_cast<uint32_t>(value);
  value = s.natsPingMs;
  ReadNumber("WQXIPC_NATS_PING_MS", 100, 3600000, &value);
  s.natsPingMs = static_cast<uint32_t>(value);
  value = s.natsReconnectMs;
  ReadNumber("WQXIPC_NATS_RECONNECT_MS", 10, 60000, &value);
  s.natsReconnectMs = static_cast<uint32_t>(value);
  return s;
}

}  // namespace

const Settings& CurrentSettings() {
  // Never destroyed: the NATS client's threads read the settings until the
  // process has ended, after exit has run the static destructors.
  static const Settings* settings = new Settings(ReadSettings());
  return *settings;
}

}  // namespace wqxipc
