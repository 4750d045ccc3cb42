#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ups_reading/readiness.h"
#include "ups_set.h"

namespace upswatch {

using Variables = std::vector<std::pair<std::string, std::string>>;

// A reading as a connection would give it.
inline Reading MakeReading(Variables variables, int readiness = ups_reading::kReady,
                           std::string problem = "", int64_t ageMs = 100) {
  Reading reading;
  reading.readiness = readiness;
  reading.ageMs = ageMs;
  reading.upsName = "ups";
  reading.description = "Simulated UPS";
  reading.problem = std::move(problem);
  reading.variables = std::move(variables);
  return reading;
}

inline WatchedUps Ups(const std::string& text) {
  WatchedUps ups;
  ParseWatchedUps(text, &ups);
  return ups;
}

}  // namespace upswatch
