#pragma once

// How far a UPS's readings can be trusted. The numbers are the ones the
// agent's readiness attribute and upswatch's records carry, so they never
// change.
namespace ups_reading {

constexpr int kDriverNotConnected = 301;  // upsd answers, its driver does not (or is starting)
constexpr int kReady = 302;               // fresh data from a connected driver
constexpr int kNoData = 303;              // data stale, or upsd stopped answering

// Results of UpsConnection's Connect and Value. The agent hands them on as
// its own results, so these numbers never change either.
constexpr int kOk = 0;
constexpr int kErrConnect = 2;     // upsd not reached within the bound
constexpr int kErrUnknownUps = 3;  // upsd reached, but the UPS is not there
constexpr int kErrNoValue = 6;     // the UPS lacks the variable, or nothing was read yet

}  // namespace ups_reading
