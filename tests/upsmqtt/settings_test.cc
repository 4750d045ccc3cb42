// upsmqtt's options: what is refused says what was wrong, in the option's
// own name; a good line and a file give the settings asked for.
#include "settings.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace upsmqtt {
namespace {

ParseOutcome Parse(std::vector<std::string> args, Settings* settings, std::string* output) {
  args.insert(args.begin(), "upsmqtt");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ParseSettings(static_cast<int>(argv.size()), argv.data(), "Host.Example", settings,
                       output);
}

class UpsmqttSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dir = testsupport::MakeTempFolder("upsmqtt-settings", 0, &why);
    ASSERT_FALSE(dir.empty()) << why;
  }
  void TearDown() override { testsupport::RemoveTempFolder(dir); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir;
};

TEST_F(UpsmqttSettings, TakesAGoodLineAndFile) {
  Settings settings;
  std::string output;
  ASSERT_EQ(Parse({}, &settings, &output), ParseOutcome::Run) << output;
  EXPECT_EQ(settings.brokerHost, "localhost");
  EXPECT_EQ(settings.brokerPort, 1883);
  EXPECT_EQ(settings.clientId, "upsmqtt-Host_Example");
  EXPECT_EQ(settings.topicBase, "upswatch");
  EXPECT_EQ(settings.discoveryPrefix, "homeassistant");

  const std::string password = Write("password", "s3cret\n", 0600);
  const std::string key = Write("client.key", "key", 0600);
  const std::string ca = Write("ca.pem", "ca", 0644);
  const std::string config =
      Write("upsmqtt.conf",
            "broker = mqtts://[::1]\nuser = bridge\npassword-file = " + password +
                "\nmqtt-version = 5\nremove-gone = true\n"
                "tls-ca = " +
                ca + "\n",
            0644);
  ASSERT_EQ(Parse({"--config", config, "--topic-base", "site/ups"}, &settings, &output),
            ParseOutcome::Run)
      << output;
  EXPECT_EQ(settings.brokerHost, "::1");
  EXPECT_EQ(settings.brokerPort, 8883);
  EXPECT_TRUE(settings.tls);
  EXPECT_EQ(settings.password, "s3cret");
  EXPECT_EQ(settings.mqttVersion, 5);
  EXPECT_TRUE(settings.removeGone);
  EXPECT_EQ(settings.topicBase, "site/ups");
  (void)key;
}

// A wrong key in the file is told with the file, its line and the key meant.
TEST_F(UpsmqttSettings, AWrongKeyInTheFileNamesTheFileTheLineAndTheKeyMeant) {
  const std::string config =
      Write("upsmqtt.conf", "# bridge\ntopic-base = site\nbrokr = mqtt://h\n", 0644);
  Settings settings;
  std::string output;
  EXPECT_EQ(Parse({"--config", config}, &settings, &output), ParseOutcome::Error);
  EXPECT_NE(output.find(config + " line 3: unknown key 'brokr' (did you mean 'broker'?)"),
            std::string::npos)
      << output;
}

TEST_F(UpsmqttSettings, RefusesWhatCannotWorkAndSaysWhich) {
  const std::string loose = Write("loose", "Zq9secretZq9\n", 0644);
  const std::string key = Write("key", "k", 0644);
  const std::string ca = Write("ca.pem", "ca", 0644);
  const struct {
    std::vector<std::string> args;
    const char* names;  // what the message must name
  } rows[] = {
      {{"--broker", "tcp://h:1883"}, "--broker"},
      {{"--broker", "mqtt://h:70000"}, "--broker"},
      {{"--broker", "mqtt://[::1"}, "--broker"},
      {{"--mqtt-version", "4.1"}, "--mqtt-version"},
      {{"--client-id", "a/b"}, "--client-id"},
      {{"--topic-base", "a/#"}, "--topic-base"},
      {{"--topic-base", "a//b"}, "--topic-base"},
      {{"--discovery-prefix", "/ha"}, "--discovery-prefix"},
      {{"--user", "u"}, "--password-file"},
      {{"--user", "u", "--password-file", loose}, "--password-file"},
      {{"--tls-cert", ca}, "--tls-key"},
      {{"--broker", "mqtts://h"}, "--tls-ca"},
      {{"--tls-ca", ca, "--tls-cert", ca, "--tls-key", key}, "--tls-key"},
      {{"--tls-ca", dir + "/missing.pem"}, "--tls-ca"},
      {{"--keepalive-s", "1"}, "--keepalive-s"},
      {{"--unknown"}, "--unknown"},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const std::string& arg : row.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Settings settings;
    std::string output;
    EXPECT_EQ(Parse(row.args, &settings, &output), ParseOutcome::Error);
    EXPECT_NE(output.find(row.names), std::string::npos) << output;
    EXPECT_EQ(output.find("Zq9secret"), std::string::npos) << "a password in the message";
  }
}

}  // namespace
}  // namespace upsmqtt
