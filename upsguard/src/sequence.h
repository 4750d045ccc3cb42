#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The primary's shutdown sequence as a pure state machine: it is told what
// happened (with the time) and answers what to do, so that every wait is
// tested by passing times instead of sleeping. The node around it sends the
// orders, talks to upsd and runs the commands.
namespace upsguard {

struct SequenceSettings {
  uint32_t marginS = 10;         // beyond a guard's lead time before the next stage goes
  uint32_t hostSyncMs = 15000;   // HOSTSYNC: at most this long for upsd's other logins to go
  uint32_t finalDelayMs = 5000;  // FINALDELAY: before this machine's own command
};

// A guard that the sequence shuts down.
struct Member {
  std::string node;
  uint32_t stage = 0;
  uint32_t leadTimeS = 0;
};

enum class ActionKind {
  SetFsd,         // set FSD at upsd for the critical UPS
  Tell,           // order the nodes (one stage) to shut down
  WriteFlag,      // write the power-down flag file
  RunOwnCommand,  // this machine's shutdown command
};

struct Action {
  ActionKind kind = ActionKind::SetFsd;
  uint32_t stage = 0;              // Tell
  std::vector<std::string> nodes;  // Tell
};

struct TimelineEntry {
  uint64_t atMs = 0;  // on the clock the sequence is given
  std::string what;
};

class Sequence {
 public:
  enum class Phase { Idle, Stages, HostSync, FinalDelay, Done, Stopped };
  enum class MemberState { Waiting, Told, Down, Gone, Declined, Unreachable, TimedOut };

  explicit Sequence(SequenceSettings settings) : settings(settings) {}

  // Starts the sequence (Idle or Stopped only; otherwise nothing): FSD,
  // then the lowest stage's orders, in the actions returned. The members
  // are the guards fed by the critical UPS; this machine is not one of them.
  std::vector<Action> Start(uint64_t nowMs, std::vector<Member> members,
                            const std::string& cause);
  // What a told guard answered: obeyed (its command runs), declined (its
  // machine stays up: another UPS still feeds it), or unreachable (no node
  // by that name, no responders). False for a node that was not told.
  bool Answered(const std::string& node, uint64_t nowMs, bool obeyed, bool reached);
  // A told guard reports its command started, or that it is going now
  // (its node ends). False for a node that was not told.
  bool Down(const std::string& node, uint64_t nowMs);
  bool Gone(const std::string& node, uint64_t nowMs);
  // The power is back: stops the sequence before the next stage, or this
  // machine, is told; machines told already go on. True when it stopped.
  bool PowerBack(uint64_t nowMs);
  // Whatever became due by nowMs: the next stage, the end of HOSTSYNC (when
  // otherLogins, upsd's logins besides this guard's, is 0 or below, or the
  // wait is over; judged only by a step made in HOSTSYNC, so the caller
  // counts logins only then) and of FINALDELAY, the flag file and this
  // machine's command.
  std::vector<Action> Step(uint64_t nowMs, int otherLogins);

  Phase GetPhase() const { return phase; }
  bool Running() const { return phase == Phase::Stages || phase == Phase::HostSync ||
                                phase == Phase::FinalDelay; }
  uint32_t CurrentStage() const { return currentStage; }
  MemberState StateOf(const std::string& node) const;
  const std::vector<TimelineEntry>& Timeline() const { return timeline; }
  // When a guard's wait ends at the latest (told + lead time + margin).
  uint64_t DeadlineOf(const std::string& node) const;

 private:
  struct Entry {
    Member member;
    MemberState state = MemberState::Waiting;
    uint64_t toldAtMs = 0;
  };
  Entry* Find(const std::string& node);
  const Entry* Find(const std::string& node) const;
  bool Finished(const Entry& entry, uint64_t nowMs) const;
  // Tells the lowest stage not told yet, or goes on to HOSTSYNC.
  void Advance(uint64_t nowMs, std::vector<Action>* actions);
  void Note(uint64_t nowMs, std::string what);

  const SequenceSettings settings;
  Phase phase = Phase::Idle;
  std::vector<Entry> entries;
  uint32_t currentStage = 0;
  uint64_t phaseStartMs = 0;
  std::vector<TimelineEntry> timeline;
};

const char* MemberStateName(Sequence::MemberState state);

}  // namespace upsguard
