// The names of another system's nodes, from its libraries, over the same
// NATS connection settings as the library's.
#include "remote_listing.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "nats_options.h"
#include "platform/clock.h"
#include "printable/printable.h"
#include "remote_names.h"

int ListRemote(const std::string& system, const std::string& here, uint32_t waitMs) {
  wqxipc::OptionsHolder holder;
  natsConnection* connection = nullptr;
  std::string problem;
  if (holder.options != nullptr &&
      !wqxipc::ApplyNatsSettings(wqxipc::CurrentSettings(), here, holder.options, &problem)) {
    std::fprintf(stderr, "ipc-nodes: %s\n", problem.c_str());
    return 1;
  }
  natsStatus status = NATS_NO_MEMORY;
  if (holder.options == nullptr ||
      (status = natsOptions_SetMaxReconnect(holder.options, 0)) != NATS_OK ||
      (status = natsConnection_Connect(&connection, holder.options)) != NATS_OK) {
    std::fprintf(stderr, "ipc-nodes: cannot reach the NATS server (WQXIPC_NATS_URL): %s\n",
                 natsStatus_GetText(status));
    return 1;
  }
  // An inbox under this system's prefix, which its permissions allow.
  natsInbox* unique = nullptr;
  natsSubscription* answers = nullptr;
  std::set<std::string> names;
  if (natsInbox_Create(&unique) == NATS_OK) {
    std::string inbox = wqxipc::InboxPrefix(here) + std::string(unique).substr(6);
    std::string subject = wqxipc::ListSubject(system, here);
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
          for (const std::string& name : wqxipc::SplitNames(joined)) names.insert(name);
        }
        natsMsg_Destroy(msg);
      }
    }
    natsInbox_Destroy(unique);
  }
  if (answers != nullptr) natsSubscription_Destroy(answers);
  natsConnection_Destroy(connection);
  for (const std::string& name : names) {
    std::printf("%s::%s\n", printable::Escaped(name).c_str(), printable::Escaped(system).c_str());
  }
  return 0;
}
