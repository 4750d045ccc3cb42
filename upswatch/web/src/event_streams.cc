#include "upswatch_web/event_streams.h"

#include <algorithm>
#include <cstring>

namespace upswatch_web {

class EventStreams::Stream : public upswatch_http::HttpStream {
 public:
  Stream(std::string initial, uint64_t sentThrough, bool endAfterInitial)
      : pending(std::move(initial)), sentThrough(sentThrough), ending(endAfterInitial) {}

  long Pull(char* buffer, size_t max) override {
    const size_t n = std::min(max, pending.size() - offset);
    if (n == 0) {
      pending.clear();
      offset = 0;
      return ending ? -1 : 0;
    }
    std::memcpy(buffer, pending.data() + offset, n);
    offset += n;
    if (offset == pending.size()) {
      pending.clear();
      offset = 0;
    }
    return static_cast<long>(n);
  }

  // False when it would hold more than limit: the caller cuts it.
  bool Append(const std::string& text, size_t limit) {
    if (pending.size() - offset + text.size() > limit) return false;
    if (offset > 0 && offset * 2 > pending.size()) {
      pending.erase(0, offset);
      offset = 0;
    }
    pending += text;
    return true;
  }
  void Drop() {
    std::string().swap(pending);
    offset = 0;
  }

  std::string pending;
  size_t offset = 0;
  uint64_t sentThrough;
  bool ending;
  bool cut = false;  // for holding too much: gone at the library's next run
};

EventStreams::~EventStreams() {
  for (const std::shared_ptr<Stream>& stream : streams) stream->Cut();
}

std::shared_ptr<upswatch_http::HttpStream> EventStreams::Open(std::string initial,
                                                              uint64_t sentThrough,
                                                              bool endAfterInitial) {
  if (Count() >= limits.maxStreams) {
    // Readers that went while their streams waited leave their places.
    for (const std::shared_ptr<Stream>& stream : streams) {
      if (!stream->cut && stream->PeerClosed()) {
        stream->cut = true;
        stream->Cut();
      }
    }
    if (Count() >= limits.maxStreams) return nullptr;
  }
  auto stream = std::make_shared<Stream>(std::move(initial), sentThrough, endAfterInitial);
  streams.push_back(stream);
  return stream;
}

void EventStreams::Send(const std::string& text, uint64_t seq) {
  Forget();
  for (const std::shared_ptr<Stream>& stream : streams) {
    if (stream->ending || stream->cut) continue;
    if (seq != 0) {
      if (seq <= stream->sentThrough) continue;
      stream->sentThrough = seq;
    }
    if (!stream->Append(text, limits.maxPendingBytes)) {
      // Too far behind: what it missed waits in the history, not here.
      stream->Drop();
      stream->cut = true;
      stream->Cut();
      ++cut;
      continue;
    }
    stream->Wake();
  }
}

void EventStreams::EndAll() {
  for (const std::shared_ptr<Stream>& stream : streams) {
    stream->ending = true;
    stream->Wake();
  }
}

size_t EventStreams::Count() {
  Forget();
  // One cut is no longer served, though its connection may still close.
  return static_cast<size_t>(std::count_if(streams.begin(), streams.end(),
                                           [](const auto& s) { return !s->cut; }));
}

size_t EventStreams::HeldBytes() const {
  size_t held = 0;
  for (const std::shared_ptr<Stream>& stream : streams) held += stream->pending.size() - stream->offset;
  return held;
}

void EventStreams::Forget() {
  streams.erase(std::remove_if(streams.begin(), streams.end(),
                               [](const std::shared_ptr<Stream>& s) { return s->Gone(); }),
                streams.end());
}

std::string SseMessage(uint64_t id, const char* event, const std::string& data) {
  std::string out;
  out.reserve(data.size() + 48);
  if (id != 0) out += "id: " + std::to_string(id) + "\n";
  if (event != nullptr && *event != '\0') out += std::string("event: ") + event + "\n";
  // A line break inside data would start another field: JSON has none
  // outside its strings, and those are escaped.
  out += "data: ";
  for (char c : data) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  out += "\n\n";
  return out;
}

bool ParseEventId(const char* text, uint64_t* id) {
  if (text == nullptr || *text == '\0') return false;
  const size_t length = std::strlen(text);
  if (length > 19) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  *id = value;
  return true;
}

}  // namespace upswatch_web
