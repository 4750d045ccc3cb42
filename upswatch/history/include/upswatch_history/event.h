#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ups_reading/ups_connection.h"

// Power events of a UPS: what they are called, and how they are found in
// two successive published readings. Nothing here keeps state or touches a
// file: the detection is a function of its inputs, and the derived values
// of a UPS are a function of its events.
namespace upswatch_history {

using ups_reading::Reading;

// Stored by name, never by number: the names and message ids below are part
// of the file format and of what journal readers filter on; add kinds, never
// rename one.
enum class EventKind : uint8_t {
  OnLine,            // OL appeared (without OB going, which says the same)
  OnLineCleared,     // OL went (without OB coming)
  OnBattery,         // OB appeared: a transfer to battery
  OnBatteryCleared,  // OB went: mains is back
  LowBattery,        // LB
  LowBatteryCleared,
  ReplaceBattery,  // RB
  ReplaceBatteryCleared,
  Calibrating,  // CAL
  CalibratingCleared,
  Bypass,  // BYPASS
  BypassCleared,
  Overload,  // OVER
  OverloadCleared,
  ForcedShutdown,  // FSD
  ForcedShutdownCleared,
  Alarm,  // ALARM, or a new ups.alarm text while it is set
  AlarmCleared,
  DriverLost,  // readiness became 301
  DataStale,   // readiness became 303: data stale or upsd gone
  DataBack,    // readiness became 302 again
  Start,       // upswatch started watching the UPS
  OnBatteryAtStart,  // found on battery at start
  Stop,              // upswatch stopped
  // Found on battery at start while the history has the UPS on battery
  // since an earlier time: that outage goes on (not a transfer).
  OnBatteryContinues,
  // A shutdown guard's decisions about the UPS, written by the guard (its
  // node and words in the detail), not found in a reading.
  GuardShutdownStarted,  // its sequence started
  GuardFsdSet,           // FSD set at upsd, or why not
  GuardStageTold,        // a stage's guards were told to shut down
  GuardStageDown,        // a guard reported down or gone
  GuardPowerdownFlag,    // the power-down flag written, or why not
};

constexpr size_t kEventKindCount = static_cast<size_t>(EventKind::GuardPowerdownFlag) + 1;

// The stable name, e.g. "on_battery".
const char* KindName(EventKind kind);
// The kind of a stable name; false when there is none by that name.
bool KindFromName(std::string_view name, EventKind* kind);
// The journal's MESSAGE_ID of the kind: 32 lower-case hex digits.
const char* KindMessageId(EventKind kind);
// The journal priority (syslog levels: 1 alert .. 6 info).
int KindPriority(EventKind kind);
// Power events are committed to disk before anyone is told of them.
bool IsPowerEvent(EventKind kind);
// One of a guard's decisions: written by a guard, never found in a reading.
bool IsGuardEvent(EventKind kind);

struct Event {
  uint64_t seq = 0;     // assigned by the store; 0 when not stored
  int64_t timeMs = 0;   // wall clock, milliseconds since 1970
  std::string key;      // name@host:port
  EventKind kind = EventKind::Start;
  // On battery (also at start): input.transfer.reason, empty when the UPS
  // does not report one. Alarm: the ups.alarm text. Readiness: the reading's
  // problem. Start: the status found ("OL", or empty when not read yet).
  std::string detail;
  // In the history file when told; false when its commit failed or it is
  // not stored at all (it may still be kept later: see the store).
  bool durable = false;
};

// Derived values of one UPS, from its events in order (ApplyEvent).
struct Counters {
  int64_t onBatterySinceMs = 0;  // 0: not on battery
  int64_t lastTransferMs = 0;    // the latest transfer to battery; 0: none yet
  std::string lastTransferReason;
  uint64_t transfersToBattery = 0;
  int64_t onBatteryTotalMs = 0;  // over finished outages
  int64_t lastOutageMs = 0;      // the latest finished outage; 0: none yet
  uint64_t lastSeq = 0;          // the latest event of the UPS that was stored

  bool operator==(const Counters&) const = default;
};

// The status flags of a reading's ups.status, a space-separated token list.
// False when the reading has no ups.status, or only the WAIT that upsd
// shows until a driver that (re)connected sends its first data.
bool StatusFlags(const Reading& reading, std::vector<std::string>* flags);

// The events of one change of a UPS's published state at wall-clock nowMs:
// readiness changes, and the flags of ups.status set and cleared (compared
// only when both readings have ups.status), ALARM carrying ups.alarm.
std::vector<Event> DetectChange(const std::string& key, const Reading& before,
                                const Reading& after, int64_t nowMs);
// Its two parts: the readiness changes, and the flags (with ALARM's text).
std::vector<Event> DetectReadiness(const std::string& key, const Reading& before,
                                   const Reading& after, int64_t nowMs);
std::vector<Event> DetectFlags(const std::string& key, const Reading& before,
                               const Reading& after, int64_t nowMs);

// The events of the state found when watching starts, or at the first
// reading with ups.status after it: each flag that is set, OB as
// OnBatteryAtStart (OnBatteryContinues when the stored values have the UPS
// on battery already); and, when the stored values say on battery but the
// UPS is not, the end of that outage (mains came back while nobody watched).
std::vector<Event> DetectStateFound(const std::string& key, const Reading& reading,
                                    int64_t nowMs, const Counters& stored);

// The derived values after one event. A transfer to battery counts once per
// outage: OnBattery or OnBatteryAtStart while already on battery (an outage
// that went on while upswatch was down) continues it.
void ApplyEvent(const Event& event, Counters* counters);

// Time on battery up to nowMs: the finished outages and the one going on.
inline int64_t OnBatteryTotalMs(const Counters& c, int64_t nowMs) {
  return c.onBatteryTotalMs +
         (c.onBatterySinceMs != 0 && nowMs > c.onBatterySinceMs ? nowMs - c.onBatterySinceMs : 0);
}

// The text of the event for a person: "ups@host:3493: on battery (reason)".
std::string EventMessage(const Event& event);

// Milliseconds since 1970 by the wall clock.
int64_t WallClockMs();

}  // namespace upswatch_history
