#pragma once

#include <vector>

#include "upswatch_metrics/page.h"

// Two UPSes as a node would see them during an outage on one of them while
// the other's upsd went quiet.
inline std::vector<upswatch_metrics::UpsMetrics> TwoUpses() {
  upswatch_metrics::UpsMetrics onBattery;
  onBattery.key = "rack@127.0.0.1:3493";
  onBattery.description = "Rack \"A\"\\left";
  onBattery.readiness = 302;
  onBattery.ageMs = 420;
  onBattery.variables = {
      {"battery.charge", "87"},       {"battery.runtime", "1260"},
      {"battery.voltage", "26.4"},    {"input.voltage", "0.0"},
      {"input.frequency", "49.9"},    {"output.voltage", "230.1"},
      {"ups.load", "23"},             {"ups.realpower", "140"},
      {"ups.temperature", "31.5"},    {"ups.status", "OB DISCHRG"},
      {"ups.model", "Smart 1500"},    {"ups.mfr", "Maker"},
      {"ups.serial", "AS1234"},       {"driver.name", "usbhid-ups"},
      {"ups.beeper.status", "enabled"}, {"input.transfer.reason", "input voltage out of range"},
  };
  onBattery.hasHistory = true;
  onBattery.history.transfersToBattery = 3;
  onBattery.history.onBatterySeconds = 754.5;
  onBattery.history.onBatterySinceUnixMs = 1797750000123;
  onBattery.history.lastOutageSeconds = 42;
  onBattery.history.lastTransferReason = "input voltage out of range";

  upswatch_metrics::UpsMetrics stale;
  stale.key = "closet@[::1]:3493";
  stale.description = "Closet\nsecond line";
  stale.readiness = 303;
  stale.ageMs = 61000;
  stale.variables = {{"battery.charge", "100"}, {"ups.load", "7"}, {"ups.status", "OL CHRG"}};
  stale.hasHistory = true;

  return {onBattery, stale};
}
