#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "settings.h"
#include "ups_reading/ups_connection.h"

// The watched UPSes: for each, its key, the latest reading and what
// subscribers were last given ("published"), with the rule that decides when
// a new reading is worth publishing.
namespace upswatch {

using ups_reading::Reading;

// upswatch's "now" in ms: the platform's clock, the one its ticks and the IPC
// time-outs go by, so a stepped clock moves leases, ages, the numeric
// interval and readiness together with the timers.
inline int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicMs()); }

// How a new reading differs from the published one.
enum class ChangeKind {
  None,   // nothing a subscriber would see
  Small,  // only numbers, each by less than the threshold: publish at the interval
  Now,    // publish at once
};

// The jitter rule. Now: the readiness, the description or the problem
// differ; ups.status or ups.alarm changed; a value that is not a number (in
// either reading) changed; a variable appeared or went; a number moved by at
// least max(1, 2% of |published|). Small: some number moved by less. Age and
// version are not compared.
ChangeKind CompareReadings(const Reading& published, const Reading& latest);

// A number as upsd writes them: decimal, optional sign, fraction and
// exponent, nothing around it, finite.
bool ParseNumber(std::string_view text, double* value);

// Told of every change of a UPS's published state, on the node's thread.
class UpsObserver {
 public:
  virtual ~UpsObserver() = default;
  virtual void OnPublished(size_t index, const Reading& before, const Reading& after) = 0;
};

struct UpsState {
  WatchedUps ups;
  Reading latest;            // the latest snapshot; what snapshots answer
  int64_t latestTakenMs = 0; // when it was taken (platform::MonotonicMs)
  uint64_t latestSerial = 0; // counts the updates of latest: what a view kept of it is stale
  Reading published;         // what subscribers were last given
  int64_t publishedMs = 0;   // when it was published
};

// Lives on the node's thread; only the connections' own threads run beside it.
class UpsSet {
 public:
  // numericIntervalMs: how long small numeric moves may wait.
  UpsSet(std::vector<WatchedUps> ups, int64_t numericIntervalMs);
  UpsSet(const UpsSet&) = delete;
  UpsSet& operator=(const UpsSet&) = delete;
  ~UpsSet() = default;

  // Makes one connection per UPS (connecting and reconnecting by itself,
  // logging in when user is not empty) and starts their threads. False, with
  // the reason in *error, when the change signal or a thread cannot be had.
  // The connections are never destroyed (see UpsConnection): they and the
  // signal outlive this object on purpose.
  bool StartConnections(uint32_t readPeriodMs, const std::string& user,
                        const std::string& password, std::string* error);
  // The change signal's descriptor (readable while changes are unseen); -1
  // before StartConnections.
  int SignalDescriptor() const;
  // Drains the signal and takes a snapshot of every connection whose
  // reading may differ from the latest (a glance tells), and of each whose
  // small change waits for its interval; each goes through Update. Nothing
  // without connections.
  void Poll(int64_t nowMs);

  // A new reading of UPS index taken at nowMs: kept as the latest, and
  // published when the jitter rule says so (observers are then told).
  void Update(size_t index, const Reading& reading, int64_t nowMs);

  // Observers are told in the order added; they must outlive the set.
  void AddObserver(UpsObserver* observer) { observers.push_back(observer); }

  size_t Size() const { return states.size(); }
  const UpsState& State(size_t index) const { return states[index]; }
  // The latest reading's age at nowMs; -1 when there never was an answer.
  int64_t AgeMs(size_t index, int64_t nowMs) const;

  // A client's name of a UPS to its index. kWatchOk; kWatchBadRequest when
  // the text is not a UPS name; kWatchUnknownUps when no UPS has that key
  // (name@host means port 3493) or bare name; kWatchAmbiguousUps when a bare
  // name is that of more than one.
  uint32_t Resolve(std::string_view text, size_t* index) const;

 private:
  std::vector<UpsState> states;
  const int64_t numericIntervalMs;
  std::vector<UpsObserver*> observers;
  ups_reading::ChangeSignal* signal = nullptr;          // never destroyed
  std::vector<ups_reading::UpsConnection*> connections; // never destroyed
  // Per UPS: the glance at its connection before the latest snapshot, and
  // whether Update held a small change back for the interval.
  std::vector<ups_reading::Glance> glances;
  std::vector<bool> heldBack;
};

}  // namespace upswatch
