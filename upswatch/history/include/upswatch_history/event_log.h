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
  // A fault of the history itself (the file cannot be written, or can be
  // again), for whoever runs upswatch; error says which. On the node's
  // thread. By default a line on stderr.
  virtual void Problem(const std::string& text, bool error);
};

// The systemd journal when stderr is the journal's stream (JOURNAL_STREAM
// names stderr's device and inode), else one line to stderr. Decided once,
// at construction.
class SystemLog : public EventLog {
 public:
  SystemLog();
  void Write(const Event& event) override;
  void Problem(const std::string& text, bool error) override;
  bool ToJournal() const { return journal; }

 private:
  bool journal = false;
};

// Whether journalStream ("device:inode", as systemd sets JOURNAL_STREAM; may
// be null) names the file open on fd.
bool StreamIsJournal(const char* journalStream, int fd);

// The line written to stderr: time, key, kind, seq, durable and the message, with
// control characters from upsd written as \xNN so an event is one line.
std::string EventLine(const Event& event);

}  // namespace upswatch_history
