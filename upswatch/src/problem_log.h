#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ups_set.h"

// Tells the operator what is wrong with each UPS: one line when upswatch
// first sees it and one whenever its problem changes, on stderr or, when
// stderr is the journal's stream, in the journal with a MESSAGE_ID of its
// own and the UPS's key as a field.
namespace upswatch {

// The journal's MESSAGE_ID of these lines.
inline constexpr const char* kProblemMessageId = "6f1c2b7d5a9e4c03b8d2e4a17f60c95b";

// The line told when a UPS's published state goes from before to after, or
// empty when there is nothing new to tell: the first state published
// (first), and every change of its problem (a problem that clears says so).
std::string ProblemLine(const std::string& key, const Reading& before, const Reading& after,
                        bool first);

class ProblemLog : public UpsObserver {
 public:
  // ups must outlive the log; the log adds itself as an observer.
  explicit ProblemLog(UpsSet* ups);
  void OnPublished(size_t index, const Reading& before, const Reading& after) override;

 private:
  UpsSet* const ups;
  const bool journal;
  std::vector<bool> told;  // per UPS: its first state was told
};

}  // namespace upswatch
