#include "upswatch_history/samples.h"

#include <algorithm>

namespace upswatch_history {

Sample CombineSamples(const std::vector<Sample>& parts, int64_t startS) {
  Sample out;
  out.startS = startS;
  double weighted = 0;
  uint64_t count = 0;
  for (const Sample& s : parts) {
    if (s.count == 0) continue;
    if (count == 0) {
      out.ups = s.ups;
      out.var = s.var;
      out.min = s.min;
      out.max = s.max;
    }
    out.min = std::min(out.min, s.min);
    out.max = std::max(out.max, s.max);
    weighted += s.mean * s.count;
    count += s.count;
  }
  if (count == 0) return out;
  out.mean = weighted / static_cast<double>(count);
  // The mean of values in [min, max] stays there whatever the rounding.
  out.mean = std::clamp(out.mean, out.min, out.max);
  out.count = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  return out;
}

void MinuteAccumulator::Add(const std::string& ups, const std::string& var, double value,
                            int64_t nowMs) {
  const int64_t startS = PeriodStart(nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000, kMinuteS);
  auto key = std::make_pair(ups, var);
  auto it = open.find(key);
  if (it != open.end() && it->second.startS != startS) {
    // A reading of an earlier minute (the wall clock stepped back) also
    // ends the one gathered: each minute is handed out once.
    Finish(it->first, it->second);
    open.erase(it);
    it = open.end();
  }
  if (it == open.end()) {
    Gathering g;
    g.startS = startS;
    g.min = g.max = value;
    it = open.emplace(std::move(key), g).first;
    it->second.count = 0;
  }
  Gathering& g = it->second;
  g.min = std::min(g.min, value);
  g.max = std::max(g.max, value);
  g.sum += value;
  ++g.count;
}

void MinuteAccumulator::Finish(const std::pair<std::string, std::string>& series,
                               const Gathering& g) {
  Sample s;
  s.ups = series.first;
  s.var = series.second;
  s.startS = g.startS;
  s.min = g.min;
  s.max = g.max;
  s.count = g.count;
  s.mean = std::clamp(g.sum / g.count, g.min, g.max);
  finished.push_back(std::move(s));
}

std::vector<Sample> MinuteAccumulator::TakeFinished(int64_t nowMs) {
  const int64_t nowS = nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000;
  for (auto it = open.begin(); it != open.end();) {
    if (it->second.startS + kMinuteS <= nowS) {
      Finish(it->first, it->second);
      it = open.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<Sample> out;
  out.swap(finished);
  return out;
}

}  // namespace upswatch_history
