#pragma once

#include <cstdint>
#include <string_view>

// What UPSGuard nodes say to one another and to upsguard-query. Items are
// "name=value" fields, as UPSWatch's (upswatch/protocol.h: MakeField,
// ParseField). docs/upsguard.md shows them.
namespace upsguard {

constexpr const char* kNodeName = "UPSGuard";

// A secondary to its primary, every kRegisterPeriodMs: stage, lead_s and
// one ups field per UPS that feeds it. Status 0 when the primary knows it.
constexpr uint32_t GuardRegisterCommand = 0x5201;
// The primary to a guard: shut down, for the UPS in the ups field
// (rehearsal=1: log what would run instead). Status 0 obeyed, kGuardDeclined
// when another UPS still feeds the machine, kGuardRefused when the sender
// is not this guard's primary.
constexpr uint32_t GuardOrderCommand = 0x5202;
// A told guard to its primary: state=down (its command started) or
// state=gone (its node ends now).
constexpr uint32_t GuardReportCommand = 0x5203;
// Anyone to a guard: what it would do now and why (see docs/upsguard.md).
constexpr uint32_t GuardStatusCommand = 0x5204;
// Anyone to the primary: run the whole sequence with every command, the
// FSD and the flag file replaced by a log line, across all its guards
// (their orders and reports carry rehearsal=1). Answered once it is over,
// with one timeline field per step: "MS TEXT", MS from its start.
constexpr uint32_t GuardRehearseCommand = 0x5205;

constexpr uint32_t kGuardOk = 0;
constexpr uint32_t kGuardUnknownCommand = 1;
constexpr uint32_t kGuardBadRequest = 2;
constexpr uint32_t kGuardRefused = 3;   // not from this guard's primary, or not a known guard
constexpr uint32_t kGuardDeclined = 4;  // this machine stays up
constexpr uint32_t kGuardNotPrimary = 5;
constexpr uint32_t kGuardBusy = 6;      // a sequence or a rehearsal runs

constexpr std::string_view kFieldStage = "stage";
constexpr std::string_view kFieldLeadS = "lead_s";
constexpr std::string_view kFieldUps = "ups";
constexpr std::string_view kFieldRehearsal = "rehearsal";
constexpr std::string_view kFieldState = "state";
constexpr std::string_view kFieldRole = "role";
constexpr std::string_view kFieldNode = "node";
constexpr std::string_view kFieldPrimary = "primary";
constexpr std::string_view kFieldCritical = "critical";
constexpr std::string_view kFieldReason = "reason";
constexpr std::string_view kFieldWhy = "why";
constexpr std::string_view kFieldAction = "action";
constexpr std::string_view kFieldGuard = "guard";
constexpr std::string_view kFieldPhase = "phase";
constexpr std::string_view kFieldTimeline = "timeline";

constexpr uint32_t kRegisterPeriodMs = 1000;
// A primary that answered no registration for this long counts as unreachable.
constexpr uint32_t kPrimaryLostMs = 3000;
// A guard that has not registered for this long is left out of the plan: a
// guard busy for a moment is still told.
constexpr uint32_t kRegistrationLifetimeMs = 10000;
constexpr uint32_t kRequestTimeoutMs = 2000;

}  // namespace upsguard
