#include "ups_reading/ups_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "server_link.h"
#include "ups_reading/readiness.h"

namespace ups_reading {

namespace {

// An answer older than this (or than three read periods) means upsd is gone.
constexpr int64_t kFreshMs = 3000;

int64_t ReportedMs() { return static_cast<int64_t>(platform::MonotonicMs()); }

}  // namespace

ChangeSignal::ChangeSignal() : notifier(platform::CreateNotifier()) {}

ChangeSignal::~ChangeSignal() { platform::CloseNotifier(notifier); }

int ChangeSignal::Descriptor() const { return platform::NotifierDescriptor(notifier); }

void ChangeSignal::Raise() { platform::RaiseNotifier(notifier); }

void ChangeSignal::Drain() { platform::DrainNotifier(notifier); }

UpsConnection::UpsConnection(ConnectionSettings settings, ChangeSignal* signal)
    : settings(std::move(settings)),
      freshMs(std::max<int64_t>(kFreshMs, 3 * static_cast<int64_t>(this->settings.readPeriodMs))),
      signal(signal) {}

bool UpsConnection::Start() { return ServerLink::Join(this); }

int UpsConnection::Connect(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  if (linkUp) return kOk;
  // A connection that has worked is made again by the thread. Waiting for
  // that would cost the caller its whole bound whenever upsd takes TCP
  // connections but does not answer; the readiness code tells the rest.
  if (adopted && !refusedQuickly) return adoptedResult;
  const uint64_t ticket = ++requested;
  // Read under the lock: a link that takes this UPS over after it is read
  // finds the request when it takes it.
  ServerLink* reader = link;
  lock.unlock();
  if (reader != nullptr) reader->Wake();
  lock.lock();
  changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return linkUp || done >= ticket; });
  if (linkUp) return kOk;
  if (done >= ticket) return lastResult;
  return kErrConnect;
}

int UpsConnection::Readiness() {
  std::lock_guard<std::mutex> lock(mutex);
  return ReadinessLocked(ReportedMs());
}

int UpsConnection::ReadinessLocked(int64_t now) const {
  if (!linkUp || now - answeredMs >= freshMs) return kNoData;
  switch (answer) {
    case Answer::Variables:
      for (const auto& [name, value] : variables) {
        // Right after the driver (re)connects upsd reports WAIT until the
        // driver's first data is in.
        if (name == "ups.status") {
          return value == "WAIT" ? kDriverNotConnected : kReady;
        }
      }
      return kReady;
    case Answer::DriverNotConnected:
      return kDriverNotConnected;
    case Answer::None:
    case Answer::Stale:
      break;
  }
  return kNoData;
}

void UpsConnection::Snapshot(Reading* reading) {
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t now = ReportedMs();
  reading->readiness = ReadinessLocked(now);
  reading->ageMs = answeredMs == 0 ? -1 : now - answeredMs;
  reading->version = version;
  reading->upsName = upsName;
  reading->description = description;
  reading->problem = problem;
  if (linkUp && now - answeredMs >= freshMs) {
    // Told from the first moment, not once libupsclient gives up waiting.
    reading->problem = "upsd has not answered for " + std::to_string(freshMs / 1000) +
                       " s (is it frozen or overloaded?)";
  }
  reading->variables = variables;
}

uint64_t UpsConnection::Version() {
  std::lock_guard<std::mutex> lock(mutex);
  return version;
}

Glance UpsConnection::Look() {
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t now = ReportedMs();
  Glance glance;
  glance.version = version;
  glance.readiness = ReadinessLocked(now);
  glance.late = linkUp && now - answeredMs >= freshMs;
  return glance;
}

void UpsConnection::ChangedLocked() {
  ++version;
  if (signal != nullptr) signal->Raise();
}

void UpsConnection::SetProblemLocked(const std::string& text) {
  if (problem == text) return;
  problem = text;
  ChangedLocked();
}

int UpsConnection::Value(const char* const* names, size_t count, char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < count; ++i) {
    for (const auto& [name, value] : variables) {
      if (name != names[i]) continue;
      const size_t length = value.size() < size - 1 ? value.size() : size - 1;
      std::memcpy(buffer, value.data(), length);
      buffer[length] = '\0';
      return kOk;
    }
  }
  return kErrNoValue;
}

}  // namespace ups_reading
