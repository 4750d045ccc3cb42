// The library's five entries over the per-address connections.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ups_agent/agent_api.h"
#include "ups_reading/readiness.h"
#include "ups_reading/ups_connection.h"

// The public codes are the reading library's, spelled for C callers.
static_assert(UPS_AGENT_DRIVER_NOT_CONNECTED == ups_reading::kDriverNotConnected);
static_assert(UPS_AGENT_READY == ups_reading::kReady);
static_assert(UPS_AGENT_NO_DATA == ups_reading::kNoData);
// The results of Connect and Value are handed on as the entries' own.
static_assert(UPS_AGENT_OK == ups_reading::kOk);
static_assert(UPS_AGENT_ERR_CONNECT == ups_reading::kErrConnect);
static_assert(UPS_AGENT_ERR_UNKNOWN_UPS == ups_reading::kErrUnknownUps);
static_assert(UPS_AGENT_ERR_NO_VALUE == ups_reading::kErrNoValue);

namespace ups_agent {
namespace {

using ups_reading::ConnectionSettings;
using ups_reading::UpsConnection;

// How long InitClient waits for the connect, the UPS list and the first
// reading; the TCP connect inside it is bounded to a second.
constexpr uint32_t kInitTimeoutMs = 1000;

// Never destroyed: the connections' threads outlive every static destructor.
struct Registry {
  std::mutex mutex;
  std::vector<UpsConnection*> connections;  // guarded by mutex
  std::atomic<UpsConnection*> current{nullptr};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// UPS_AGENT_PORT, or the default when unset or empty; false when it is not a
// port number.
bool PortSetting(uint16_t* port) {
  const char* text = std::getenv("UPS_AGENT_PORT");
  if (text == nullptr || *text == '\0') {
    *port = ups_reading::kDefaultPort;
    return true;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::string UpsSetting() {
  const char* text = std::getenv("UPS_AGENT_UPS");
  return text == nullptr ? std::string() : std::string(text);
}

// The variables that answer each attribute, the first present one winning.
struct AttributeSource {
  int32_t attribute;
  const char* names[2];
  size_t count;
};

constexpr AttributeSource kAttributes[] = {
    {UPS_AGENT_ATTR_MODEL, {"device.model", "ups.model"}, 2},
    {UPS_AGENT_ATTR_STATUS, {"ups.status", nullptr}, 1},
    {UPS_AGENT_ATTR_INPUT_VOLTAGE, {"input.voltage", nullptr}, 1},
    {UPS_AGENT_ATTR_BATTERY_CHARGE, {"battery.charge", nullptr}, 1},
    {UPS_AGENT_ATTR_BATTERY_RUNTIME, {"battery.runtime", nullptr}, 1},
    {UPS_AGENT_ATTR_LOAD, {"ups.load", nullptr}, 1},
};

}  // namespace
}  // namespace ups_agent

using ups_agent::ConnectionSettings;
using ups_agent::TheRegistry;
using ups_agent::UpsConnection;

// The library is built with hidden visibility; these are its interface.
#define AGENT_ENTRY __attribute__((visibility("default")))

extern "C" {

AGENT_ENTRY int InitClient(const char* host) {
  if (host == nullptr) return UPS_AGENT_ERR_ARGUMENT;
  uint16_t port = 0;
  if (!ups_agent::PortSetting(&port)) return UPS_AGENT_ERR_ARGUMENT;
  const std::string name = host;
  const std::string ups = ups_agent::UpsSetting();

  auto& registry = TheRegistry();
  UpsConnection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (UpsConnection* c : registry.connections) {
      const ConnectionSettings& s = c->Settings();
      if (s.host == name && s.port == port && s.upsName == ups) connection = c;
    }
    if (connection == nullptr) {
      ConnectionSettings settings;
      settings.host = name;
      settings.port = port;
      settings.upsName = ups;
      connection = new UpsConnection(std::move(settings));
      if (!connection->Start()) {
        delete connection;
        return UPS_AGENT_ERR_CONNECT;
      }
      registry.connections.push_back(connection);
    }
  }
  const int result = connection->Connect(ups_agent::kInitTimeoutMs);
  if (result == UPS_AGENT_OK) registry.current.store(connection);
  return result;
}

AGENT_ENTRY int PwrGet(int32_t attribute, char* buffer) {
  if (buffer == nullptr) return UPS_AGENT_ERR_ARGUMENT;
  const ups_agent::AttributeSource* source = nullptr;
  for (const auto& a : ups_agent::kAttributes) {
    if (a.attribute == attribute) source = &a;
  }
  if (source == nullptr && attribute != UPS_AGENT_ATTR_READINESS) {
    return UPS_AGENT_ERR_UNKNOWN_ATTRIBUTE;
  }
  UpsConnection* connection = TheRegistry().current.load();
  if (connection == nullptr) return UPS_AGENT_ERR_NOT_CONNECTED;
  if (source == nullptr) {
    const std::string code = std::to_string(connection->Readiness());
    std::memcpy(buffer, code.c_str(), code.size() + 1);
    return UPS_AGENT_OK;
  }
  return connection->Value(source->names, source->count, buffer, UPS_AGENT_VALUE_SIZE);
}

AGENT_ENTRY int PwrSet(uint32_t, uint32_t) { return UPS_AGENT_ERR_NOT_SUPPORTED; }

AGENT_ENTRY int PwrRegisterEventCallBack(uint32_t, uint32_t) { return UPS_AGENT_ERR_NOT_SUPPORTED; }

AGENT_ENTRY int PwrUnRegisterEventCallBack(uint32_t, uint32_t) { return UPS_AGENT_ERR_NOT_SUPPORTED; }

}  // extern "C"
