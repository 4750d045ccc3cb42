#pragma once

#include <nats/nats.h>

#include <string>

#include "settings.h"

// The NATS connection options that the settings give, shared by the library
// and the tools that talk to other machines the way it does.
namespace wqxipc {

// The owner of one natsOptions, for the few calls that make a connection.
class OptionsHolder {
 public:
  OptionsHolder() {
    if (natsOptions_Create(&options) != NATS_OK) options = nullptr;
  }
  ~OptionsHolder() {
    if (options != nullptr) natsOptions_Destroy(options);
  }
  OptionsHolder(const OptionsHolder&) = delete;
  OptionsHolder& operator=(const OptionsHolder&) = delete;
  natsOptions* options = nullptr;
};

// Applies the settings (servers, TLS, credentials, reconnecting, this
// system's inbox prefix) for system here. False when one cannot be applied
// (a file that cannot be read, for example): no connection is to be made
// then. A password read from its file is handed to the options and wiped.
bool ApplyNatsSettings(const Settings& settings, const std::string& here, natsOptions* options);

}  // namespace wqxipc
