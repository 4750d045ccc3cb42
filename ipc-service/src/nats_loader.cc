// The library's side of the NATS module (nats_module.h): loaded from the
// library's own folder the first time the settings name a NATS server, never
// otherwise, so that a process without WQXIPC_NATS_URL maps neither libnats
// nor OpenSSL.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "local_node.h"
#include "nats_module.h"
#include "node_registry.h"
#include "platform/library.h"
#include "settings.h"
#include "system_name.h"
#include "transport.h"
#include "wqxipc/ipc_interface.h"

namespace wqxipc {
namespace {

// The folder this library was loaded from, with a trailing '/'; empty when
// the loader cannot say.
std::string OwnFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&RemoteTransportIfConfigured), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::string();
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const NatsHost* Host() {
  static const NatsHost host = [] {
    NatsHost made;
    made.settings = &CurrentSettings();
    made.systemName = CurrentSystemName;
    made.isLocalSystem = IsLocalSystem;
    made.registeredNames = RegisteredNames;
    made.pushRemote = [](LocalNode& node, void* message) { return node.PushRemote(message); };
    made.allocateMessage = AllocateMessage;
    made.freeMessage = FreeMessage;
    return made;
  }();
  return &host;
}

struct Remote {
  RemoteTransport* transport = nullptr;
  bool moduleMissing = false;  // asked for, and the module could not be had
};

// Loads the module and makes its transport; says on standard error what is
// missing and what to do when the module cannot be had. The module stays
// loaded for the life of the process (its client's threads run until exit).
Remote Load() {
  Remote remote;
  std::string path = OwnFolder() + kNatsModuleFile;
  platform::ModuleHandle module = platform::LoadModule(path.c_str());
  auto entry = reinterpret_cast<NatsTransportEntry>(platform::FindSymbol(module, kNatsTransportEntry));
  if (entry == nullptr) {
    std::string why =
        access(path.c_str(), F_OK) != 0
            ? "is not installed"
            : module == nullptr ? "cannot be loaded (a library it needs, such as libnats, may be "
                                  "missing: ldd " + path + " names it)"
                                : "is not the library's NATS module";
    std::fprintf(stderr,
                 "wqxipc: WQXIPC_NATS_URL names a NATS server, but the NATS module %s %s: "
                 "install it beside libwqxipc32.so (it comes with the same package), or unset "
                 "WQXIPC_NATS_URL to serve this machine only\n",
                 path.c_str(), why.c_str());
    remote.moduleMissing = true;
    return remote;
  }
  remote.transport = entry(kNatsModuleInterface, Host());
  return remote;
}

const Remote& Configured() {
  static const Remote remote = CurrentSettings().natsUrls.empty() ? Remote() : Load();
  return remote;
}

std::atomic<RemoteTransport*> made{nullptr};

}  // namespace

RemoteTransport* RemoteTransportIfConfigured() {
  RemoteTransport* remote = Configured().transport;
  made.store(remote);
  return remote;
}

RemoteTransport* RemoteTransportIfMade() { return made.load(); }

bool RemoteTransportMissing() {
  RemoteTransportIfConfigured();
  return Configured().moduleMissing;
}

}  // namespace wqxipc
