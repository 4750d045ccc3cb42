#include "upswatch_history/event_log.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "printable/printable.h"

namespace upswatch_history {

bool StreamIsJournal(const char* journalStream, int fd) {
  if (!journalStream || !*journalStream) return false;
  unsigned long long device = 0, inode = 0;
  int used = 0;
  if (std::sscanf(journalStream, "%llu:%llu%n", &device, &inode, &used) != 2 ||
      journalStream[used] != '\0') {
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string EventLine(const Event& event) {
  const time_t seconds = static_cast<time_t>(event.timeMs / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char stamp[40];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(event.timeMs % 1000));
  const std::string raw = std::string(stamp) + " upswatch event " + KindName(event.kind) +
                          " seq=" + std::to_string(event.seq) +
                          " durable=" + (event.durable ? "1" : "0") + " " + EventMessage(event);
  return printable::Escaped(raw);
}

SystemLog::SystemLog() : journal(StreamIsJournal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) {}

void SystemLog::Write(const Event& event) {
  if (journal) {
    const std::string message = EventMessage(event);
    const int rc = sd_journal_send(
        "MESSAGE=%s", message.c_str(), "MESSAGE_ID=%s", KindMessageId(event.kind),
        "PRIORITY=%d", KindPriority(event.kind), "UPS_KEY=%s", event.key.c_str(),
        "UPSWATCH_EVENT=%s", KindName(event.kind), "UPSWATCH_SEQ=%" PRIu64, event.seq,
        "UPSWATCH_DETAIL=%s", event.detail.c_str(), "UPSWATCH_DURABLE=%d", event.durable ? 1 : 0,
        nullptr);
    if (rc >= 0) return;
    // The journal went away: the event still gets told.
  }
  const std::string line = EventLine(event) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void EventLog::Problem(const std::string& text, bool) {
  std::fprintf(stderr, "upswatch: %s\n", text.c_str());
}

void SystemLog::Problem(const std::string& text, bool error) {
  if (journal && sd_journal_send("MESSAGE=upswatch: %s", text.c_str(), "PRIORITY=%d",
                                 error ? 3 : 5, "UPSWATCH_HISTORY=%s",
                                 error ? "degraded" : "kept", nullptr) >= 0) {
    return;
  }
  EventLog::Problem(text, error);
}

}  // namespace upswatch_history
