#pragma once

#include <string>

// Where the guard's decisions go: the systemd journal, each kind with a
// MESSAGE_ID of its own, when stderr is the journal's stream; otherwise one
// line "upsguard: TEXT" on stderr.
namespace upsguard {

enum class LogKind {
  Note,             // anything else: no MESSAGE_ID
  GuardStarted,
  ShutdownStarted,  // a primary's sequence, or a secondary going on its own
  FsdSet,           // FSD set at upsd, or refused
  StageTold,
  StageDown,        // a guard reported down or gone
  PowerDownFlag,
  CommandStarted,   // this machine's shutdown command
  CommandEnded,
  Refused,          // an order, registration or report from someone else
  PowerBack,
  PrimaryLost,
  Rehearsal,
};

struct LogKindInfo {
  const char* name;       // stable: "stage_told"
  const char* messageId;  // 32 lower-case hex digits; null for Note
  int priority;           // syslog's
};
const LogKindInfo& InfoOf(LogKind kind);

// Decided once, from JOURNAL_STREAM and stderr (as upswatch decides).
void WriteLog(LogKind kind, const std::string& text);

}  // namespace upsguard
