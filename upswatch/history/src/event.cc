#include "upswatch_history/event.h"

#include <chrono>

namespace upswatch_history {

namespace {

struct KindInfo {
  EventKind kind;
  const char* name;
  const char* messageId;
  int priority;
  const char* text;  // for EventMessage
};

// Syslog levels, as the journal takes them.
constexpr int kAlert = 1, kCritical = 2, kWarning = 4, kNotice = 5, kInfo = 6;

// In the enum's order (checked by the tests through KindFromName).
constexpr KindInfo kKinds[kEventKindCount] = {
    {EventKind::OnLine, "on_line", "1c29d0d426f0489fb3a9f2a824f8cc41", kNotice, "on line"},
    {EventKind::OnLineCleared, "on_line_cleared", "2cb992eb93de452caa78066cef035be4", kNotice,
     "no longer on line"},
    {EventKind::OnBattery, "on_battery", "e781ecd1b6d84374b33df2845f47556e", kWarning,
     "on battery"},
    {EventKind::OnBatteryCleared, "on_battery_cleared", "b4acccc6422b45079eb8304e8f46b317",
     kNotice, "back on mains"},
    {EventKind::LowBattery, "low_battery", "05216fe4d81a40fcb9a0dfe51df3c0ef", kCritical,
     "battery low"},
    {EventKind::LowBatteryCleared, "low_battery_cleared", "2e540c8f70de4050b4df7bf6a3d3fb11",
     kNotice, "battery no longer low"},
    {EventKind::ReplaceBattery, "replace_battery", "4b3c227d4983401f85ca87a2bb011ccc", kWarning,
     "battery needs replacing"},
    {EventKind::ReplaceBatteryCleared, "replace_battery_cleared",
     "8090f3c0d70441609eea458840ebffc3", kNotice, "battery no longer needs replacing"},
    {EventKind::Calibrating, "calibrating", "69660d55874142eb9772505ca4b26cd5", kNotice,
     "calibrating"},
    {EventKind::CalibratingCleared, "calibrating_cleared", "c6cd42da98dc4b739b9bfb294c883521",
     kNotice, "calibration ended"},
    {EventKind::Bypass, "bypass", "819d0e11b43947d1af96fb02ce64a0cd", kWarning, "on bypass"},
    {EventKind::BypassCleared, "bypass_cleared", "5a312c1d544f4c5b8a90eea2f9f8a5f1", kNotice,
     "no longer on bypass"},
    {EventKind::Overload, "overload", "c2fc10c42a1e43ee82f8ae31a78c8d7a", kWarning,
     "overloaded"},
    {EventKind::OverloadCleared, "overload_cleared", "36b84741f0dc45499211cb6763dc3259", kNotice,
     "no longer overloaded"},
    {EventKind::ForcedShutdown, "forced_shutdown", "856d04cf8a244ca89eea3c6b316c2045", kAlert,
     "forced shutdown"},
    {EventKind::ForcedShutdownCleared, "forced_shutdown_cleared",
     "afc4eb9d05ad49f9839f2b848715084b", kNotice, "forced shutdown cleared"},
    {EventKind::Alarm, "alarm", "7a18d36c92ff46cfac0e2a001882b9e5", kWarning, "alarm"},
    {EventKind::AlarmCleared, "alarm_cleared", "93789d96b6fc4b588a87d31405624692", kNotice,
     "alarm cleared"},
    {EventKind::DriverLost, "driver_lost", "e050cf3c82344a8aa6d441b01ba543a6", kWarning,
     "driver not connected"},
    {EventKind::DataStale, "data_stale", "065a8c39706f4d8ca83f5e41b63ac4ea", kWarning,
     "data stale or upsd gone"},
    {EventKind::DataBack, "data_back", "f181b9f72ee4433cae91abb2fe39a860", kNotice,
     "data fresh again"},
    {EventKind::Start, "start", "bf094c132d2b42d3b13b807e2cb372e1", kInfo, "watching started"},
    {EventKind::OnBatteryAtStart, "on_battery_at_start", "141b8e1e5dd54aaa819c0e9169388ddb",
     kWarning, "on battery at start"},
    {EventKind::Stop, "stop", "078c285a8026452b86b6b8e9d8403275", kInfo, "watching stopped"},
    {EventKind::OnBatteryContinues, "on_battery_continues", "5d0e6f3b9c2a4e71a8f4c6b2d9e07a13",
     kWarning, "still on battery at start: the outage goes on"},
    {EventKind::GuardShutdownStarted, "shutdown_started", "e3eaf93b705b443d9b5d65071e247f29",
     kCritical, "guard: shutdown sequence started"},
    {EventKind::GuardFsdSet, "fsd_set", "0d2fa47025fa4d42aa36e5567364d5ee", kWarning,
     "guard: FSD at upsd"},
    {EventKind::GuardStageTold, "stage_told", "a03a38e08ffd4e0abb07dcb8f49112e9", kWarning,
     "guard: a stage is told to shut down"},
    {EventKind::GuardStageDown, "stage_down", "199d4d59932946e4b4cec2fea7e7d953", kNotice,
     "guard: a machine is down"},
    {EventKind::GuardPowerdownFlag, "powerdown_flag", "3307db3b7a6146b9ab8bde088dc3b487", kWarning,
     "guard: power-down flag"},
};

const KindInfo& Info(EventKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// The status flags that are events, each with its set and cleared kind. OL
// and OB are each other's opposite; a change of both is told once, by OB.
struct FlagKinds {
  const char* flag;
  EventKind set;
  EventKind cleared;
};
constexpr FlagKinds kFlags[] = {
    {"OL", EventKind::OnLine, EventKind::OnLineCleared},
    {"OB", EventKind::OnBattery, EventKind::OnBatteryCleared},
    {"LB", EventKind::LowBattery, EventKind::LowBatteryCleared},
    {"RB", EventKind::ReplaceBattery, EventKind::ReplaceBatteryCleared},
    {"CAL", EventKind::Calibrating, EventKind::CalibratingCleared},
    {"BYPASS", EventKind::Bypass, EventKind::BypassCleared},
    {"OVER", EventKind::Overload, EventKind::OverloadCleared},
    {"FSD", EventKind::ForcedShutdown, EventKind::ForcedShutdownCleared},
    {"ALARM", EventKind::Alarm, EventKind::AlarmCleared},
};

const std::string* Variable(const Reading& reading, std::string_view name) {
  for (const auto& [n, value] : reading.variables) {
    if (n == name) return &value;
  }
  return nullptr;
}

std::string VariableOrEmpty(const Reading& reading, std::string_view name) {
  const std::string* value = Variable(reading, name);
  return value ? *value : std::string();
}

bool Has(const std::vector<std::string>& flags, std::string_view flag) {
  for (const std::string& f : flags) {
    if (f == flag) return true;
  }
  return false;
}

// What a set flag carries.
std::string SetDetail(EventKind kind, const Reading& reading) {
  if (kind == EventKind::OnBattery || kind == EventKind::OnBatteryAtStart ||
      kind == EventKind::OnBatteryContinues) {
    return VariableOrEmpty(reading, "input.transfer.reason");
  }
  if (kind == EventKind::Alarm) return VariableOrEmpty(reading, "ups.alarm");
  return {};
}

Event Make(const std::string& key, EventKind kind, int64_t nowMs, std::string detail) {
  Event event;
  event.timeMs = nowMs;
  event.key = key;
  event.kind = kind;
  event.detail = std::move(detail);
  return event;
}

// Never read: the node's published state before the first answer.
bool NeverRead(const Reading& reading) {
  return reading.variables.empty() && reading.upsName.empty();
}

}  // namespace

const char* KindName(EventKind kind) { return Info(kind).name; }

bool KindFromName(std::string_view name, EventKind* kind) {
  for (const KindInfo& info : kKinds) {
    if (name == info.name) {
      *kind = info.kind;
      return true;
    }
  }
  return false;
}

const char* KindMessageId(EventKind kind) { return Info(kind).messageId; }

int KindPriority(EventKind kind) { return Info(kind).priority; }

bool IsPowerEvent(EventKind kind) {
  // The end of an outage is stored as surely as its start, so that the
  // outage's length survives a crash right after mains came back.
  return kind == EventKind::OnBattery || kind == EventKind::OnBatteryCleared ||
         kind == EventKind::OnBatteryAtStart || kind == EventKind::LowBattery ||
         kind == EventKind::ForcedShutdown;
}

bool IsGuardEvent(EventKind kind) {
  return kind >= EventKind::GuardShutdownStarted && kind <= EventKind::GuardPowerdownFlag;
}

bool StatusFlags(const Reading& reading, std::vector<std::string>* flags) {
  flags->clear();
  const std::string* status = Variable(reading, "ups.status");
  if (!status || *status == "WAIT") return false;
  size_t i = 0;
  while (i < status->size()) {
    while (i < status->size() && (*status)[i] == ' ') ++i;
    size_t end = i;
    while (end < status->size() && (*status)[end] != ' ') ++end;
    if (end > i) flags->emplace_back(*status, i, end - i);
    i = end;
  }
  return true;
}

std::vector<Event> DetectChange(const std::string& key, const Reading& before,
                                const Reading& after, int64_t nowMs) {
  std::vector<Event> events = DetectReadiness(key, before, after, nowMs);
  for (Event& e : DetectFlags(key, before, after, nowMs)) events.push_back(std::move(e));
  return events;
}

std::vector<Event> DetectReadiness(const std::string& key, const Reading& before,
                                   const Reading& after, int64_t nowMs) {
  std::vector<Event> events;
  if (before.readiness != after.readiness) {
    if (after.readiness == 301) {
      events.push_back(Make(key, EventKind::DriverLost, nowMs, after.problem));
    } else if (after.readiness == 303) {
      events.push_back(Make(key, EventKind::DataStale, nowMs, after.problem));
    } else if (after.readiness == 302 && !NeverRead(before)) {
      // The first answer after start is not a recovery.
      events.push_back(Make(key, EventKind::DataBack, nowMs, {}));
    }
  }
  return events;
}

std::vector<Event> DetectFlags(const std::string& key, const Reading& before,
                               const Reading& after, int64_t nowMs) {
  std::vector<Event> events;
  std::vector<std::string> was, is;
  if (!StatusFlags(before, &was) || !StatusFlags(after, &is)) return events;
  const bool obComes = !Has(was, "OB") && Has(is, "OB");
  const bool obGoes = Has(was, "OB") && !Has(is, "OB");
  for (const FlagKinds& f : kFlags) {
    const bool had = Has(was, f.flag), has = Has(is, f.flag);
    const bool isOl = f.set == EventKind::OnLine;
    if (!had && has && !(isOl && obGoes)) {
      events.push_back(Make(key, f.set, nowMs, SetDetail(f.set, after)));
    } else if (had && !has && !(isOl && obComes)) {
      events.push_back(Make(key, f.cleared, nowMs, {}));
    } else if (had && has && f.set == EventKind::Alarm &&
               VariableOrEmpty(before, "ups.alarm") != VariableOrEmpty(after, "ups.alarm")) {
      events.push_back(Make(key, EventKind::Alarm, nowMs, SetDetail(EventKind::Alarm, after)));
    }
  }
  return events;
}

std::vector<Event> DetectStateFound(const std::string& key, const Reading& reading,
                                    int64_t nowMs, const Counters& stored) {
  std::vector<Event> events;
  std::vector<std::string> flags;
  if (!StatusFlags(reading, &flags)) return events;
  if (!Has(flags, "OB") && stored.onBatterySinceMs != 0) {
    events.push_back(Make(key, EventKind::OnBatteryCleared, nowMs,
                          "mains came back while upswatch was not running"));
  }
  for (const FlagKinds& f : kFlags) {
    if (f.set == EventKind::OnLine || !Has(flags, f.flag)) continue;
    EventKind kind = f.set;
    if (kind == EventKind::OnBattery) {
      kind = stored.onBatterySinceMs != 0 ? EventKind::OnBatteryContinues
                                          : EventKind::OnBatteryAtStart;
    }
    events.push_back(Make(key, kind, nowMs, SetDetail(kind, reading)));
  }
  return events;
}

void ApplyEvent(const Event& event, Counters* c) {
  if (event.seq != 0) c->lastSeq = event.seq;
  switch (event.kind) {
    case EventKind::OnBattery:
    case EventKind::OnBatteryAtStart:
      if (c->onBatterySinceMs != 0) return;  // the same outage goes on
      c->onBatterySinceMs = event.timeMs;
      c->lastTransferMs = event.timeMs;
      c->lastTransferReason = event.detail;
      ++c->transfersToBattery;
      return;
    case EventKind::OnBatteryCleared:
    case EventKind::OnLine:  // OL without OB going: OB had gone unseen
      if (c->onBatterySinceMs == 0) return;
      {
        // A wall clock set back must not make an outage negative.
        const int64_t length =
            event.timeMs > c->onBatterySinceMs ? event.timeMs - c->onBatterySinceMs : 0;
        c->onBatteryTotalMs += length;
        c->lastOutageMs = length;
        c->onBatterySinceMs = 0;
      }
      return;
    default:
      return;
  }
}

std::string EventMessage(const Event& event) {
  std::string text = event.key + ": " + Info(event.kind).text;
  if (!event.detail.empty()) {
    text += event.kind == EventKind::Start ? " (status " + event.detail + ")"
                                           : " (" + event.detail + ")";
  }
  return text;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace upswatch_history
