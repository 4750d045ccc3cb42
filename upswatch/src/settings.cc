#include "settings.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/secret_file.h"
#include "printable/command_line.h"
#include "printable/printable.h"
#include "upswatch/protocol.h"
#include "upswatch_http/http_server.h"

namespace upswatch {

namespace {

// Far beyond any password; a longer first line is the wrong file.
constexpr size_t kMaxPasswordBytes = 4096;

const char kDescription[] =
    "upswatch: watches UPSes on one or several upsd servers and publishes them as a "
    "service node, answering from memory and pushing every change to its subscribers.";

const char kFooter[] =
    "UPS keys are written as upsc takes them: NAME, NAME@HOST or NAME@HOST:PORT, an IPv6\n"
    "address in brackets (ups@[::1]:3493). A bare NAME is on localhost, a missing port is\n"
    "3493; every answer names a UPS in full, as NAME@HOST:PORT with the host in lower case.\n"
    "Keys given as arguments and with --ups are watched in the order given.\n"
    "\n"
    "--config FILE reads the same options from a file, one 'name = value' a line, the\n"
    "option's long name without its dashes (read-period-ms = 2000, user = monitor); UPSes\n"
    "as 'ups = NAME@HOST', one a line, or ups = [\"a@h1\", \"b@h2\"]. An option given on the\n"
    "command line wins over the file; an unknown name in the file is an error.\n"
    "\n"
    "Exit codes: 0 stopped by SIGTERM or SIGINT (or --help, --version); 1 failed: the node\n"
    "could not be registered, the state folder is another instance's, or the /metrics or\n"
    "web server cannot listen (the reason is printed); 2 bad options or configuration.";

bool HasControl(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string DefaultStateDir() {
  // systemd sets it from StateDirectory=, a colon-separated list when there
  // are several; the first is ours.
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state == nullptr || *state == '\0') return kDefaultStateDir;
  std::string dir = state;
  const size_t colon = dir.find(':');
  if (colon != std::string::npos) dir.resize(colon);
  return dir.empty() ? std::string(kDefaultStateDir) : dir;
}

// The addresses a host name stands for, as text; the host itself, in lower
// case, when it does not resolve (the connection then tells why).
std::set<std::string> HostAddresses(const std::string& host) {
  std::set<std::string> addresses;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
        addresses.insert(text);
      }
    }
    freeaddrinfo(found);
  }
  if (addresses.empty()) {
    std::string lower = host;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    addresses.insert(lower);
  }
  return addresses;
}

// Two keys for one UPS: upsd takes the UPS name in any case, and two host
// names may stand for one address. "" when no two are the same, else the
// refusal.
std::string SameUps(const std::vector<WatchedUps>& ups, const std::vector<std::string>& texts) {
  // Resolved only for keys of one name and port, so that a start with many
  // UPSes does not wait on name lookups it does not need.
  std::map<std::string, std::set<std::string>> resolved;
  const auto addressesOf = [&resolved](const std::string& host) -> const std::set<std::string>& {
    auto found = resolved.find(host);
    if (found == resolved.end()) found = resolved.emplace(host, HostAddresses(host)).first;
    return found->second;
  };
  for (size_t i = 0; i < ups.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (ups[i].port != ups[j].port || strcasecmp(ups[i].name.c_str(), ups[j].name.c_str()) != 0) {
        continue;
      }
      std::string shared;
      const std::set<std::string>& other = addressesOf(ups[j].host);
      for (const std::string& address : addressesOf(ups[i].host)) {
        if (other.count(address) != 0) shared = address;
      }
      if (shared.empty()) continue;
      return "upswatch: '" + texts[j] + "' and '" + texts[i] + "' are the same UPS (" +
             ups[j].key + " and " + ups[i].key + ": upsd takes UPS names in any case, and " +
             "both hosts are " + shared + "); watch it once\n";
    }
  }
  return std::string();
}

}  // namespace

bool ParseWatchedUps(const std::string& text, WatchedUps* ups) {
  UpsAddress address;
  if (!ParseUpsAddress(text, &address)) return false;
  WatchedUps parsed;
  parsed.name = address.name;
  parsed.host = address.host.empty() ? std::string(kDefaultUpsdHost) : address.host;
  parsed.port = address.port == 0 ? kDefaultUpsdPort : static_cast<uint16_t>(address.port);
  parsed.key = CanonicalKey(parsed.name, parsed.host, parsed.port);
  *ups = parsed;
  return true;
}

ParseOutcome ParseSettings(int argc, const char* const* argv, Settings* settings,
                           std::string* output) {
  Settings parsed;
  parsed.stateDir = DefaultStateDir();
  std::vector<std::string> positional, named;
  std::string passwordFile;

  CLI::App app{kDescription, "upswatch"};
  app.footer(kFooter);
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.set_config("--config", "", "read options from FILE (see below)")->type_name("FILE");
  CLI::Option* keysOption =
      app.add_option("keys", positional, "UPSes to watch (NAME, NAME@HOST, NAME@HOST:PORT)")
          ->type_name("UPS");
  CLI::Option* upsOption = app.add_option("--ups", named, "one more UPS to watch (repeatable)")
                               ->type_name("UPS")
                               ->allow_extra_args(false);
  app.add_option("--read-period-ms", parsed.readPeriodMs, "time between two readings of a UPS")
      ->type_name("MS")
      ->check(CLI::Range(100u, 60000u))
      ->capture_default_str();
  app.add_option("--user", parsed.user, "log in to upsd as NAME after each connect")
      ->type_name("NAME");
  app.add_option("--password-file", passwordFile,
                 "the login's password: the first line of FILE, which others must not read")
      ->type_name("FILE");
  app.add_option("--max-subscribers", parsed.maxSubscribers, "subscriptions held at once")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  app.add_option("--max-subscribers-per-user", parsed.maxSubscribersPerUser,
                 "subscriptions held at once by the nodes of one user of this machine")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  app.add_option("--max-subscribers-per-system", parsed.maxSubscribersPerSystem,
                 "subscriptions held at once by the nodes of one other machine")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  app.add_option("--numeric-interval-s", parsed.numericIntervalS,
                 "small numeric changes go to subscribers at most this often")
      ->type_name("S")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  app.add_option("--min-lease-s", parsed.minLeaseS, "the shortest lease a subscriber may ask for")
      ->type_name("S")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  app.add_option("--max-lease-s", parsed.maxLeaseS, "the longest lease a subscriber may ask for")
      ->type_name("S")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  app.add_option("--notify-timeout-ms", parsed.notifyTimeoutMs,
                 "time a subscriber has to answer a notification")
      ->type_name("MS")
      ->check(CLI::Range(100u, 600000u))
      ->capture_default_str();
  app.add_option("--node", parsed.node, "the service node's name")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--state-dir", parsed.stateDir,
                 "folder for the service's state (default $STATE_DIRECTORY, else "
                 "/var/lib/upswatch)")
      ->type_name("DIR");
  app.add_option("--history-max-events", parsed.historyMaxEvents,
                 "events the history keeps, the oldest removed first (0: no bound)")
      ->type_name("N")
      ->check(CLI::Range(uint64_t{0}, uint64_t{1000000000}))
      ->capture_default_str();
  app.add_option("--history-max-days", parsed.historyMaxDays,
                 "days the history keeps events (0: no bound)")
      ->type_name("DAYS")
      ->check(CLI::Range(0u, 36500u))
      ->capture_default_str();
  app.add_option("--metrics-listen", parsed.metricsListen,
                 "serve /metrics over HTTP on ADDR:PORT, [ADDR6]:PORT, or PORT on 127.0.0.1 "
                 "(default: not served)")
      ->type_name("ADDR:PORT");
  app.add_option("--metrics-user", parsed.metricsUser,
                 "/metrics asks for basic authentication as NAME")
      ->type_name("NAME");
  app.add_option("--metrics-password-file", parsed.metricsPasswordFile,
                 "the password of --metrics-user: the content of FILE")
      ->type_name("FILE");
  app.add_option("--metrics-tls-cert", parsed.metricsTlsCert,
                 "serve /metrics over HTTPS with this PEM certificate (with --metrics-tls-key)")
      ->type_name("FILE");
  app.add_option("--metrics-tls-key", parsed.metricsTlsKey,
                 "the PEM key of --metrics-tls-cert")
      ->type_name("FILE");
  app.add_flag("--web", parsed.web,
               "serve the web page (/, /api/..., /events) on the /metrics server too");
  app.add_option("--web-listen", parsed.webListen,
                 "serve the web page on ADDR:PORT, [ADDR6]:PORT, or PORT on 127.0.0.1, with the "
                 "--metrics-user and --metrics-tls-* settings (default: not served)")
      ->type_name("ADDR:PORT");
  app.add_option("--web-max-streams", parsed.webMaxStreams,
                 "event streams (/events) open at once; more are refused")
      ->type_name("N")
      ->check(CLI::Range(1u, 1000u))
      ->capture_default_str();
  app.add_option("--samples-minute-days", parsed.samplesMinuteDays,
                 "days the history keeps the values' minutes (0: no samples)")
      ->type_name("DAYS")
      ->check(CLI::Range(0u, 366u))
      ->capture_default_str();
  app.add_option("--samples-hour-days", parsed.samplesHourDays,
                 "days the history keeps the values' hours")
      ->type_name("DAYS")
      ->check(CLI::Range(1u, 3660u))
      ->capture_default_str();
  app.add_option("--samples-period-s", parsed.samplesPeriodS,
                 "how often the values are read into the minutes")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 60u))
      ->capture_default_str();
  app.add_option("--accept-guard", parsed.acceptGuards,
                 "the guard UPSGuard (this machine) or UPSGuard::SYSTEM may write its "
                 "decisions into the history (repeatable; default: no guard)")
      ->type_name("NODE")
      ->allow_extra_args(false);

  app.set_version_flag("--version", std::string("upswatch ") + UPSWATCH_VERSION,
                       "print the version and exit");

  const std::string configPath = printable::ConfigPath(argc, argv);
  std::map<std::string, int> configLines;
  const printable::CommandLine outcome =
      printable::ParseCommandLine("upswatch", app, argc, argv, output, &configLines);
  if (outcome == printable::CommandLine::Help) return ParseOutcome::Help;
  if (outcome == printable::CommandLine::Error) {
    // A value from the file: say where it is.
    for (const auto& [key, line] : configLines) {
      if (output->find("--" + key + ":") == std::string::npos &&
          output->find("--" + key + " ") == std::string::npos) {
        continue;
      }
      bool onCommandLine = false;
      for (int i = 1; i < argc; ++i) {
        onCommandLine = onCommandLine || std::strncmp(argv[i], ("--" + key).c_str(), key.size() + 2) == 0;
      }
      if (!onCommandLine) {
        *output = "upswatch: " + printable::Escaped(configPath) + " line " +
                  std::to_string(line) + ", key '" + key + "': " + *output;
      }
      break;
    }
    return ParseOutcome::Error;
  }

  // The command line's UPSes in the order given (the two options interleave),
  // then any from the file, which do not appear in the parse order.
  std::vector<std::string> texts;
  size_t nextPositional = 0, nextNamed = 0;
  for (const CLI::Option* option : app.parse_order()) {
    if (option == keysOption && nextPositional < positional.size()) {
      texts.push_back(positional[nextPositional++]);
    } else if (option == upsOption && nextNamed < named.size()) {
      texts.push_back(named[nextNamed++]);
    }
  }
  texts.insert(texts.end(), named.begin() + static_cast<std::ptrdiff_t>(nextNamed), named.end());
  texts.insert(texts.end(), positional.begin() + static_cast<std::ptrdiff_t>(nextPositional),
               positional.end());

  std::set<std::string> keys;
  for (const std::string& text : texts) {
    WatchedUps ups;
    if (!ParseWatchedUps(text, &ups)) {
      *output = "upswatch: '" + text +
                "' is not a UPS (NAME, NAME@HOST or NAME@HOST:PORT, IPv6 in brackets)\n";
      return ParseOutcome::Error;
    }
    if (!keys.insert(ups.key).second) {
      *output = "upswatch: " + ups.key + " is given twice ('" + text + "')\n";
      return ParseOutcome::Error;
    }
    parsed.ups.push_back(ups);
  }
  if (parsed.ups.empty()) {
    *output = "upswatch: name at least one UPS to watch (see --help)\n";
    return ParseOutcome::Error;
  }
  *output = SameUps(parsed.ups, texts);
  if (!output->empty()) return ParseOutcome::Error;
  if (parsed.minLeaseS > parsed.maxLeaseS) {
    *output = "upswatch: --min-lease-s (" + std::to_string(parsed.minLeaseS) +
              ") is above --max-lease-s (" + std::to_string(parsed.maxLeaseS) +
              "): lower the one or raise the other\n";
    return ParseOutcome::Error;
  }
  if (parsed.node.empty()) {
    *output = "upswatch: --node must not be empty\n";
    return ParseOutcome::Error;
  }
  for (const std::string& guard : parsed.acceptGuards) {
    const size_t colons = guard.find("::");
    const std::string system = colons == std::string::npos ? "" : guard.substr(colons + 2);
    if (guard.substr(0, colons) != kGuardNodeName || HasControl(guard) ||
        (colons != std::string::npos && (system.empty() || system.find(':') != std::string::npos))) {
      *output = "upswatch: --accept-guard '" + printable::Escaped(guard) +
                "' is not a guard's node: give UPSGuard (this machine) or UPSGuard::SYSTEM\n";
      return ParseOutcome::Error;
    }
  }
  if (HasControl(parsed.user)) {
    *output = "upswatch: --user holds a control character\n";
    return ParseOutcome::Error;
  }
  if (parsed.user.empty() != passwordFile.empty()) {
    *output = "upswatch: --user and --password-file go together\n";
    return ParseOutcome::Error;
  }
  upswatch_http::ListenAddress listen;
  if (!parsed.metricsListen.empty() &&
      !upswatch_http::ParseListenAddress(parsed.metricsListen, &listen)) {
    *output = "upswatch: --metrics-listen '" + parsed.metricsListen +
              "' is not PORT, ADDR:PORT or [ADDR6]:PORT (addresses as numbers)\n";
    return ParseOutcome::Error;
  }
  if (parsed.metricsUser.empty() != parsed.metricsPasswordFile.empty()) {
    *output = "upswatch: --metrics-user and --metrics-password-file go together\n";
    return ParseOutcome::Error;
  }
  if (parsed.metricsTlsCert.empty() != parsed.metricsTlsKey.empty()) {
    *output = "upswatch: --metrics-tls-cert and --metrics-tls-key go together\n";
    return ParseOutcome::Error;
  }
  if (parsed.metricsListen.empty() && parsed.webListen.empty() &&
      !(parsed.metricsUser.empty() && parsed.metricsTlsCert.empty())) {
    *output = "upswatch: the --metrics-* options need --metrics-listen (or --web-listen)\n";
    return ParseOutcome::Error;
  }
  if (!parsed.webListen.empty() &&
      !upswatch_http::ParseListenAddress(parsed.webListen, &listen)) {
    *output = "upswatch: --web-listen '" + parsed.webListen +
              "' is not PORT, ADDR:PORT or [ADDR6]:PORT (addresses as numbers)\n";
    return ParseOutcome::Error;
  }
  if (parsed.web && parsed.metricsListen.empty()) {
    *output = "upswatch: --web serves the page on the /metrics server: give --metrics-listen "
              "too, or serve the page on its own with --web-listen\n";
    return ParseOutcome::Error;
  }
  if (uint64_t{parsed.samplesHourDays} < parsed.samplesMinuteDays) {
    *output = "upswatch: --samples-hour-days (" + std::to_string(parsed.samplesHourDays) +
              ") is below --samples-minute-days (" + std::to_string(parsed.samplesMinuteDays) +
              "): the hours must outlast the minutes\n";
    return ParseOutcome::Error;
  }
  if (HasControl(parsed.metricsUser) || parsed.metricsUser.find(':') != std::string::npos) {
    *output = "upswatch: --metrics-user holds a control character or ':'\n";
    return ParseOutcome::Error;
  }
  // The endpoint reads them when it starts; a file that others can read, a
  // link or a FIFO is refused here already, with the other bad options.
  const std::pair<const std::string*, const char*> metricsSecrets[] = {
      {&parsed.metricsPasswordFile, "the metrics password file"},
      {&parsed.metricsTlsKey, "the metrics TLS key file"}};
  for (const auto& [path, what] : metricsSecrets) {
    std::string problem;
    if (!path->empty() && !platform::CheckSecretFile(*path, what, &problem)) {
      *output = "upswatch: " + problem + "\n";
      return ParseOutcome::Error;
    }
  }
  if (!passwordFile.empty()) {
    std::string problem;
    if (!platform::ReadSecretLine(passwordFile, "the upsd password file", kMaxPasswordBytes,
                                  &parsed.password, &problem)) {
      *output = "upswatch: " + problem + " (--password-file)\n";
      return ParseOutcome::Error;
    }
  }
  *settings = std::move(parsed);
  output->clear();
  return ParseOutcome::Run;
}

}  // namespace upswatch
