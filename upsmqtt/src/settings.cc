#include "settings.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/secret_file.h"
#include "printable/command_line.h"

namespace upsmqtt {

namespace {

constexpr size_t kMaxPasswordBytes = 4096;

const char kDescription[] =
    "upsmqtt: subscribes to a UPSWatch node and publishes every UPS it watches to an MQTT "
    "broker: a retained state message per UPS on each change, power events, and Home "
    "Assistant discovery with availability.";

const char kFooter[] =
    "Topics: BASE/bridge/CLIENT-ID/status (online, or offline as the last will), "
    "BASE/ID/state\n"
    "(retained JSON), BASE/ID/event (power events), BASE/bridge/CLIENT-ID/stats, and\n"
    "PREFIX/device/ID/config (retained discovery), where ID is the UPS's device id.\n"
    "\n"
    "--config FILE reads the same options from a file, one 'name = value' a line, the\n"
    "option's long name without its dashes (broker = mqtts://hub:8883); an option given on\n"
    "the command line wins over the file; an unknown name in the file is an error.\n"
    "\n"
    "Exit codes: 0 stopped by SIGTERM or SIGINT (or --help, --version), 1 the node could\n"
    "not be registered or the MQTT library not set up, 2 bad options.";

bool HasControl(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string DefaultClientId(const std::string& hostName) {
  std::string id = "upsmqtt-";
  for (const char c : hostName) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    id += plain ? c : '_';
    if (id.size() >= 64) break;
  }
  return hostName.empty() ? "upsmqtt" : id;
}

}  // namespace

bool ParseBrokerUrl(const std::string& text, std::string* host, uint16_t* port, bool* tls) {
  bool secure = false;
  std::string rest;
  if (text.rfind("mqtt://", 0) == 0) {
    rest = text.substr(7);
  } else if (text.rfind("mqtts://", 0) == 0) {
    rest = text.substr(8);
    secure = true;
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string name, portText;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) return false;
    name = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      portText = after.substr(1);
      if (portText.empty()) return false;
    }
  } else {
    const size_t colon = rest.find(':');
    name = rest.substr(0, colon);
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return false;
    }
  }
  if (name.empty() || HasControl(name) || name.find_first_of("/@ ?#") != std::string::npos) {
    return false;
  }
  uint32_t number = secure ? kDefaultMqttsPort : kDefaultMqttPort;
  if (!portText.empty()) {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    number = static_cast<uint32_t>(std::stoul(portText));
    if (number == 0 || number > 65535) return false;
  }
  *host = name;
  *port = static_cast<uint16_t>(number);
  *tls = secure;
  return true;
}

bool IsTopicPrefix(const std::string& text) {
  if (text.empty() || text.size() > 256 || text.front() == '/' || text.back() == '/') {
    return false;
  }
  if (text.find("//") != std::string::npos) return false;
  for (const char c : text) {
    if (c == '+' || c == '#' || c == '\0') return false;
  }
  return !HasControl(text);
}

bool IsPlainId(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

ParseOutcome ParseSettings(int argc, const char* const* argv, const std::string& hostName,
                           Settings* settings, std::string* output) {
  Settings parsed;
  parsed.clientId = DefaultClientId(hostName);
  std::string broker = "mqtt://localhost:1883", passwordFile, version = "3.1.1";
  bool noDiscovery = false;

  CLI::App app{kDescription, "upsmqtt"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("upsmqtt ") + UPSMQTT_VERSION);
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.set_config("--config", "", "read options from FILE (see below)")->type_name("FILE");
  app.add_option("--broker", broker, "the MQTT broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
      ->type_name("URL")
      ->capture_default_str();
  app.add_option("--client-id", parsed.clientId,
                 "MQTT client id, also in the bridge's topics ([A-Za-z0-9_-]; default "
                 "upsmqtt-HOSTNAME)")
      ->type_name("ID");
  app.add_option("--tls-ca", parsed.tlsCa, "verify the broker with the CAs of this PEM file")
      ->type_name("FILE");
  app.add_option("--tls-cert", parsed.tlsCert, "present this PEM client certificate")
      ->type_name("FILE");
  app.add_option("--tls-key", parsed.tlsKey,
                 "the PEM key of --tls-cert, a file that others must not read")
      ->type_name("FILE");
  app.add_option("--user", parsed.user, "log in to the broker as NAME")->type_name("NAME");
  app.add_option("--password-file", passwordFile,
                 "the login's password: the first line of FILE, which others must not read")
      ->type_name("FILE");
  app.add_option("--mqtt-version", version, "the protocol: 3.1.1 or 5")
      ->type_name("V")
      ->capture_default_str();
  app.add_option("--keepalive-s", parsed.keepaliveS, "MQTT keepalive")
      ->type_name("S")
      ->check(CLI::Range(5u, 3600u))
      ->capture_default_str();
  app.add_option("--topic-base", parsed.topicBase, "the topics' first levels")
      ->type_name("TOPIC")
      ->capture_default_str();
  app.add_option("--discovery-prefix", parsed.discoveryPrefix,
                 "Home Assistant's discovery prefix; its PREFIX/status 'online' sends the "
                 "configs again")
      ->type_name("TOPIC")
      ->capture_default_str();
  app.add_flag("--no-discovery", noDiscovery, "publish no Home Assistant discovery");
  app.add_flag("--remove-gone", parsed.removeGone,
               "remove the discovery and state of this bridge's UPSes that UPSWatch no longer "
               "watches");
  app.add_option("--max-queue-kib", parsed.maxQueueKiB,
                 "messages handed to the broker and not yet acknowledged, at most; beyond it "
                 "a state waits and the newest state of each UPS replaces it")
      ->type_name("KIB")
      ->check(CLI::Range(16u, 1048576u))
      ->capture_default_str();
  app.add_option("--stats-interval-s", parsed.statsIntervalS,
                 "publish the bridge's counters this often (0: never)")
      ->type_name("S")
      ->check(CLI::Range(0u, 86400u))
      ->capture_default_str();
  app.add_option("--watch-node", parsed.watchNode,
                 "the UPSWatch node to subscribe to: NAME, or NAME::HOST over NATS")
      ->type_name("NODE")
      ->capture_default_str();
  app.add_option("--node", parsed.node, "this program's own service node")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--lease-s", parsed.leaseS, "the subscription's lease, renewed at a third")
      ->type_name("S")
      ->check(CLI::Range(5u, 3600u))
      ->capture_default_str();

  switch (printable::ParseCommandLine("upsmqtt", app, argc, argv, output)) {
    case printable::CommandLine::Help: return ParseOutcome::Help;
    case printable::CommandLine::Error: return ParseOutcome::Error;
    case printable::CommandLine::Run: break;
  }

  auto fail = [output](const std::string& text) {
    *output = "upsmqtt: " + text + "\n";
    return ParseOutcome::Error;
  };
  if (!ParseBrokerUrl(broker, &parsed.brokerHost, &parsed.brokerPort, &parsed.tls)) {
    return fail("--broker '" + broker +
                "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (IPv6 in brackets)");
  }
  if (version == "3.1.1" || version == "4") {
    parsed.mqttVersion = 4;
  } else if (version == "5" || version == "5.0") {
    parsed.mqttVersion = 5;
  } else {
    return fail("--mqtt-version '" + version + "' is neither 3.1.1 nor 5");
  }
  if (!IsPlainId(parsed.clientId)) {
    return fail("--client-id '" + parsed.clientId +
                "' must be 1 to 64 of A-Z, a-z, 0-9, '_' and '-' (it names topics)");
  }
  if (!IsTopicPrefix(parsed.topicBase)) {
    return fail("--topic-base '" + parsed.topicBase +
                "' must be a topic without '+', '#', empty levels or a '/' at either end");
  }
  if (!IsTopicPrefix(parsed.discoveryPrefix)) {
    return fail("--discovery-prefix '" + parsed.discoveryPrefix +
                "' must be a topic without '+', '#', empty levels or a '/' at either end");
  }
  if (parsed.watchNode.empty() || parsed.node.empty()) {
    return fail("--watch-node and --node must not be empty");
  }
  if (HasControl(parsed.user)) return fail("--user holds a control character");
  if (parsed.user.empty() != passwordFile.empty()) {
    return fail("--user and --password-file go together");
  }
  if (parsed.tlsCert.empty() != parsed.tlsKey.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }
  if (!parsed.tlsCa.empty() || !parsed.tlsCert.empty()) parsed.tls = true;
  if (parsed.tls && parsed.tlsCa.empty()) {
    return fail("a TLS connection needs --tls-ca, the CAs that sign the broker's certificate");
  }
  for (const std::string* path : {&parsed.tlsCa, &parsed.tlsCert}) {
    std::ifstream probe(*path);
    if (!path->empty() && !probe) {
      return fail("cannot read '" + *path + "' (--tls-ca, --tls-cert): check the path");
    }
  }
  if (!parsed.tlsKey.empty()) {
    std::string problem;
    if (!platform::CheckSecretFile(parsed.tlsKey, "the TLS key file", &problem)) {
      return fail(problem + " (--tls-key)");
    }
  }
  if (!passwordFile.empty()) {
    std::string problem;
    if (!platform::ReadSecretLine(passwordFile, "the broker password file", kMaxPasswordBytes,
                                  &parsed.password, &problem)) {
      return fail(problem + " (--password-file)");
    }
  }
  parsed.discovery = !noDiscovery;
  *settings = std::move(parsed);
  output->clear();
  return ParseOutcome::Run;
}

}  // namespace upsmqtt
