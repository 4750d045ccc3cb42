#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/service_node.h"
#include "guard_log.h"
#include "policy.h"
#include "sequence.h"
#include "settings.h"
#include "shutdown_command.h"
#include "upsd_control.h"
#include "upswatch_client/client.h"

// The UPSGuard node. It subscribes to UPSWatch for the UPSes that feed this
// machine, keeps how long each has been on battery or without data, and on
// every notification, order, report and tick of its timer asks the policy
// (policy.h) what holds; a primary feeds the answer to its sequence
// (sequence.h) and carries out what the sequence says, a secondary obeys
// its primary's order, or goes on its own once the primary has been out of
// reach for HOSTSYNC while this machine must go.
//
// Everything runs on the thread that made the node and calls Run: the
// IPC deliveries, the timer, the command's output and end (watched on the
// same queue), so nothing here needs a lock.
namespace upsguard {

class GuardNode : public ServiceNode, public upswatch_client::SubscriptionHooks {
 public:
  static constexpr uint32_t kTickMs = 100;
  // How often a primary looks whether the nodes of guards that reported
  // down are still there.
  static constexpr uint32_t kGoneCheckMs = 250;

  // settings must outlive the node. The password in it is used for each
  // FSD login.
  explicit GuardNode(const Settings& settings);
  ~GuardNode() override;

  int OnCommand(Command* command) override;  // always 1
  void OnStart() override;
  void OnStop() override;
  void OnNotification(const upswatch_client::Notification& notification) override;

 private:
  struct Tracked {
    std::string key;
    bool everRead = false;
    int readiness = 0;
    StatusFlags flags;
    bool testRunning = false;
    int64_t runtimeS = -1;
    uint64_t onBatterySinceMs = 0;  // 0: on line
    uint64_t lostSinceMs = 0;       // 0: data fresh
  };
  struct KnownGuard {
    std::string name;  // as configured: where orders go
    std::string head, system;  // as compared with a sender (system "" here)
    bool registered = false;
    uint64_t lastSeenMs = 0;
    uint32_t stage = 0;
    uint32_t leadTimeS = 0;
    std::vector<std::string> ups;
  };
  class CallbackCommand;

  static void Tick(void* context, uint32_t events);
  void Evaluate(uint64_t nowMs);
  // Told guards whose node is gone count as gone.
  void CheckGone(uint64_t nowMs);
  void EvaluatePrimary(uint64_t nowMs, const Decision& decision);
  void EvaluateSecondary(uint64_t nowMs, const Decision& decision);
  std::vector<UpsInput> Inputs(uint64_t nowMs, const std::string& forcedKey) const;
  std::vector<StageMember> StillUp(uint64_t nowMs) const;
  // Carries out the sequence's actions; in a rehearsal each is a log line
  // and the orders say rehearsal=1.
  void Execute(uint64_t nowMs, const std::vector<Action>& actions, bool rehearsing);
  void Tell(const std::string& node, bool rehearsing);
  void RunOwn(const std::string& reason);
  void Report(const char* state, bool wait, bool rehearsing);
  void FinishRehearsal(uint64_t nowMs);
  void Register(uint64_t nowMs);
  void HoldUpsdLogins();
  bool PrimaryReachable(uint64_t nowMs) const;
  KnownGuard* FindGuard(const std::string& sender);
  bool IsPrimary(const std::string& sender) const;
  void OnRegister(Command* command, const std::string& sender, uint64_t nowMs);
  void OnReport(Command* command, const std::string& sender, uint64_t nowMs);
  void OnOrder(Command* command, const std::string& sender, uint64_t nowMs);
  void OnStatus(Command* command, uint64_t nowMs);
  void OnRehearse(Command* command, uint64_t nowMs);
  void Log(const std::string& line) const;
  void Log(LogKind kind, const std::string& line) const;

  // The decisions the history takes, written to UPSWatch beside the log.
  void ToHistory(LogKind kind, const std::string& line) const;
  void HistoryWritten(uint64_t nowMs);

  const Settings& settings;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::unique_ptr<upswatch_client::Subscription> subscription;
  std::unique_ptr<upswatch_client::GuardEventWriter> historyWriter;
  uint32_t historyRefusalLogged = 0;  // the status last logged, so each is said once
  uint64_t subscriptionEndedMs = 0;
  bool watchLostLogged = false;
  uint64_t timer = 0;
  std::vector<Tracked> tracked;
  Decision last;
  std::vector<std::string> lastWhy;  // per UPS, to log each change of verdict once
  std::string lastAction;

  // Primary.
  std::vector<KnownGuard> guards;
  Sequence sequence;
  std::unique_ptr<UpsdWorker> upsd;  // for the cause's UPS, once FSD is asked for
  bool upsdLoggedIn = false;
  int upsdLogins = -1;  // the latest count; -1: none yet
  bool hostSyncLogged = false;
  std::string causeKey;  // the UPS whose sequence runs
  uint64_t lastGoneCheckMs = 0;
  std::set<std::string> fsdSetHere;  // UPSes whose FSD this guard set: not a new cause
  std::set<std::string> refusedSenders;  // logged once each
  std::unique_ptr<Sequence> rehearsal;   // while one runs
  Command* rehearsalAsker = nullptr;     // its deferred request, answered at the end
  uint64_t rehearsalStartMs = 0;

  // Secondary.
  bool registerOut = false;
  uint64_t lastRegisterSentMs = 0;
  uint64_t primaryOkMs = 0;  // 0: not reached (yet, or any more)
  bool primaryRefusedUs = false;
  uint64_t mustGoUnreachedSinceMs = 0;
  bool orderedByPrimary = false;
  bool primaryTried = false;  // a registration was answered (or there is no primary to try)
  // With --upsd-user: one held login to upsd per UPS, logged out when the
  // node goes, at process end.
  std::vector<std::unique_ptr<UpsdWorker>> upsdHolds;

  // Both.
  bool ownStarted = false;
  bool waitingLogged = false;
  CommandRun run;
};

// A node name split into its node and system parts, the system in lower
// case and empty for this machine (as the IPC library routes it).
void SplitNodeName(const std::string& name, std::string* head, std::string* system);

}  // namespace upsguard
