#pragma once

#include <cstdint>
#include <string>

// upsmqtt's command line (and the optional file of the same options).
namespace upsmqtt {

constexpr uint16_t kDefaultMqttPort = 1883;
constexpr uint16_t kDefaultMqttsPort = 8883;

struct Settings {
  // The broker, from --broker mqtt://HOST[:PORT] or mqtts://HOST[:PORT].
  std::string brokerHost = "localhost";
  uint16_t brokerPort = kDefaultMqttPort;
  bool tls = false;     // mqtts://, or any --tls-* option
  std::string tlsCa;    // PEM file of the CAs that sign the broker's certificate
  std::string tlsCert;  // client certificate, with tlsKey
  std::string tlsKey;
  std::string clientId;  // also names the bridge's own topics
  std::string user;      // broker login; empty: none
  std::string password;  // the first line of --password-file; never printed
  int mqttVersion = 4;   // 4: MQTT 3.1.1, 5: MQTT 5
  uint32_t keepaliveS = 30;
  std::string topicBase = "upswatch";
  std::string discoveryPrefix = "homeassistant";
  bool discovery = true;
  bool removeGone = false;
  uint32_t maxQueueKiB = 1024;  // handed to the broker connection, not yet acknowledged
  uint32_t statsIntervalS = 60;
  std::string watchNode = "UPSWatch";  // the UPSWatch to subscribe to, NAME or NAME::host
  std::string node = "UPSMqtt";        // this program's own node
  uint32_t leaseS = 60;
};

// What ParseSettings decided.
enum class ParseOutcome {
  Run,    // settings filled in
  Help,   // the help or version text is in *output: print it and exit 0
  Error,  // the reason is in *output: print it and exit 2
};

// Parses argv (and the --config file it names). On Run, *settings holds the
// result; otherwise *settings is unspecified and *output holds the text to
// print. The password file and the TLS key are checked with the shared check
// of secret files; the password never goes into *output. hostName is the
// machine's name, for the default client id.
ParseOutcome ParseSettings(int argc, const char* const* argv, const std::string& hostName,
                           Settings* settings, std::string* output);

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (IPv6 in brackets); false when
// the text is not such a URL, with the fields left as they were.
bool ParseBrokerUrl(const std::string& text, std::string* host, uint16_t* port, bool* tls);

// A topic prefix that may be published below: not empty, no wildcard, no
// NUL, no leading or trailing '/', no empty level.
bool IsTopicPrefix(const std::string& text);

// An id that topics and Home Assistant take as it is: [A-Za-z0-9_-], 1-64.
bool IsPlainId(const std::string& text);

}  // namespace upsmqtt
