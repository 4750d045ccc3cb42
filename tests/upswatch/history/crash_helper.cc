// A upswatch stand-in for the crash tests: records through the history as
// the node does and says on stdout what it recorded, until it is killed.
//
//   history_crash_helper once DIR       start on line, one transfer, then wait
//   history_crash_helper loop DIR SEED  transfers and other events without end
//
// It prints "ready" or "notice: TEXT" after opening, and "durable SEQ" for
// each power event once the history told it as kept.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upswatch_history/history.h"

using namespace upswatch_history;

namespace {

class QuietLog : public EventLog {
 public:
  void Write(const Event&) override {}
};

Reading Status(const std::string& status) {
  Reading r;
  r.readiness = 302;
  r.upsName = "ups";
  r.variables = {{"ups.status", status}, {"input.transfer.reason", "blackout"}};
  return r;
}

// As the node does: a change with a power event is told once its commit
// ended, which this stand-in waits for; the others go on at once.
void Tell(History* history, const std::vector<Event>& recorded) {
  bool power = false;
  for (const Event& e : recorded) power = power || IsPowerEvent(e.kind);
  for (const Event& e : power ? history->Flush() : history->TakeSettled()) {
    if (IsPowerEvent(e.kind) && e.durable) {
      std::printf("durable %llu\n", static_cast<unsigned long long>(e.seq));
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Never outlive a test that lost track of this process.
  alarm(120);
  const std::string mode = argv[1];
  QuietLog log;
  History history(&log);
  std::string message;
  if (!history.Open(argv[2], HistorySettings(), &message)) {
    std::printf("failed: %s\n", message.c_str());
    return 1;
  }
  std::printf(message.empty() ? "ready\n" : "notice: %s\n", message.c_str());
  std::fflush(stdout);
  const std::string key = "ups@h:3493";
  if (mode == "once") {
    history.OnStart(key, Status("OL"), 1000);
    Tell(&history, history.OnPublished(key, Status("OL"), Status("OB"), 2000));
    pause();
    return 0;
  }
  srand(static_cast<unsigned>(argc > 3 ? atoi(argv[3]) : 1));
  std::string status = "OL";
  history.OnStart(key, Status(status), WallClockMs());
  while (true) {
    // Mostly events that are queued, now and then a transfer that waits.
    std::string next;
    if (rand() % 4 == 0) {
      next = status.rfind("OB", 0) == 0 ? "OL" : "OB";
    } else {
      next = status.find("RB") == std::string::npos ? status + " RB" : status.substr(0, 2);
    }
    Tell(&history, history.OnPublished(key, Status(status), Status(next), WallClockMs()));
    status = next;
  }
}
