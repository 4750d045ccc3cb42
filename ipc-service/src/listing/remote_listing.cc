// The names of another system's nodes: asked by the NATS module, loaded only
// when WQXIPC_NATS_URL is set, so that a tool that lists this machine's
// nodes maps neither libnats nor OpenSSL.
#include "nats_module.h"
#include "platform/library.h"
#include "settings.h"
#include "wqxipc/listing.h"

namespace wqxipc {

int ListRemoteNodes(const std::string& system, const std::string& here, uint32_t waitMs,
                    std::vector<std::string>* names, std::string* problem) {
  names->clear();
  const Settings& settings = CurrentSettings();
  if (settings.natsUrls.empty()) {
    *problem = "WQXIPC_NATS_URL is not set: set it to the NATS server (or servers, "
               "comma-separated) that the other system uses";
    return 1;
  }
  // Found the way the project's libraries are: beside the platform library
  // when not on the loader's path. Kept loaded for the life of the process.
  platform::ModuleHandle module = platform::LoadModule(kNatsModuleFile);
  auto entry = reinterpret_cast<NatsListEntry>(platform::FindSymbol(module, kNatsListEntry));
  if (entry == nullptr) {
    *problem = std::string("the NATS module ") + kNatsModuleFile +
               (module == nullptr ? " cannot be loaded" : " is not the library's NATS module") +
               ": install it beside libwqxipc32.so (it comes with the same package; a library "
               "it needs, such as libnats, may be missing), or unset WQXIPC_NATS_URL";
    return 3;
  }
  return entry(kNatsModuleInterface, &settings, system, here, waitMs, names, problem);
}

}  // namespace wqxipc
