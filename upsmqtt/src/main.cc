// upsmqtt: subscribes to a UPSWatch node and publishes what it pushes to an
// MQTT broker, with Home Assistant discovery.
#include <signal.h>
#include <sys/prctl.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bridge.h"
#include "framework/command.h"
#include "framework/service_node.h"
#include "mqtt_link.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/secret_file.h"
#include "platform/thread_queue.h"
#include "settings.h"
#include "upswatch/protocol.h"
#include "upswatch_client/client.h"

namespace {

using upswatch_client::Subscription;

// The subscription's answers are read this often, and a lost one is taken
// again after kResubscribeMs.
constexpr uint32_t kPollMs = 100;
constexpr uint64_t kResubscribeMs = 2000;

void LogLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Why a subscription ended, for the log and the UPSes' problem text.
std::string EndWords(const Subscription& subscription, const std::string& node) {
  const upswatch_client::Result& result = subscription.LastResult();
  switch (result.outcome) {
    case upswatch_client::Outcome::SendFailed:
      return node + " is not running";
    case upswatch_client::Outcome::TimedOut:
      return node + " did not answer";
    case upswatch_client::Outcome::Refused:
      return node + " refused: " + upswatch_client::StatusWords(result.status);
    case upswatch_client::Outcome::Malformed:
      return node + " sent what does not read";
    case upswatch_client::Outcome::Answered:
      break;
  }
  return node + " ended the subscription";
}

class BridgeNode : public ServiceNode {
 public:
  BridgeNode(const upsmqtt::Settings& settings, upsmqtt::Bridge* bridge, upsmqtt::MqttLink* link)
      : ServiceNode(settings.node.c_str(), 0),
        settings(settings),
        bridge(bridge),
        link(link) {}

  int OnCommand(Command* command) override {
    if (subscription != nullptr && subscription->OnCommand(command) != 0) return 1;
    command->status = upswatch::kWatchUnknownCommand;
    return 1;
  }

  void OnStart() override {
    std::string error;
    if (!link->Start(&error)) {
      LogLine("upsmqtt: " + error);
      failed = true;
      platform::PostQuitMessage(1);
      return;
    }
    poll = platform::StartTimer(kPollMs, &BridgeNode::OnPoll, this);
    if (poll == 0) {
      LogLine("upsmqtt: no timer for the subscription (thread queue)");
      failed = true;
      platform::PostQuitMessage(1);
      return;
    }
    Resubscribe();
    LogLine("upsmqtt: serving as " + settings.node + ", subscribing to " + settings.watchNode +
            ", broker " + settings.brokerHost + ":" + std::to_string(settings.brokerPort));
    sd_notify(0, "READY=1");
  }

  void OnStop() override {
    if (poll != 0) platform::StopTimer(poll);
    // UPSWatch drops a subscriber that is gone; the request only saves it
    // the notification that would find out.
    if (subscription != nullptr && subscription->GetState() == Subscription::State::Active) {
      subscription->Unsubscribe();
    }
    link->Stop("offline");
  }

  bool Failed() const { return failed; }

 private:
  static void OnPoll(void* self, uint32_t) { static_cast<BridgeNode*>(self)->Poll(); }

  void Poll() {
    const uint64_t now = platform::MonotonicMs();
    if (subscription != nullptr) {
      subscription->Poll(now);
      if (subscription->GetState() == Subscription::State::Ended) {
        const std::string why = EndWords(*subscription, settings.watchNode);
        if (active) LogLine("upsmqtt: the subscription ended: " + why + "; subscribing again");
        if (active || !lostTold) bridge->OnWatchLost(why);
        active = false;
        lostTold = true;
        subscription.reset();
        resubscribeAtMs = now + kResubscribeMs;
      } else if (subscription->GetState() == Subscription::State::Active && !active) {
        active = true;
        lostTold = false;
        LogLine("upsmqtt: subscribed to " + settings.watchNode);
      }
    } else if (now >= resubscribeAtMs) {
      Resubscribe();
    }
    if (settings.statsIntervalS != 0 && now >= nextStatsMs) {
      bridge->PublishStats();
      nextStatsMs = now + settings.statsIntervalS * 1000ull;
    }
  }

  void Resubscribe() {
    upswatch_client::Query query;
    query.node = settings.watchNode;
    // Notifications carry the history's derived values in each record: the
    // bridge takes them as they come, and asks UPSWatch nothing more.
    subscription = std::make_unique<Subscription>(this, query, settings.leaseS, bridge);
    subscription->Subscribe();
  }

  const upsmqtt::Settings& settings;
  upsmqtt::Bridge* const bridge;
  upsmqtt::MqttLink* const link;
  std::unique_ptr<Subscription> subscription;
  uint64_t poll = 0;
  uint64_t resubscribeAtMs = 0;
  uint64_t nextStatsMs = 0;
  bool active = false;
  bool lostTold = false;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  char host[256] = {0};
  if (platform::GetHostName(host, sizeof host - 1) != 0) host[0] = '\0';
  upsmqtt::Settings settings;
  std::string output;
  switch (upsmqtt::ParseSettings(argc, argv, host, &settings, &output)) {
    case upsmqtt::ParseOutcome::Help:
      std::fputs(output.c_str(), stdout);
      return 0;
    case upsmqtt::ParseOutcome::Error:
      std::fputs(output.c_str(), stderr);
      return 2;
    case upsmqtt::ParseOutcome::Run:
      break;
  }
  // The broker password stays in memory for every reconnect, and the TLS
  // key is read at each: no core dump, no other process of the user reading
  // this one's memory.
  if ((!settings.password.empty() || !settings.tlsKey.empty()) &&
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("upsmqtt: cannot keep its secrets out of core dumps (prctl)");
    return 1;
  }

  upsmqtt::BridgeOptions options;
  options.topics = {settings.topicBase, settings.discoveryPrefix, settings.clientId};
  options.discovery = settings.discovery;
  options.removeGone = settings.removeGone;
  options.system = upsmqtt::WatchSystem(settings.watchNode, host);
  options.version = UPSMQTT_VERSION;
  upsmqtt::Bridge bridge(options, &LogLine);

  upsmqtt::LinkSettings linkSettings;
  linkSettings.host = settings.brokerHost;
  linkSettings.port = settings.brokerPort;
  linkSettings.clientId = settings.clientId;
  linkSettings.mqttVersion = settings.mqttVersion;
  linkSettings.keepaliveS = settings.keepaliveS;
  linkSettings.tls = settings.tls;
  linkSettings.tlsCa = settings.tlsCa;
  linkSettings.tlsCert = settings.tlsCert;
  linkSettings.tlsKey = settings.tlsKey;
  linkSettings.user = settings.user;
  linkSettings.password = settings.password;
  linkSettings.willTopic = options.topics.BridgeStatus();
  linkSettings.maxQueuedBytes = static_cast<size_t>(settings.maxQueueKiB) * 1024;
  platform::WipeSecret(&settings.password);
  upsmqtt::MqttLink link(linkSettings, &bridge);
  bridge.SetLink(&link);

  BridgeNode node(settings, &bridge, &link);
  if (node.IsRegistered() == 0) {
    std::fprintf(stderr,
                 "upsmqtt: cannot register the node %s with the IPC service (the name is "
                 "taken, or the socket folder is refused: see WQXIPC_DIR)\n",
                 settings.node.c_str());
    return 1;
  }
  if (!platform::PostQuitOnTerminationSignals()) {
    std::fprintf(stderr, "upsmqtt: cannot take SIGTERM and SIGINT\n");
    return 1;
  }
  node.Run();
  sd_notify(0, "STOPPING=1");
  return node.Failed() ? 1 : 0;
}
