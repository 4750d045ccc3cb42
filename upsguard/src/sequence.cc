#include "sequence.h"

#include <algorithm>

namespace upsguard {

std::vector<Action> Sequence::Start(uint64_t nowMs, std::vector<Member> members,
                                    const std::string& cause) {
  std::vector<Action> actions;
  if (phase != Phase::Idle && phase != Phase::Stopped) return actions;
  entries.clear();
  timeline.clear();
  for (Member& member : members) entries.push_back(Entry{std::move(member)});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.member.stage < b.member.stage;
  });
  phase = Phase::Stages;
  currentStage = 0;
  Note(nowMs, "shutdown started: " + cause);
  actions.push_back(Action{ActionKind::SetFsd, 0, {}});
  Advance(nowMs, &actions);
  return actions;
}

Sequence::Entry* Sequence::Find(const std::string& node) {
  for (Entry& entry : entries) {
    if (entry.member.node == node) return &entry;
  }
  return nullptr;
}

const Sequence::Entry* Sequence::Find(const std::string& node) const {
  return const_cast<Sequence*>(this)->Find(node);
}

bool Sequence::Answered(const std::string& node, uint64_t nowMs, bool obeyed, bool reached) {
  Entry* entry = Find(node);
  if (entry == nullptr || entry->state != MemberState::Told) return entry != nullptr;
  if (!reached) {
    entry->state = MemberState::Unreachable;
    Note(nowMs, node + " cannot be reached");
  } else if (!obeyed) {
    entry->state = MemberState::Declined;
    Note(nowMs, node + " stays up (another UPS feeds it)");
  }
  return true;
}

bool Sequence::Down(const std::string& node, uint64_t nowMs) {
  Entry* entry = Find(node);
  if (entry == nullptr) return false;
  if (entry->state == MemberState::Told) {
    entry->state = MemberState::Down;
    Note(nowMs, "stage " + std::to_string(entry->member.stage) + ": " + node + " down");
  }
  return true;
}

bool Sequence::Gone(const std::string& node, uint64_t nowMs) {
  Entry* entry = Find(node);
  if (entry == nullptr) return false;
  if (entry->state == MemberState::Told || entry->state == MemberState::Down) {
    entry->state = MemberState::Gone;
    Note(nowMs, "stage " + std::to_string(entry->member.stage) + ": " + node + " gone");
  }
  return true;
}

bool Sequence::PowerBack(uint64_t nowMs) {
  if (!Running()) return false;
  phase = Phase::Stopped;
  Note(nowMs, "power back: sequence stopped; machines told already stay down");
  return true;
}

uint64_t Sequence::DeadlineOf(const std::string& node) const {
  const Entry* entry = Find(node);
  if (entry == nullptr) return 0;
  return entry->toldAtMs + (uint64_t{entry->member.leadTimeS} + settings.marginS) * 1000;
}

bool Sequence::Finished(const Entry& entry, uint64_t nowMs) const {
  switch (entry.state) {
    case MemberState::Gone:
    case MemberState::Declined:
    case MemberState::Unreachable:
    case MemberState::TimedOut: return true;
    case MemberState::Waiting: return false;
    case MemberState::Told:
    case MemberState::Down: break;
  }
  return nowMs >= DeadlineOf(entry.member.node);
}

void Sequence::Advance(uint64_t nowMs, std::vector<Action>* actions) {
  for (const Entry& entry : entries) {
    if (entry.state != MemberState::Waiting) continue;
    Action tell{ActionKind::Tell, entry.member.stage, {}};
    for (Entry& same : entries) {
      if (same.state == MemberState::Waiting && same.member.stage == tell.stage) {
        same.state = MemberState::Told;
        same.toldAtMs = nowMs;
        tell.nodes.push_back(same.member.node);
      }
    }
    currentStage = tell.stage;
    std::string names;
    for (const std::string& node : tell.nodes) names += (names.empty() ? "" : ", ") + node;
    Note(nowMs, "stage " + std::to_string(tell.stage) + " told: " + names);
    actions->push_back(std::move(tell));
    return;
  }
  phase = Phase::HostSync;
  phaseStartMs = nowMs;
  Note(nowMs, "every stage down: waiting for upsd's other logins (HOSTSYNC)");
}

std::vector<Action> Sequence::Step(uint64_t nowMs, int otherLogins) {
  std::vector<Action> actions;
  // HOSTSYNC is judged from the next step on: the logins given with this
  // one were counted before the last stage had gone.
  const bool inHostSync = phase == Phase::HostSync;
  if (phase == Phase::Stages) {
    bool stageDone = true;
    for (Entry& entry : entries) {
      if (entry.member.stage != currentStage || entry.state == MemberState::Waiting) continue;
      if (!Finished(entry, nowMs)) {
        stageDone = false;
      } else if (entry.state == MemberState::Told || entry.state == MemberState::Down) {
        entry.state = MemberState::TimedOut;
        Note(nowMs, "stage " + std::to_string(currentStage) + ": " + entry.member.node +
                        " did not go within its lead time and margin: going on");
      }
    }
    if (stageDone) Advance(nowMs, &actions);
  }
  if (inHostSync &&
      (otherLogins <= 0 || nowMs - phaseStartMs >= settings.hostSyncMs)) {
    phase = Phase::FinalDelay;
    phaseStartMs = nowMs;
    Note(nowMs, otherLogins <= 0 ? "no other upsd logins: FINALDELAY"
                                 : "HOSTSYNC over with logins left: FINALDELAY");
  }
  if (phase == Phase::FinalDelay && nowMs - phaseStartMs >= settings.finalDelayMs) {
    phase = Phase::Done;
    Note(nowMs, "power-down flag written, this machine's command run");
    actions.push_back(Action{ActionKind::WriteFlag, 0, {}});
    actions.push_back(Action{ActionKind::RunOwnCommand, 0, {}});
  }
  return actions;
}

Sequence::MemberState Sequence::StateOf(const std::string& node) const {
  const Entry* entry = Find(node);
  return entry == nullptr ? MemberState::Waiting : entry->state;
}

void Sequence::Note(uint64_t nowMs, std::string what) {
  timeline.push_back(TimelineEntry{nowMs, std::move(what)});
}

const char* MemberStateName(Sequence::MemberState state) {
  switch (state) {
    case Sequence::MemberState::Waiting: return "waiting";
    case Sequence::MemberState::Told: return "told";
    case Sequence::MemberState::Down: return "down";
    case Sequence::MemberState::Gone: return "gone";
    case Sequence::MemberState::Declined: return "declined";
    case Sequence::MemberState::Unreachable: return "unreachable";
    case Sequence::MemberState::TimedOut: return "timed_out";
  }
  return "unknown";
}

}  // namespace upsguard
