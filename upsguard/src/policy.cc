#include "policy.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace upsguard {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int64_t Seconds(int64_t ms) { return ms / 1000; }

UpsVerdict Judge(const UpsInput& in, uint32_t needS, const PolicySettings& settings) {
  UpsVerdict verdict;
  verdict.key = in.key;
  auto set = [&verdict](bool critical, Reason reason, std::string why) {
    verdict.critical = critical;
    verdict.reason = reason;
    verdict.why = std::move(why);
  };
  const bool lost = !in.everRead || in.readiness != kReadinessReady;
  const StatusFlags& f = in.flags;
  // FSD is latched at upsd and set by whoever runs the sequence: it always
  // counts, also when it is the last thing read before the data was lost.
  if (in.everRead && f.forcedShutdown) {
    set(true, Reason::ForcedShutdown, "forced shutdown (FSD) set at upsd");
  } else if (lost) {
    if (in.everRead && f.onBattery && in.lostForMs >= settings.deadTimeMs) {
      set(true, Reason::DataLostOnBattery,
          "no data for " + std::to_string(Seconds(in.lostForMs)) +
              " s, last known on battery (DEADTIME " +
              std::to_string(settings.deadTimeMs / 1000) + " s)");
    } else if (in.everRead && f.onBattery) {
      set(false, Reason::DataLostWaiting,
          "no data for " + std::to_string(Seconds(in.lostForMs)) +
              " s, last known on battery: critical after " +
              std::to_string(settings.deadTimeMs / 1000) + " s");
    } else {
      set(false, Reason::DataLostOnLine,
          in.everRead ? "no data for " + std::to_string(Seconds(in.lostForMs)) +
                            " s, last known on line"
                      : "no data yet");
    }
  } else if (!f.onBattery) {
    set(false, Reason::OnLine, "on line");
  } else if (f.lowBattery) {
    // upsd's own threshold is the last moment: no debounce, no test holds it back.
    set(true, Reason::LowBattery, "on battery and low battery");
  } else if (f.calibrating || f.testing || in.testRunning) {
    set(false, Reason::BatteryTest, "on battery during a battery test or calibration");
  } else if (in.onBatteryForMs < settings.debounceMs) {
    set(false, Reason::Blip,
        "on battery " + std::to_string(Seconds(in.onBatteryForMs)) + " s, under the " +
            std::to_string(settings.debounceMs / 1000) + " s debounce");
  } else if (settings.maxOnBatteryMs != 0 && in.onBatteryForMs >= settings.maxOnBatteryMs) {
    set(true, Reason::OnBatteryTooLong,
        "on battery " + std::to_string(Seconds(in.onBatteryForMs)) + " s, the limit is " +
            std::to_string(settings.maxOnBatteryMs / 1000) + " s");
  } else {
    std::string head = "on battery " + std::to_string(Seconds(in.onBatteryForMs)) + " s, ";
    if (in.runtimeS < 0) {
      set(false, Reason::Waiting, head + "runtime not reported: waiting for low battery");
    } else if (in.runtimeS < static_cast<int64_t>(needS)) {
      set(true, Reason::RuntimeShort,
          head + "runtime " + std::to_string(in.runtimeS) + " s, stages still up need " +
              std::to_string(needS) + " s");
    } else {
      set(false, Reason::Waiting,
          head + "runtime " + std::to_string(in.runtimeS) + " s, stages still up need " +
              std::to_string(needS) + " s: waiting");
    }
  }
  return verdict;
}

}  // namespace

StatusFlags ParseStatus(const std::string& status) {
  StatusFlags flags;
  std::istringstream words(status);
  for (std::string word; words >> word;) {
    if (word == "OL") flags.onLine = true;
    if (word == "OB") flags.onBattery = true;
    if (word == "LB") flags.lowBattery = true;
    if (word == "FSD") flags.forcedShutdown = true;
    if (word == "CAL") flags.calibrating = true;
    if (word == "TEST") flags.testing = true;
  }
  return flags;
}

bool TestRunning(const std::string& testResult) {
  return Lower(testResult).find("in progress") != std::string::npos;
}

uint32_t NeededSeconds(const std::vector<StageMember>& stillUp, uint32_t marginS) {
  std::map<uint32_t, uint32_t> longest;
  for (const StageMember& member : stillUp) {
    uint32_t& lead = longest[member.stage];
    lead = std::max(lead, member.leadTimeS);
  }
  uint32_t total = 0;
  for (const auto& [stage, lead] : longest) total += lead + marginS;
  return total;
}

Decision Decide(const std::vector<UpsInput>& ups, const std::vector<StageMember>& stillUp,
                const PolicySettings& settings) {
  Decision decision;
  decision.needS = NeededSeconds(stillUp, settings.marginS);
  std::string critical;
  for (const UpsInput& in : ups) {
    decision.ups.push_back(Judge(in, decision.needS, settings));
    const UpsVerdict& verdict = decision.ups.back();
    if (!verdict.critical) {
      ++decision.nonCritical;
    } else if (critical.empty()) {
      critical = verdict.key + ": " + verdict.why;
    }
  }
  if (settings.minSupplies == 0) {
    decision.why = "watch only (min-supplies 0)";
    return decision;
  }
  decision.shutDown = decision.nonCritical < settings.minSupplies;
  decision.why = std::to_string(decision.nonCritical) + " of " + std::to_string(ups.size()) +
                 " UPSes good, " + std::to_string(settings.minSupplies) + " needed";
  if (decision.shutDown && !critical.empty()) decision.why += "; " + critical;
  return decision;
}

const char* ReasonName(Reason reason) {
  switch (reason) {
    case Reason::ForcedShutdown: return "forced_shutdown";
    case Reason::LowBattery: return "low_battery";
    case Reason::RuntimeShort: return "runtime_short";
    case Reason::OnBatteryTooLong: return "on_battery_too_long";
    case Reason::DataLostOnBattery: return "data_lost_on_battery";
    case Reason::OnLine: return "on_line";
    case Reason::Blip: return "blip";
    case Reason::BatteryTest: return "battery_test";
    case Reason::Waiting: return "waiting";
    case Reason::DataLostOnLine: return "data_lost_on_line";
    case Reason::DataLostWaiting: return "data_lost_waiting";
  }
  return "unknown";
}

}  // namespace upsguard
