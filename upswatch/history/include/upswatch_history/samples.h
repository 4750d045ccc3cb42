#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Samples of a UPS's numeric values: the minimum, mean and maximum of each
// minute, and of each hour made from the minutes. The accumulator runs on
// the node's thread and touches no file; the store writes what it hands out.
namespace upswatch_history {

constexpr int64_t kMinuteS = 60;
constexpr int64_t kHourS = 3600;

// One minute or one hour of one variable of one UPS.
struct Sample {
  std::string ups;     // name@host:port
  std::string var;     // e.g. battery.charge
  int64_t startS = 0;  // Unix seconds at the start of the minute or hour
  double min = 0, mean = 0, max = 0;
  uint32_t count = 0;  // readings it was made of: the weight of its mean

  bool operator==(const Sample&) const = default;
};

// The period that holds unixS, as the Unix seconds of its start (floor, also
// before 1970).
inline int64_t PeriodStart(int64_t unixS, int64_t periodS) {
  const int64_t r = unixS % periodS;
  return unixS - (r < 0 ? r + periodS : r);
}

// The samples of one series folded into one of a longer period starting at
// startS: min of the minimums, max of the maximums, the mean weighted by
// count. count 0 when parts is empty or all counts are 0.
Sample CombineSamples(const std::vector<Sample>& parts, int64_t startS);

// Readings of each series gathered into minutes by the wall clock. A series
// is (ups, var).
class MinuteAccumulator {
 public:
  // A reading of the series at wall-clock nowMs. A reading of a later
  // minute than the one the series gathers finishes that one.
  void Add(const std::string& ups, const std::string& var, double value, int64_t nowMs);
  // Finishes every minute that ended by nowMs, and hands out all finished
  // minutes, oldest first per series; they are forgotten here.
  std::vector<Sample> TakeFinished(int64_t nowMs);
  // Series gathering a minute now.
  size_t Open() const { return open.size(); }

 private:
  struct Gathering {
    int64_t startS = 0;
    double min = 0, max = 0, sum = 0;
    uint32_t count = 0;
  };
  void Finish(const std::pair<std::string, std::string>& series, const Gathering& g);

  std::map<std::pair<std::string, std::string>, Gathering> open;
  std::vector<Sample> finished;
};

}  // namespace upswatch_history
