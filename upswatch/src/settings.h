#pragma once

#include <cstdint>
#include <string>
#include <vector>

// upswatch's command line (and the optional file of the same options).
namespace upswatch {

constexpr uint16_t kDefaultUpsdPort = 3493;
// The host of a UPS given as a bare name.
constexpr const char* kDefaultUpsdHost = "localhost";
constexpr const char* kDefaultStateDir = "/var/lib/upswatch";

// One UPS to watch, as named at start.
struct WatchedUps {
  std::string key;   // name@host:port, host in lower case, IPv6 in brackets
  std::string name;  // the UPS's name on its upsd
  std::string host;  // as given (without brackets), for the connection
  uint16_t port = kDefaultUpsdPort;
};

struct Settings {
  std::vector<WatchedUps> ups;  // in the order given, never empty after a successful parse
  uint32_t readPeriodMs = 1000;
  std::string user;      // upsd login; empty: none
  std::string password;  // the first line of --password-file; never printed
  uint32_t maxSubscribers = 64;           // in all
  uint32_t maxSubscribersPerUser = 16;    // local nodes of one user
  uint32_t maxSubscribersPerSystem = 16;  // nodes of one other machine
  uint32_t numericIntervalS = 10;
  uint32_t minLeaseS = 5;      // the leases a subscriber may ask for
  uint32_t maxLeaseS = 3600;
  uint32_t notifyTimeoutMs = 5000;  // a subscriber's time to answer a notification
  std::string node = "UPSWatch";
  std::string stateDir;  // for the power-event history
  uint64_t historyMaxEvents = 100000;  // 0: no bound
  uint32_t historyMaxDays = 0;         // 0: no bound
  // /metrics: off while metricsListen is empty. The password and the key
  // stay in their files here; the server reads them when it starts.
  std::string metricsListen;
  std::string metricsUser;
  std::string metricsPasswordFile;
  std::string metricsTlsCert;
  std::string metricsTlsKey;
  // The web page: on the /metrics server (web), on a server of its own at
  // webListen with the same user and TLS settings, or both; off when
  // neither.
  bool web = false;
  std::string webListen;
  uint32_t webMaxStreams = 32;  // event streams open at once
  // Samples of the values in the history: minutes kept this long (0: no
  // samples), hours that long, and how often the values are read.
  uint32_t samplesMinuteDays = 7;
  uint32_t samplesHourDays = 365;
  uint32_t samplesPeriodS = 5;
  // The guard nodes that may write their decisions into the history:
  // "UPSGuard" (this machine) or "UPSGuard::SYSTEM"; none: no guard may.
  std::vector<std::string> acceptGuards;
};

// What ParseSettings decided.
enum class ParseOutcome {
  Run,    // settings filled in
  Help,   // the help text is in *output: print it and exit 0
  Error,  // the reason is in *output: print it and exit 2
};

// Parses argv (and the --config file it names). On Run, *settings holds the
// result; otherwise *settings is unspecified and *output holds the text to
// print. Reads the password file with the shared check of secret files
// (platform/secret_file.h); the password never goes into *output.
ParseOutcome ParseSettings(int argc, const char* const* argv, Settings* settings,
                           std::string* output);

// A UPS in upsc's notation (name, name@host, name@host:port) as a watched
// UPS: a bare name is on kDefaultUpsdHost, a missing port is 3493. False
// when the text is not such a name.
bool ParseWatchedUps(const std::string& text, WatchedUps* ups);

}  // namespace upswatch
