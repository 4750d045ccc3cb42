#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upswatch_http/http_server.h"

// The open Server-Sent Events streams of the web page, and their bounds: at
// most maxStreams at once, and at most maxPendingBytes waiting for each
// reader. A reader that falls further behind is cut (its browser reconnects
// with the id of the last event it had and misses nothing); what it would
// have held is never kept, so a stalled reader costs a bounded amount of
// memory. Everything on the serving thread.
namespace upswatch_web {

struct StreamLimits {
  size_t maxStreams = 32;
  size_t maxPendingBytes = 256 * 1024;
};

class EventStreams {
 public:
  explicit EventStreams(StreamLimits limits) : limits(limits) {}
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;
  ~EventStreams();  // ends every stream

  // A new stream that sends initial first; its reader has had the events up
  // to seq sentThrough. endAfterInitial: the stream ends once initial is
  // out (a resume with more to send than one answer holds: the reader
  // comes back for the rest). Null when maxStreams are open: the caller
  // refuses the request.
  std::shared_ptr<upswatch_http::HttpStream> Open(std::string initial, uint64_t sentThrough,
                                                  bool endAfterInitial = false);
  // Sends text, one or more whole messages, to every stream; an event with
  // seq (not 0) only to those that have not had it.
  void Send(const std::string& text, uint64_t seq = 0);
  // Ends every stream once what it has is out.
  void EndAll();
  // Streams open now.
  size_t Count();
  // The bytes that wait for their readers, over all streams.
  size_t HeldBytes() const;
  // Streams cut so far for holding too much.
  uint64_t CutCount() const { return cut; }
  const StreamLimits& Limits() const { return limits; }

 private:
  class Stream;
  void Forget();  // drops the streams whose connection is gone
  const StreamLimits limits;
  std::vector<std::shared_ptr<Stream>> streams;
  uint64_t cut = 0;
};

// One Server-Sent Events message: "id:" when id is not 0, "event:" when
// event is not empty, and data (one line: JSON) ended by a blank line.
std::string SseMessage(uint64_t id, const char* event, const std::string& data);
// The value of a Last-Event-ID header: false for one that is not a plain
// decimal number (no sign, no spaces, at most 19 digits).
bool ParseEventId(const char* text, uint64_t* id);

}  // namespace upswatch_web
