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
// system's inbox prefix) for system here. False when one cannot be applied,
// with *problem saying what is wrong and what to set: a secret file that
// fails the checks of platform/secret_file.h, a certificate that cannot be
// loaded, or no authentication at all (no user, credentials, NKey, client
// certificate or user in the URL) without WQXIPC_NATS_INSECURE=1; no
// connection is to be made then. A password read from its file is handed to
// the options and wiped. Once the settings hold a secret, the process is made
// non-dumpable (no core dump, no ptrace by its user) for the rest of its
// life: the NATS client keeps the password for reconnecting.
bool ApplyNatsSettings(const Settings& settings, const std::string& here, natsOptions* options,
                       std::string* problem);

// The URLs of the settings, comma-separated, with any user and password in
// them left out: for messages.
std::string PrintableNatsUrls(const Settings& settings);

}  // namespace wqxipc
