#pragma once

#include <cstdint>
#include <string>
#include <vector>

// When a UPS is critical and when this machine must shut down: one pure
// function of plain values, so that every rule is tested on its own with
// explicit times. The program only gathers the inputs and acts on the answer.
namespace upsguard {

// The readiness UPSWatch reports for a UPS whose data is fresh.
constexpr int kReadinessReady = 302;

// What ups.status says, word by word (OL, OB, LB, FSD, CAL, TEST).
struct StatusFlags {
  bool onLine = false;
  bool onBattery = false;
  bool lowBattery = false;
  bool forcedShutdown = false;
  bool calibrating = false;
  bool testing = false;
};
// The flags of an ups.status value; unknown words are ignored.
StatusFlags ParseStatus(const std::string& status);
// Whether ups.test.result says that a test is running now.
bool TestRunning(const std::string& testResult);

// One UPS as the policy sees it. The flags and runtime are the latest that
// were read, also while the data is lost.
struct UpsInput {
  std::string key;
  bool everRead = false;    // false: no reading yet since the guard started
  int readiness = kReadinessReady;
  StatusFlags flags;
  bool testRunning = false;  // ups.test.result
  int64_t runtimeS = -1;     // battery.runtime; -1: not reported
  int64_t onBatteryForMs = 0;  // since the flags first said OB; 0 on line
  int64_t lostForMs = 0;       // since the data was lost; 0 while ready
};

// A machine that is still up and fed by the UPSes, with its stage and how
// long it needs to shut down. This machine is one of them.
struct StageMember {
  uint32_t stage = 0;
  uint32_t leadTimeS = 0;
};

struct PolicySettings {
  uint32_t debounceMs = 5000;     // a shorter time on battery is a blip
  uint32_t deadTimeMs = 15000;    // DEADTIME: data lost this long while on battery
  uint32_t maxOnBatteryMs = 0;    // 0: no limit
  uint32_t marginS = 10;          // added to every stage's lead time
  uint32_t minSupplies = 1;       // 0: watch only
};

enum class Reason {
  // Critical.
  ForcedShutdown,   // FSD
  LowBattery,       // OB and LB
  RuntimeShort,     // runtime below what the stages still up need
  OnBatteryTooLong, // beyond maxOnBatteryMs
  DataLostOnBattery,// data lost for DEADTIME, last known on battery
  // Not critical.
  OnLine,
  Blip,             // on battery for less than the debounce time
  BatteryTest,      // CAL, TEST or a test running, without LB
  Waiting,          // on battery, enough runtime
  DataLostOnLine,   // data lost, last known on line (or never read)
  DataLostWaiting,  // data lost on battery for less than DEADTIME
};

struct UpsVerdict {
  std::string key;
  bool critical = false;
  Reason reason = Reason::OnLine;
  std::string why;  // one line for people: "on battery 12 s, runtime 600 s, ..."
};

struct Decision {
  std::vector<UpsVerdict> ups;  // in the order of the input
  uint32_t nonCritical = 0;
  uint32_t needS = 0;           // what the stages still up need
  bool shutDown = false;        // fewer than minSupplies UPSes are non-critical
  std::string why;
};

// The time the stages still up need, one after the other: per stage, its
// longest lead time plus the margin.
uint32_t NeededSeconds(const std::vector<StageMember>& stillUp, uint32_t marginS);

// The verdict on every UPS and on the machine. Nothing is kept between
// calls: the durations in the inputs carry the history.
Decision Decide(const std::vector<UpsInput>& ups, const std::vector<StageMember>& stillUp,
                const PolicySettings& settings);

// The stable name of a reason ("low_battery").
const char* ReasonName(Reason reason);

}  // namespace upsguard
