#include "problem_log.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "printable/printable.h"
#include "upswatch_history/event_log.h"

namespace upswatch {

std::string ProblemLine(const std::string& key, const Reading& before, const Reading& after,
                        bool first) {
  if (!first && before.problem == after.problem) return std::string();
  const std::string code = std::to_string(after.readiness);
  if (after.problem.empty()) {
    return key + " (" + code + "): readable" + (first ? "" : " again, the problem is gone");
  }
  return key + " (" + code + "): " + after.problem;
}

ProblemLog::ProblemLog(UpsSet* ups)
    : ups(ups),
      journal(upswatch_history::StreamIsJournal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)),
      told(ups->Size(), false) {
  ups->AddObserver(this);
}

void ProblemLog::OnPublished(size_t index, const Reading& before, const Reading& after) {
  const std::string& key = ups->State(index).ups.key;
  const bool first = index < told.size() && !told[index];
  if (first) told[index] = true;
  const std::string line = printable::Escaped(ProblemLine(key, before, after, first));
  if (line.empty()) return;
  if (journal) {
    // Warning while something is wrong, notice when it is readable again.
    const int rc = sd_journal_send(
        "MESSAGE=upswatch: %s", line.c_str(), "MESSAGE_ID=%s", kProblemMessageId,
        "PRIORITY=%d", after.problem.empty() ? 5 : 4, "UPS_KEY=%s", key.c_str(),
        "UPSWATCH_READINESS=%d", after.readiness, "UPSWATCH_PROBLEM=%s", after.problem.c_str(),
        nullptr);
    if (rc >= 0) return;
    // The journal went away: the line still gets told.
  }
  std::fprintf(stderr, "upswatch: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace upswatch
