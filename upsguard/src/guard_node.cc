#include "guard_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "framework/command.h"
#include "framework/ipc_binding.h"
#include "guard_protocol.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"
#include "printable/printable.h"
#include "upswatch/protocol.h"

namespace upsguard {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void AddField(Command* command, bool reply, std::string_view name, std::string_view value) {
  const std::string field = upswatch::MakeField(name, value);
  if (reply) {
    command->AddReplyData(field.data(), static_cast<uint32_t>(field.size()));
  } else {
    command->AddRequestData(field.data(), static_cast<uint32_t>(field.size()));
  }
}

// The request's fields; false when one does not read.
bool Fields(const Command& command, std::vector<std::pair<std::string, std::string>>* out) {
  for (uint32_t i = 0; i < command.requestCount; ++i) {
    upswatch::Field field;
    if (!upswatch::ParseField(command.RequestData(i), command.RequestSize(i), &field)) return false;
    out->emplace_back(std::string(field.name), std::string(field.value));
  }
  return true;
}

// What others may have sent is logged with its control bytes escaped.
std::string Printable(const std::string& text) { return printable::Escaped(text); }

uint64_t NowMs() { return platform::MonotonicMs(); }

// The subscription's lease: renewed every 10 s, so a UPSWatch that went
// silent (a partition) is noticed within 10 s and a request's time-out.
constexpr uint32_t kLeaseS = 30;

// What the policy reads of the UPSes that feed this machine.
upswatch_client::Query WatchQuery(const Settings& settings) {
  upswatch_client::Query query;
  query.node = settings.watchNode;
  query.timeoutMs = kRequestTimeoutMs;
  query.ups = settings.ups;
  query.vars = {"ups.status", "battery.runtime", "ups.test.result"};
  return query;
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

}  // namespace

void SplitNodeName(const std::string& name, std::string* head, std::string* system) {
  const size_t colons = name.find("::");
  *head = name.substr(0, colons);
  *system = colons == std::string::npos ? std::string() : Lower(name.substr(colons + 2));
  const char* here = IpcLocalSysName();
  if (here != nullptr && *system == Lower(here)) system->clear();
}

// A request whose completion calls back into the node while the node lives.
class GuardNode::CallbackCommand : public Command {
 public:
  CallbackCommand(uint32_t code, std::weak_ptr<bool> alive, std::function<void(Command*)> done)
      : Command(code), alive(std::move(alive)), done(std::move(done)) {}
  void OnComplete() override {
    const std::shared_ptr<bool> live = alive.lock();
    if (live && *live && done) done(this);
  }

 private:
  std::weak_ptr<bool> alive;
  std::function<void(Command*)> done;
};

GuardNode::GuardNode(const Settings& settings)
    : ServiceNode(settings.node.c_str(), 0), settings(settings), sequence(settings.sequence) {
  for (const std::string& key : settings.ups) {
    Tracked t;
    t.key = key;
    tracked.push_back(t);
  }
  for (const std::string& name : settings.guards) {
    KnownGuard guard;
    guard.name = name;
    SplitNodeName(name, &guard.head, &guard.system);
    guards.push_back(guard);
  }
  subscription =
      std::make_unique<upswatch_client::Subscription>(this, WatchQuery(settings), kLeaseS, this);
  historyWriter = std::make_unique<upswatch_client::GuardEventWriter>(this, settings.watchNode,
                                                                      kRequestTimeoutMs);
}

GuardNode::~GuardNode() {
  *alive = false;
  delete rehearsalAsker;
  if (timer != 0) platform::StopTimer(timer);
}

void GuardNode::Log(const std::string& line) const { WriteLog(LogKind::Note, line); }

void GuardNode::Log(LogKind kind, const std::string& line) const {
  WriteLog(kind, line);
  ToHistory(kind, line);
}

void GuardNode::ToHistory(LogKind kind, const std::string& line) const {
  if (causeKey.empty()) return;
  if (kind != LogKind::ShutdownStarted && kind != LogKind::FsdSet && kind != LogKind::StageTold &&
      kind != LogKind::StageDown && kind != LogKind::PowerDownFlag) {
    return;
  }
  // The history takes a field of at most 1 KiB; the journal has it whole.
  std::string detail = line.substr(0, 900);
  if (!historyWriter->Write({causeKey, InfoOf(kind).name, std::move(detail)})) {
    WriteLog(LogKind::Note, "the history of " + settings.watchNode + " misses the " +
                                InfoOf(kind).name + " event: " +
                                std::to_string(upswatch_client::GuardEventWriter::kMaxWaiting) +
                                " wait for it already");
  }
}

void GuardNode::HistoryWritten(uint64_t nowMs) {
  for (const auto& written : historyWriter->Poll(nowMs)) {
    const upswatch_client::Result& result = written.result;
    if (result.Ok()) {
      historyRefusalLogged = 0;
      continue;
    }
    const uint32_t said =
        result.outcome == upswatch_client::Outcome::Malformed ? UINT32_MAX : result.status;
    if (said == historyRefusalLogged) continue;
    historyRefusalLogged = said;
    const std::string why =
        result.outcome == upswatch_client::Outcome::TimedOut ? "no answer in time"
        : result.outcome == upswatch_client::Outcome::Malformed
            ? "its answer does not read: " + Printable(result.error)
            : upswatch_client::StatusWords(result.status);
    Log("the history of " + settings.watchNode + " did not take the " + written.event.kind +
        " event (" + why + "); it is in this guard's log");
  }
}

void GuardNode::OnStart() {
  timer = platform::StartTimer(kTickMs, Tick, this);
  const uint64_t now = NowMs();
  for (Tracked& t : tracked) t.lostSinceMs = now;
  subscription->Subscribe();
  if (settings.role == Role::Secondary) {
    primaryTried = settings.primary.empty();
    Register(now);
    if (!settings.upsdUser.empty()) HoldUpsdLogins();
  }
  Log(LogKind::GuardStarted, std::string("guarding as ") + settings.node + " (" +
      (settings.role == Role::Primary ? "primary"
       : settings.primary.empty()      ? std::string("secondary of upsd's primary")
                                       : "secondary of " + settings.primary) +
      ", stage " + std::to_string(settings.stage) + ", lead time " +
      std::to_string(settings.leadTimeS) + " s)");
}

void GuardNode::HoldUpsdLogins() {
  for (const std::string& key : settings.ups) {
    auto worker = std::make_unique<UpsdWorker>(
        key, settings.upsdUser, settings.upsdPassword, [this, key](const UpsdWorker::Outcome& outcome) {
          if (outcome.loggedIn) {
            Log("logged in to upsd for " + key + " as " + settings.upsdUser +
                ": its primary waits for this machine");
          } else {
            Log("not logged in to upsd for " + key + " (" + outcome.error + "): its primary " +
                "does not wait for this machine; trying again every " +
                std::to_string(UpsdWorker::kHoldRetryMs / 1000) + " s");
          }
        });
    if (!worker->Started()) {
      Log("cannot log in to upsd for " + key + ": no thread for the upsd session");
      continue;
    }
    worker->Hold();
    upsdHolds.push_back(std::move(worker));
  }
}

void GuardNode::OnStop() {
  if (timer != 0) platform::StopTimer(timer);
  timer = 0;
  // As SHUTDOWNEXIT: a guard whose machine goes says so as its last word,
  // so that the primary need not wait out the lead time.
  if (settings.role == Role::Secondary && ownStarted) Report("gone", true, false);
}

void GuardNode::Tick(void* context, uint32_t) {
  auto* node = static_cast<GuardNode*>(context);
  const uint64_t now = NowMs();
  node->subscription->Poll(now);
  using State = upswatch_client::Subscription::State;
  if (node->subscription->GetState() == State::Ended) {
    // UPSWatch gone or restarted: the data is lost from now on, and a new
    // subscription is tried every second.
    if (node->subscriptionEndedMs == 0) {
      node->subscriptionEndedMs = now;
      for (Tracked& t : node->tracked) {
        if (t.lostSinceMs == 0) t.lostSinceMs = now;
      }
      if (!node->watchLostLogged) {
        const upswatch_client::Result& result = node->subscription->LastResult();
        const std::string what =
            result.status == StatusSendFailed ? "cannot reach it (is upswatch running?)"
            : result.status == StatusTimedOut ? "it does not answer"
            : !result.error.empty()            ? result.error
                                               : upswatch_client::StatusWords(result.status);
        node->Log("no subscription to " + node->settings.watchNode + ": " + what +
                  "; the UPSes count as without data until it is back, trying every second");
        node->watchLostLogged = true;
      }
    } else if (now - node->subscriptionEndedMs >= 1000) {
      node->subscriptionEndedMs = 0;
      node->subscription->Unsubscribe();
      node->subscription = std::make_unique<upswatch_client::Subscription>(
          node, WatchQuery(node->settings), kLeaseS, node);
      node->subscription->Subscribe();
    }
  }
  if (node->watchLostLogged && node->subscription->GetState() == State::Active) {
    node->Log("subscribed to " + node->settings.watchNode + " again");
    node->watchLostLogged = false;
  }
  node->HistoryWritten(now);
  if (node->settings.role == Role::Primary) node->CheckGone(now);
  if (node->settings.role == Role::Secondary) {
    // Over NATS a primary that went leaves no one to say so: its requests
    // time out, and it is out of reach once it has not answered for a while.
    if (node->primaryOkMs != 0 && !node->PrimaryReachable(now)) {
      node->Log(LogKind::PrimaryLost, "the primary " + node->settings.primary +
                                          " cannot be reached: no answer for " +
                                          std::to_string(kPrimaryLostMs / 1000) + " s");
      node->primaryOkMs = 0;
    }
    node->Register(now);
  }
  node->Evaluate(now);
}

void GuardNode::CheckGone(uint64_t nowMs) {
  if (!sequence.Running() || nowMs - lastGoneCheckMs < kGoneCheckMs) return;
  lastGoneCheckMs = nowMs;
  for (KnownGuard& guard : guards) {
    const Sequence::MemberState state = sequence.StateOf(guard.name);
    if (state != Sequence::MemberState::Down && state != Sequence::MemberState::Told) continue;
    // A machine that went without a last word (its guard killed with it).
    if (IpcSvcNodeExists(guard.name.c_str()) != 0) continue;
    sequence.Gone(guard.name, nowMs);
    guard.registered = false;
    Log(LogKind::StageDown, "guard " + guard.name + " is gone (its node is)");
  }
}

void GuardNode::OnNotification(const upswatch_client::Notification& notification) {
  const uint64_t now = NowMs();
  for (const upswatch_client::UpsRecord& record : notification.records) {
    for (Tracked& t : tracked) {
      if (t.key != record.key) continue;
      t.readiness = record.readiness;
      if (record.readiness != kReadinessReady) {
        if (t.lostSinceMs == 0) t.lostSinceMs = now;
        continue;
      }
      t.everRead = true;
      t.lostSinceMs = 0;
      t.runtimeS = -1;
      t.testRunning = false;
      std::string status;
      for (const auto& [name, value] : record.variables) {
        if (name == "ups.status") status = value;
        if (name == "ups.test.result") t.testRunning = TestRunning(value);
        if (name == "battery.runtime") {
          char* end = nullptr;
          const double runtime = strtod(value.c_str(), &end);
          if (end != value.c_str() && runtime >= 0) t.runtimeS = static_cast<int64_t>(runtime);
        }
      }
      t.flags = ParseStatus(status);
      if (!t.flags.onBattery) {
        t.onBatterySinceMs = 0;
      } else if (t.onBatterySinceMs == 0) {
        t.onBatterySinceMs = now;
      }
    }
  }
  Evaluate(now);
}

std::vector<UpsInput> GuardNode::Inputs(uint64_t nowMs, const std::string& forcedKey) const {
  std::vector<UpsInput> inputs;
  for (const Tracked& t : tracked) {
    UpsInput in;
    in.key = t.key;
    in.everRead = t.everRead;
    in.readiness = t.lostSinceMs != 0 ? 0 : t.readiness;
    in.flags = t.flags;
    // The FSD this guard set is its own sequence's doing, not a new cause.
    if (fsdSetHere.count(t.key) != 0) in.flags.forcedShutdown = false;
    if (t.key == forcedKey) {
      in.everRead = true;
      in.readiness = kReadinessReady;
      in.flags.forcedShutdown = true;
    }
    in.testRunning = t.testRunning;
    in.runtimeS = t.runtimeS;
    in.onBatteryForMs = t.onBatterySinceMs == 0 ? 0 : static_cast<int64_t>(nowMs - t.onBatterySinceMs);
    in.lostForMs = t.lostSinceMs == 0 ? 0 : static_cast<int64_t>(nowMs - t.lostSinceMs);
    inputs.push_back(in);
  }
  return inputs;
}

std::vector<StageMember> GuardNode::StillUp(uint64_t nowMs) const {
  std::vector<StageMember> up;
  for (const KnownGuard& guard : guards) {
    if (!guard.registered || nowMs - guard.lastSeenMs > kRegistrationLifetimeMs) continue;
    const Sequence::MemberState state = sequence.StateOf(guard.name);
    if (state != Sequence::MemberState::Waiting && state != Sequence::MemberState::Told) continue;
    up.push_back(StageMember{guard.stage, guard.leadTimeS});
  }
  // This machine: the primary goes last, after every stage.
  const uint32_t ownStage = settings.role == Role::Primary ? UINT32_MAX : settings.stage;
  up.push_back(StageMember{ownStage, settings.leadTimeS});
  return up;
}

void GuardNode::Evaluate(uint64_t nowMs) {
  last = Decide(Inputs(nowMs, std::string()), StillUp(nowMs), settings.policy);
  lastWhy.resize(last.ups.size());
  for (size_t i = 0; i < last.ups.size(); ++i) {
    const std::string said = std::string(last.ups[i].critical ? "critical" : "not critical") +
                             " (" + ReasonName(last.ups[i].reason) + ")";
    if (said == lastWhy[i]) continue;
    lastWhy[i] = said;
    Log(last.ups[i].key + ": " + said + ": " + last.ups[i].why);
  }
  if (settings.role == Role::Primary) {
    EvaluatePrimary(nowMs, last);
  } else {
    EvaluateSecondary(nowMs, last);
  }
}

void GuardNode::EvaluatePrimary(uint64_t nowMs, const Decision& decision) {
  const UpsVerdict* critical = nullptr;
  bool allOnLine = true;
  for (const UpsVerdict& verdict : decision.ups) {
    if (verdict.critical && critical == nullptr) critical = &verdict;
    if (verdict.reason != Reason::OnLine) allOnLine = false;
  }
  if (critical != nullptr && !sequence.Running() && sequence.GetPhase() != Sequence::Phase::Done) {
    std::vector<Member> members;
    for (KnownGuard& guard : guards) {
      if (!guard.registered || nowMs - guard.lastSeenMs > kRegistrationLifetimeMs) continue;
      bool fed = false;
      for (const std::string& key : guard.ups) fed = fed || key == critical->key;
      if (fed) members.push_back(Member{guard.name, guard.stage, guard.leadTimeS});
    }
    causeKey = critical->key;
    Log(LogKind::ShutdownStarted, "shutdown sequence started: " + critical->key + ": " + critical->why + " (" +
        std::to_string(members.size()) + " guards to tell)");
    lastAction = "sequence running";
    Execute(nowMs, sequence.Start(nowMs, members, causeKey + ": " + critical->why), false);
  } else if (sequence.Running() && allOnLine && critical == nullptr) {
    if (sequence.PowerBack(nowMs)) {
      Log(LogKind::PowerBack,
          "power back on every UPS: the sequence stops; the stages not told yet and this "
          "machine stay up, machines told already stay down until their UPS restarts them");
      lastAction = "sequence stopped: power back";
    }
  }
  // A rehearsal counts no upsd logins: it never logged in.
  if (rehearsal != nullptr) Execute(nowMs, rehearsal->Step(nowMs, 0), true);
  if (!sequence.Running()) {
    if (sequence.GetPhase() == Sequence::Phase::Idle || sequence.GetPhase() == Sequence::Phase::Stopped) {
      lastAction = decision.shutDown ? "shut down" : "stay up";
    }
    return;
  }
  // upsd's logins besides this guard's, counted on the worker's thread:
  // until the first count comes, someone is taken to be logged in.
  int others = 0;
  if (sequence.GetPhase() == Sequence::Phase::HostSync && !hostSyncLogged) {
    hostSyncLogged = true;
    Log("every stage down: waiting up to " + std::to_string(settings.sequence.hostSyncMs / 1000) +
        " s for upsd's other logins (HOSTSYNC)");
  }
  if (sequence.GetPhase() == Sequence::Phase::HostSync && upsd != nullptr && upsdLoggedIn) {
    upsd->CountLogins();
    others = upsdLogins < 0 ? 1 : upsdLogins - 1;
  }
  Execute(nowMs, sequence.Step(nowMs, others), false);
}

void GuardNode::EvaluateSecondary(uint64_t nowMs, const Decision& decision) {
  if (ownStarted) {
    lastAction = "shutting down";
    return;
  }
  if (!decision.shutDown) {
    mustGoUnreachedSinceMs = 0;
    waitingLogged = false;
    lastAction = "stay up";
    return;
  }
  // FSD at upsd with no primary of ours to order it: a upsd primary has
  // decided already, and a secondary goes at once, as upsmon's do.
  if (primaryTried && !PrimaryReachable(nowMs)) {
    for (const UpsVerdict& verdict : decision.ups) {
      if (verdict.critical && verdict.reason == Reason::ForcedShutdown) {
        RunOwn("FSD at upsd for " + verdict.key + " and no primary of ours " +
               (settings.primary.empty() ? std::string("configured") : "answers"));
        return;
      }
    }
  }
  if (PrimaryReachable(nowMs)) {
    mustGoUnreachedSinceMs = 0;
    lastAction = "wait for the primary's order";
    if (!waitingLogged) {
      Log("this machine must go (" + decision.why + "): waiting for the order of " +
          settings.primary);
      waitingLogged = true;
    }
    return;
  }
  // Without a primary of ours, upsd's primary is waited for: its FSD.
  const std::string primary =
      settings.primary.empty() ? std::string("upsd's primary") : settings.primary;
  if (mustGoUnreachedSinceMs == 0) {
    mustGoUnreachedSinceMs = nowMs;
    Log(LogKind::PrimaryLost, "this machine must go (" + decision.why + ") and " +
        (settings.primary.empty() ? "upsd's primary has not set FSD"
                                  : settings.primary + " cannot be reached") +
        ": going on its own after " + std::to_string(settings.hostSyncMs / 1000) +
        " s (HOSTSYNC)");
  }
  lastAction = "go on its own after HOSTSYNC";
  if (nowMs - mustGoUnreachedSinceMs >= settings.hostSyncMs) {
    RunOwn("the primary " + primary + " is out of reach and " + decision.why);
  }
}

void GuardNode::Execute(uint64_t nowMs, const std::vector<Action>& actions, bool rehearsing) {
  const std::string commandLine = CommandLine(settings.command);
  bool finished = false;
  for (const Action& action : actions) {
    if (rehearsing) {
      switch (action.kind) {
        case ActionKind::SetFsd:
          Log(LogKind::Rehearsal, "rehearsal: FSD would be set at upsd" +
              (settings.upsdUser.empty() ? std::string(" (it is not: no --upsd-user)") : ""));
          break;
        case ActionKind::Tell:
          for (const std::string& node : action.nodes) Tell(node, true);
          Log(LogKind::Rehearsal, "rehearsal: stage " + std::to_string(action.stage) + " told (" +
              std::to_string(action.nodes.size()) + " guards)");
          break;
        case ActionKind::WriteFlag:
          Log(LogKind::Rehearsal, "rehearsal: the power-down flag " + settings.powerDownFlag + " would be written");
          break;
        case ActionKind::RunOwnCommand:
          Log(LogKind::Rehearsal, "rehearsal: this machine would run " + commandLine);
          finished = true;
          break;
      }
      continue;
    }
    switch (action.kind) {
      case ActionKind::SetFsd: {
        if (settings.upsdUser.empty()) {
          Log(LogKind::FsdSet, "FSD not set at upsd for " + causeKey +
                                   " (no --upsd-user): plain upsmon secondaries are not told");
          break;
        }
        // Its answer comes as a task; the FSD is ours from now on, so that
        // it is no new cause once UPSWatch tells it.
        fsdSetHere.insert(causeKey);
        upsdLoggedIn = false;
        upsdLogins = -1;
        const std::string key = causeKey;
        upsd = std::make_unique<UpsdWorker>(
            key, settings.upsdUser, settings.upsdPassword,
            [this, key](const UpsdWorker::Outcome& outcome) {
              upsdLoggedIn = outcome.loggedIn;
              if (!outcome.fsdTried) {
                upsdLogins = outcome.logins;
                return;
              }
              if (outcome.fsdSet) {
                Log(LogKind::FsdSet, "FSD set at upsd for " + key);
              } else {
                Log(LogKind::FsdSet, "FSD not set for " + key + ": " + outcome.error);
              }
            });
        if (!upsd->Started()) {
          Log(LogKind::FsdSet, "FSD not set for " + key + ": no thread for the upsd session");
        } else {
          upsd->SetFsd();
        }
        break;
      }
      case ActionKind::Tell:
        for (const std::string& node : action.nodes) Tell(node, false);
        Log(LogKind::StageTold, "stage " + std::to_string(action.stage) + " told (" +
            std::to_string(action.nodes.size()) + " guards)");
        break;
      case ActionKind::WriteFlag: {
        const int fd = open(settings.powerDownFlag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        static const char text[] = "upsguard: power down the UPS after this machine's shutdown\n";
        if (fd < 0 || write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1) ||
            fsync(fd) != 0) {
          Log(LogKind::PowerDownFlag, "cannot write the power-down flag " + settings.powerDownFlag + " (" +
              strerror(errno) + "): the UPS will not be told to cut its load");
        } else {
          Log(LogKind::PowerDownFlag, "power-down flag written: " + settings.powerDownFlag);
        }
        if (fd >= 0) close(fd);
        break;
      }
      case ActionKind::RunOwnCommand: {
        // The cause stands for this machine as an order would for a guard.
        const Decision own = Decide(Inputs(nowMs, causeKey), StillUp(nowMs), settings.policy);
        if (own.shutDown) {
          RunOwn("every stage is down");
        } else {
          Log("every stage is down; this machine stays up: " + own.why);
        }
        break;
      }
    }
  }
  if (finished) FinishRehearsal(nowMs);
}

void GuardNode::FinishRehearsal(uint64_t nowMs) {
  if (rehearsalAsker != nullptr) {
    for (const TimelineEntry& entry : rehearsal->Timeline()) {
      AddField(rehearsalAsker, true, kFieldTimeline,
               std::to_string(entry.atMs - rehearsalStartMs) + " " + entry.what);
    }
    rehearsalAsker->status = kGuardOk;
    if (SendReply(rehearsalAsker) == 0) delete rehearsalAsker;
    rehearsalAsker = nullptr;
  }
  Log(LogKind::Rehearsal, "rehearsal over after " + std::to_string(nowMs - rehearsalStartMs) + " ms");
  rehearsal.reset();
}

void GuardNode::Tell(const std::string& node, bool rehearsing) {
  auto* command = new CallbackCommand(GuardOrderCommand, alive, [this, node, rehearsing](Command* done) {
    const uint64_t now = NowMs();
    Sequence* told = rehearsing ? rehearsal.get() : &sequence;
    if (told == nullptr) return;
    // No node by that name (or no responders) cannot be told; one that did
    // not answer in time may have taken the order all the same, and is
    // waited for as a told guard.
    if (done->status == StatusTimedOut) {
      Log(node + " did not answer the order in time: waiting for it, at most its lead time "
                 "and the margin");
      return;
    }
    const bool reached = done->status != StatusSendFailed && done->status != kGuardRefused;
    if (done->status == kGuardRefused) {
      Log(node + " refused the order: it does not take " + settings.node + " as its primary");
    } else if (!reached) {
      Log(node + " cannot be reached with the order: going on without it");
    } else if (done->status == kGuardDeclined) {
      Log(node + " stays up: another UPS still feeds it");
    }
    told->Answered(node, now, done->status == kGuardOk, reached);
    Evaluate(now);
  });
  command->SetTargetName(node.c_str());
  command->SetTimeoutMs(kRequestTimeoutMs);
  AddField(command, false, kFieldUps, rehearsing ? settings.ups[0] : causeKey);
  if (rehearsing) AddField(command, false, kFieldRehearsal, "1");
  PostCommand(command, 1, 0);
}

void GuardNode::RunOwn(const std::string& reason) {
  if (ownStarted) return;
  ownStarted = true;
  lastAction = "shutting down";
  Log(LogKind::CommandStarted,
      "shutting down this machine: " + reason + "; running " + CommandLine(settings.command));
  std::string error;
  const bool started = run.Start(
      settings.command, [this](const std::string& out) { Log("command: " + Printable(out)); },
      [this](int code, int signal) {
        Log(LogKind::CommandEnded, signal != 0 ? "the shutdown command ended by signal " + std::to_string(signal)
                        : "the shutdown command exited with code " + std::to_string(code));
      },
      &error);
  if (!started) Log(LogKind::CommandEnded, "cannot run the shutdown command: " + error);
  if (settings.role == Role::Secondary) Report("down", false, false);
}

void GuardNode::Report(const char* state, bool wait, bool rehearsing) {
  if (settings.primary.empty()) return;
  const std::string what = state;
  auto* command = new CallbackCommand(GuardReportCommand, alive, [this, what](Command* done) {
    if (done->status != kGuardOk) {
      Log("the primary " + settings.primary + " did not take the report '" + what + "' (" +
          (done->status == kGuardRefused ? std::string("refused") : "no answer") + ")");
    }
  });
  command->SetTargetName(settings.primary.c_str());
  command->SetTimeoutMs(wait ? 1000 : kRequestTimeoutMs);
  AddField(command, false, kFieldState, what);
  if (rehearsing) AddField(command, false, kFieldRehearsal, "1");
  if (wait) {
    SendCommand(command);
    delete command;
  } else {
    PostCommand(command, 1, 0);
  }
}

void GuardNode::Register(uint64_t nowMs) {
  if (settings.primary.empty() || registerOut ||
      (lastRegisterSentMs != 0 && nowMs - lastRegisterSentMs < kRegisterPeriodMs)) {
    return;
  }
  registerOut = true;
  lastRegisterSentMs = nowMs;
  auto* command = new CallbackCommand(GuardRegisterCommand, alive, [this](Command* done) {
    registerOut = false;
    primaryTried = true;
    const uint64_t now = NowMs();
    if (done->status == kGuardOk) {
      if (primaryOkMs == 0) Log("registered with the primary " + settings.primary);
      primaryOkMs = now;
      primaryRefusedUs = false;
    } else {
      if (done->status == kGuardRefused && !primaryRefusedUs) {
        Log("the primary " + settings.primary + " refuses this guard: add --guard " +
            settings.node + "::" + (IpcLocalSysName() ? IpcLocalSysName() : "") + " to it");
        primaryRefusedUs = true;
      }
      if (primaryOkMs != 0 && done->status != StatusTimedOut) {
        Log(LogKind::PrimaryLost, "the primary " + settings.primary + " cannot be reached");
        primaryOkMs = 0;
      }
    }
    Evaluate(now);
  });
  command->SetTargetName(settings.primary.c_str());
  command->SetTimeoutMs(kRequestTimeoutMs);
  AddField(command, false, kFieldStage, std::to_string(settings.stage));
  AddField(command, false, kFieldLeadS, std::to_string(settings.leadTimeS));
  for (const std::string& key : settings.ups) AddField(command, false, kFieldUps, key);
  PostCommand(command, 1, 0);
}

bool GuardNode::PrimaryReachable(uint64_t nowMs) const {
  return primaryOkMs != 0 && nowMs - primaryOkMs <= kPrimaryLostMs;
}

GuardNode::KnownGuard* GuardNode::FindGuard(const std::string& sender) {
  std::string head, system;
  SplitNodeName(sender, &head, &system);
  for (KnownGuard& guard : guards) {
    if (guard.head == head && guard.system == system) return &guard;
  }
  return nullptr;
}

bool GuardNode::IsPrimary(const std::string& sender) const {
  std::string head, system, primaryHead, primarySystem;
  SplitNodeName(sender, &head, &system);
  SplitNodeName(settings.primary, &primaryHead, &primarySystem);
  return head == primaryHead && system == primarySystem;
}

int GuardNode::OnCommand(Command* command) {
  if (subscription->OnCommand(command) != 0) return 1;
  const uint64_t now = NowMs();
  // Loading a request swaps its names: the sender is its target.
  const std::string sender = command->TargetName() == nullptr ? "" : command->TargetName();
  switch (command->code) {
    case GuardRegisterCommand: OnRegister(command, sender, now); break;
    case GuardReportCommand: OnReport(command, sender, now); break;
    case GuardOrderCommand: OnOrder(command, sender, now); break;
    case GuardStatusCommand: OnStatus(command, now); break;
    case GuardRehearseCommand: OnRehearse(command, now); break;
    default: command->status = kGuardUnknownCommand; break;
  }
  return 1;
}

void GuardNode::OnRegister(Command* command, const std::string& sender, uint64_t nowMs) {
  if (settings.role != Role::Primary) {
    command->status = kGuardNotPrimary;
    return;
  }
  KnownGuard* guard = FindGuard(sender);
  std::vector<std::pair<std::string, std::string>> fields;
  if (guard == nullptr) {
    command->status = kGuardRefused;
    if (refusedSenders.insert(sender).second) {
      Log(LogKind::Refused, "refused the registration of " + Printable(sender) +
          ": not a guard of this primary (add it with --guard)");
    }
    return;
  }
  if (!Fields(*command, &fields)) {
    command->status = kGuardBadRequest;
    return;
  }
  uint64_t stage = guard->stage, lead = guard->leadTimeS;
  std::vector<std::string> ups;
  for (const auto& [name, value] : fields) {
    if ((name == kFieldStage && !upswatch::ParseDecimal(value, 1000, &stage)) ||
        (name == kFieldLeadS && !upswatch::ParseDecimal(value, 86400, &lead))) {
      command->status = kGuardBadRequest;
      return;
    }
    if (name == kFieldUps) ups.push_back(value);
  }
  const bool changed = !guard->registered || guard->stage != stage || guard->leadTimeS != lead ||
                       guard->ups != ups || nowMs - guard->lastSeenMs > kRegistrationLifetimeMs;
  guard->registered = true;
  guard->lastSeenMs = nowMs;
  guard->stage = static_cast<uint32_t>(stage);
  guard->leadTimeS = static_cast<uint32_t>(lead);
  guard->ups = ups;
  if (changed) {
    Log("guard " + guard->name + " registered: stage " + std::to_string(stage) + ", lead time " +
        std::to_string(lead) + " s");
  }
  command->status = kGuardOk;
}

void GuardNode::OnReport(Command* command, const std::string& sender, uint64_t nowMs) {
  KnownGuard* guard = settings.role == Role::Primary ? FindGuard(sender) : nullptr;
  std::vector<std::pair<std::string, std::string>> fields;
  if (guard == nullptr) {
    command->status = kGuardRefused;
    Log(LogKind::Refused, "refused a report from " + Printable(sender) + ": not a guard of this primary");
    return;
  }
  std::string state;
  bool rehearsing = false;
  if (!Fields(*command, &fields)) {
    command->status = kGuardBadRequest;
    return;
  }
  for (const auto& [name, value] : fields) {
    if (name == kFieldState) state = value;
    if (name == kFieldRehearsal) rehearsing = value == "1";
  }
  if (rehearsing) {
    if (rehearsal != nullptr && (state == "down" || state == "gone")) {
      if (state == "down") rehearsal->Down(guard->name, nowMs);
      if (state == "gone") rehearsal->Gone(guard->name, nowMs);
      Log(LogKind::Rehearsal, "rehearsal: guard " + guard->name + " reports " + state);
    }
    command->status = kGuardOk;
    Evaluate(nowMs);
    return;
  }
  if (state == "down") {
    sequence.Down(guard->name, nowMs);
    Log(LogKind::StageDown, "guard " + guard->name + " reports down (its command runs)");
  } else if (state == "gone") {
    sequence.Gone(guard->name, nowMs);
    guard->registered = false;
    Log(LogKind::StageDown, "guard " + guard->name + " reports gone");
  } else {
    command->status = kGuardBadRequest;
    return;
  }
  command->status = kGuardOk;
  Evaluate(nowMs);
}

void GuardNode::OnOrder(Command* command, const std::string& sender, uint64_t nowMs) {
  if (settings.role != Role::Secondary || !IsPrimary(sender)) {
    command->status = kGuardRefused;
    Log(LogKind::Refused, "refused an order to shut down from " + Printable(sender) + ": " +
        (settings.role != Role::Secondary ? std::string("a primary takes no orders")
         : settings.primary.empty()        ? std::string("this guard has no primary of ours")
                                           : "only " + settings.primary + " may give it"));
    return;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  if (!Fields(*command, &fields)) {
    command->status = kGuardBadRequest;
    return;
  }
  std::string key;
  bool rehearsing = false;
  for (const auto& [name, value] : fields) {
    if (name == kFieldUps) key = value;
    if (name == kFieldRehearsal) rehearsing = value == "1";
  }
  const Decision ordered = Decide(Inputs(nowMs, key), StillUp(nowMs), settings.policy);
  if (!ordered.shutDown) {
    command->status = kGuardDeclined;
    Log("the primary orders a shutdown for " + Printable(key) + ", but this machine stays up: " +
        ordered.why);
    return;
  }
  command->status = kGuardOk;
  if (rehearsing) {
    Log(LogKind::Rehearsal, "rehearsal: ordered by " + settings.primary + " for " +
                                Printable(key) + ": this machine would run " +
                                CommandLine(settings.command));
    // Its machine would be gone at once: the rehearsal waits for no one.
    Report("down", false, true);
    Report("gone", false, true);
    return;
  }
  orderedByPrimary = true;
  RunOwn("ordered by " + settings.primary + " for " + Printable(key));
}

void GuardNode::OnRehearse(Command* command, uint64_t nowMs) {
  if (settings.role != Role::Primary) {
    command->status = kGuardNotPrimary;
    return;
  }
  if (sequence.Running() || sequence.GetPhase() == Sequence::Phase::Done || rehearsal != nullptr) {
    command->status = kGuardBusy;
    return;
  }
  std::vector<Member> members;
  for (const KnownGuard& guard : guards) {
    if (guard.registered && nowMs - guard.lastSeenMs <= kRegistrationLifetimeMs) {
      members.push_back(Member{guard.name, guard.stage, guard.leadTimeS});
    } else {
      Log(LogKind::Rehearsal, "rehearsal: guard " + guard.name + " is not registered: it would not be told");
    }
  }
  Log(LogKind::Rehearsal, "rehearsal of the shutdown sequence: " + std::to_string(members.size()) + " guards");
  rehearsal = std::make_unique<Sequence>(settings.sequence);
  rehearsalStartMs = nowMs;
  command->flags |= FlagDeferReply;
  rehearsalAsker = command;
  Execute(nowMs, rehearsal->Start(nowMs, members, "rehearsal"), true);
  if (rehearsal != nullptr) Execute(nowMs, rehearsal->Step(nowMs, 0), true);
}

void GuardNode::OnStatus(Command* command, uint64_t nowMs) {
  Evaluate(nowMs);
  AddField(command, true, kFieldNode, settings.node);
  AddField(command, true, kFieldRole, settings.role == Role::Primary ? "primary" : "secondary");
  if (settings.role == Role::Secondary) AddField(command, true, kFieldPrimary, settings.primary);
  AddField(command, true, kFieldStage, std::to_string(settings.stage));
  AddField(command, true, kFieldLeadS, std::to_string(settings.leadTimeS));
  AddField(command, true, kFieldAction, lastAction);
  AddField(command, true, kFieldWhy, last.why);
  if (settings.role == Role::Primary) {
    static const char* const phases[] = {"idle", "stages", "host_sync", "final_delay", "done", "stopped"};
    AddField(command, true, kFieldPhase, phases[static_cast<int>(sequence.GetPhase())]);
  }
  for (const UpsVerdict& verdict : last.ups) {
    AddField(command, true, kFieldUps, verdict.key);
    AddField(command, true, kFieldCritical, verdict.critical ? "1" : "0");
    AddField(command, true, kFieldReason, ReasonName(verdict.reason));
    AddField(command, true, kFieldWhy, verdict.why);
  }
  for (const KnownGuard& guard : guards) {
    AddField(command, true, kFieldGuard, guard.name);
    const bool up = guard.registered && nowMs - guard.lastSeenMs <= kRegistrationLifetimeMs;
    AddField(command, true, kFieldStage, up ? std::to_string(guard.stage) : "");
    AddField(command, true, kFieldLeadS, up ? std::to_string(guard.leadTimeS) : "");
    AddField(command, true, kFieldState,
             sequence.GetPhase() == Sequence::Phase::Idle
                 ? (up ? "registered" : "not registered")
                 : MemberStateName(sequence.StateOf(guard.name)));
  }
  for (const TimelineEntry& entry : sequence.Timeline()) {
    AddField(command, true, kFieldTimeline, std::to_string(entry.atMs) + " " + entry.what);
  }
  command->status = kGuardOk;
}

}  // namespace upsguard
