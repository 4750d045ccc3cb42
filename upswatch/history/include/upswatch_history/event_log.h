#pragma once

#include <string>

#include "upswatch_history/event.h"

// Where each event is told as it happens, beside the history file.
namespace upswatch_history {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Called on the node's thread, after the event is stored (seq set) or
  // when it could not be.
  virtual void Write(const Event& event) = 0;
};

// The systemd journal when stderr is the journal's stream (JOURNAL_STREAM
// names stderr's device and inode), else one line to stderr. Decided once,
// at construction.
class SystemLog : public EventLog {
 public:
  SystemLog();
  void Write(const Event& event) override;
  bool ToJournal() const { return journal; }

 private:
  bool journal = false;
};

// Whether journalStream ("device:inode", as systemd sets JOURNAL_STREAM; may
// be null) names the file open on fd.
bool StreamIsJournal(const char* journalStream, int fd);

// The line written to stderr: time, key, kind, seq and the message, with
// control characters from upsd written as \xNN so an event is one line.
std::string EventLine(const Event& event);

}  // namespace upswatch_history
