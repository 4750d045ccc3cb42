// The names of another system's nodes, from its libraries, over the same
// NATS connection settings as the library's: the NATS module's side of
// wqxipc::ListRemoteNodes.
#include <set>
#include <type_traits>

#include "export.h"
#include "nats_module.h"
#include "nats_options.h"
#include "platform/clock.h"
#include "remote_names.h"

extern "C" IPC_EXPORT int WqxipcNatsListRemote(uint32_t interface,
                                               const wqxipc::Settings* settings,
                                               const std::string& system,
                                               const std::string& here, uint32_t waitMs,
                                               std::vector<std::string>* names,
                                               std::string* problem) {
  using namespace wqxipc;
  names->clear();
  if (interface != kNatsModuleInterface || settings == nullptr) {
    *problem = std::string("the NATS module ") + kNatsModuleFile +
               " does not match this program (another build): install both from one package";
    return 3;
  }
  OptionsHolder holder;
  natsConnection* connection = nullptr;
  if (holder.options != nullptr &&
      !ApplyNatsSettings(*settings, here, holder.options, problem)) {
    return 1;
  }
  natsStatus status = NATS_NO_MEMORY;
  if (holder.options == nullptr ||
      (status = natsOptions_SetMaxReconnect(holder.options, 0)) != NATS_OK ||
      (status = natsConnection_Connect(&connection, holder.options)) != NATS_OK) {
    *problem = std::string("cannot reach the NATS server (WQXIPC_NATS_URL): ") +
               natsStatus_GetText(status);
    return 1;
  }
  // An inbox under this system's prefix, which its permissions allow.
  natsInbox* unique = nullptr;
  natsSubscription* answers = nullptr;
  std::set<std::string> found;
  if (natsInbox_Create(&unique) == NATS_OK) {
    std::string inbox = InboxPrefix(here) + std::string(unique).substr(6);
    std::string subject = ListSubject(system, here);
    if (natsConnection_SubscribeSync(&answers, connection, inbox.c_str()) == NATS_OK &&
        natsConnection_PublishRequest(connection, subject.c_str(), inbox.c_str(), "", 0) ==
            NATS_OK &&
        natsConnection_Flush(connection) == NATS_OK) {
      uint64_t end = platform::MonotonicMs() + waitMs;
      for (uint64_t now; (now = platform::MonotonicMs()) < end;) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, answers, static_cast<int64_t>(end - now)) != NATS_OK) {
          break;
        }
        if (!natsMsg_IsNoResponders(msg)) {
          std::string joined(natsMsg_GetData(msg),
                             static_cast<size_t>(natsMsg_GetDataLength(msg)));
          for (const std::string& name : SplitNames(joined)) found.insert(name);
        }
        natsMsg_Destroy(msg);
      }
    }
    natsInbox_Destroy(unique);
  }
  if (answers != nullptr) natsSubscription_Destroy(answers);
  natsConnection_Destroy(connection);
  names->assign(found.begin(), found.end());
  return 0;
}

static_assert(std::is_same_v<decltype(&WqxipcNatsListRemote), wqxipc::NatsListEntry>);
