// upswatch's options: the UPS keys, the ranges, the option file and the
// password file.
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace upswatch {
namespace {

struct KeyCase {
  const char* text;
  const char* key;  // null: refused
  const char* host;
  uint16_t port;
};

TEST(WatchedUpsTest, KeysAreCanonicalAndBadNamesRefused) {
  const KeyCase cases[] = {
      {"ups", "ups@localhost:3493", "localhost", 3493},
      {"ups@Host.Example", "ups@host.example:3493", "Host.Example", 3493},
      {"ups@10.0.0.7:3500", "ups@10.0.0.7:3500", "10.0.0.7", 3500},
      {"ups@[::1]", "ups@[::1]:3493", "::1", 3493},
      {"ups@[FD00::7]:40", "ups@[fd00::7]:40", "FD00::7", 40},
      {"", nullptr, nullptr, 0},
      {"@host", nullptr, nullptr, 0},
      {"ups@", nullptr, nullptr, 0},
      {"ups@host:", nullptr, nullptr, 0},
      {"ups@host:0", nullptr, nullptr, 0},
      {"ups@host:65536", nullptr, nullptr, 0},
      {"ups@host:x", nullptr, nullptr, 0},
      {"ups@::1", nullptr, nullptr, 0},
      {"ups@[::1", nullptr, nullptr, 0},
      {"u ps@host", nullptr, nullptr, 0},
      {"ups@a@b", nullptr, nullptr, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.text);
    WatchedUps ups;
    ASSERT_EQ(ParseWatchedUps(c.text, &ups), c.key != nullptr);
    if (c.key == nullptr) continue;
    EXPECT_EQ(ups.key, c.key);
    EXPECT_EQ(ups.host, c.host);
    EXPECT_EQ(ups.port, c.port);
  }
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty()) << folder.Why();
    dir = folder.Path();
  }

  std::string WriteFile(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  ParseOutcome Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "upswatch");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    settings = Settings();
    return ParseSettings(static_cast<int>(argv.size()), argv.data(), &settings, &output);
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const WatchedUps& ups : settings.ups) keys.push_back(ups.key);
    return keys;
  }

  testsupport::TempFolder folder{"upswatch-settings"};
  std::string dir;
  Settings settings;
  std::string output;
};

TEST_F(SettingsTest, DefaultsAndTheOrderOfKeysAsGiven) {
  unsetenv("STATE_DIRECTORY");
  ASSERT_EQ(Parse({"a", "--ups", "b@h1", "c@h2:4000", "--ups", "d"}), ParseOutcome::Run) << output;
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a@localhost:3493", "b@h1:3493", "c@h2:4000",
                                              "d@localhost:3493"}));
  EXPECT_EQ(settings.readPeriodMs, 1000u);
  EXPECT_EQ(settings.maxSubscribers, 64u);
  EXPECT_EQ(settings.maxSubscribersPerUser, 16u);
  EXPECT_EQ(settings.maxSubscribersPerSystem, 16u);
  EXPECT_EQ(settings.numericIntervalS, 10u);
  EXPECT_EQ(settings.minLeaseS, 5u);
  EXPECT_EQ(settings.maxLeaseS, 3600u);
  EXPECT_EQ(settings.notifyTimeoutMs, 5000u);
  EXPECT_EQ(settings.node, "UPSWatch");
  EXPECT_EQ(settings.stateDir, "/var/lib/upswatch");
  EXPECT_TRUE(settings.user.empty());
  EXPECT_EQ(settings.historyMaxEvents, 100000u);
  EXPECT_EQ(settings.historyMaxDays, 0u);
  EXPECT_TRUE(settings.metricsListen.empty());

  setenv("STATE_DIRECTORY", "/var/lib/upswatch-a:/var/lib/other", 1);
  ASSERT_EQ(Parse({"a"}), ParseOutcome::Run);
  EXPECT_EQ(settings.stateDir, "/var/lib/upswatch-a");
  ASSERT_EQ(Parse({"a", "--state-dir", "/srv/x"}), ParseOutcome::Run);
  EXPECT_EQ(settings.stateDir, "/srv/x");
  unsetenv("STATE_DIRECTORY");
}

TEST_F(SettingsTest, RefusalsAndTheirBounds) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
  };
  const Case cases[] = {
      {{"--help"}, ParseOutcome::Help},
      {{}, ParseOutcome::Error},
      {{"a", "a@LOCALHOST:3493"}, ParseOutcome::Error},  // the same UPS twice
      {{"a@[::1]", "a@[0:0::1]"}, ParseOutcome::Error},  // one address, written twice
      {{"a@"}, ParseOutcome::Error},
      {{"a", "--read-period-ms", "99"}, ParseOutcome::Error},
      {{"a", "--read-period-ms", "100"}, ParseOutcome::Run},
      {{"a", "--read-period-ms", "60000"}, ParseOutcome::Run},
      {{"a", "--read-period-ms", "60001"}, ParseOutcome::Error},
      {{"a", "--read-period-ms", "-1"}, ParseOutcome::Error},
      {{"a", "--read-period-ms", "fast"}, ParseOutcome::Error},
      {{"a", "--max-subscribers", "0"}, ParseOutcome::Error},
      {{"a", "--max-subscribers", "4096"}, ParseOutcome::Run},
      {{"a", "--max-subscribers", "4097"}, ParseOutcome::Error},
      {{"a", "--max-subscribers-per-user", "0"}, ParseOutcome::Error},
      {{"a", "--max-subscribers-per-user", "4096"}, ParseOutcome::Run},
      {{"a", "--max-subscribers-per-user", "4097"}, ParseOutcome::Error},
      {{"a", "--max-subscribers-per-system", "0"}, ParseOutcome::Error},
      {{"a", "--max-subscribers-per-system", "1"}, ParseOutcome::Run},
      {{"a", "--max-subscribers-per-system", "4097"}, ParseOutcome::Error},
      {{"a", "--numeric-interval-s", "0"}, ParseOutcome::Error},
      {{"a", "--numeric-interval-s", "3600"}, ParseOutcome::Run},
      {{"a", "--numeric-interval-s", "3601"}, ParseOutcome::Error},
      {{"a", "--min-lease-s", "0"}, ParseOutcome::Error},
      {{"a", "--min-lease-s", "1", "--max-lease-s", "1"}, ParseOutcome::Run},
      {{"a", "--max-lease-s", "86400"}, ParseOutcome::Run},
      {{"a", "--max-lease-s", "86401"}, ParseOutcome::Error},
      {{"a", "--max-lease-s", "4"}, ParseOutcome::Error},  // below the default shortest, 5
      {{"a", "--min-lease-s", "3601"}, ParseOutcome::Error},  // above the default longest
      {{"a", "--min-lease-s", "60", "--max-lease-s", "30"}, ParseOutcome::Error},
      {{"a", "--notify-timeout-ms", "99"}, ParseOutcome::Error},
      {{"a", "--notify-timeout-ms", "100"}, ParseOutcome::Run},
      {{"a", "--notify-timeout-ms", "600000"}, ParseOutcome::Run},
      {{"a", "--notify-timeout-ms", "600001"}, ParseOutcome::Error},
      {{"a", "--node", ""}, ParseOutcome::Error},
      {{"a", "--bogus"}, ParseOutcome::Error},
      {{"a", "--user", "monitor"}, ParseOutcome::Error},  // without its password file
      {{"a", "--user", "mon\titor", "--password-file", "/nonexistent"}, ParseOutcome::Error},
      {{"a", "--config", "/nonexistent/upswatch.conf"}, ParseOutcome::Error},
      {{"a", "--history-max-events", "0"}, ParseOutcome::Run},
      {{"a", "--history-max-events", "-5"}, ParseOutcome::Error},
      {{"a", "--history-max-days", "36500"}, ParseOutcome::Run},
      {{"a", "--history-max-days", "36501"}, ParseOutcome::Error},
      {{"a", "--metrics-listen", "9477"}, ParseOutcome::Run},
      {{"a", "--metrics-listen", "[::1]:9477"}, ParseOutcome::Run},
      {{"a", "--metrics-listen", "localhost:9477"}, ParseOutcome::Error},  // not a number
      {{"a", "--metrics-listen", "70000"}, ParseOutcome::Error},
      {{"a", "--metrics-listen", "9477", "--metrics-user", "p"}, ParseOutcome::Error},
      {{"a", "--metrics-listen", "9477", "--metrics-user", "p:q", "--metrics-password-file",
        "/x"},
       ParseOutcome::Error},
      {{"a", "--metrics-listen", "9477", "--metrics-user", "p", "--metrics-password-file", "/x"},
       ParseOutcome::Error},  // no such file
      {{"a", "--metrics-listen", "9477", "--metrics-tls-cert", "/c"}, ParseOutcome::Error},
      {{"a", "--metrics-tls-cert", "/c", "--metrics-tls-key", "/k"}, ParseOutcome::Error},
      {{"a", "--web"}, ParseOutcome::Error},  // no server of /metrics to serve it on
      {{"a", "--web", "--metrics-listen", "9477"}, ParseOutcome::Run},
      {{"a", "--web-listen", "9478"}, ParseOutcome::Run},
      {{"a", "--web-listen", "localhost:9478"}, ParseOutcome::Error},
      {{"a", "--web-listen", "9478", "--web", "--metrics-listen", "9477"}, ParseOutcome::Run},
      {{"a", "--web-listen", "9478", "--metrics-tls-cert", "/c"}, ParseOutcome::Error},
      {{"a", "--web-max-streams", "0"}, ParseOutcome::Error},
      {{"a", "--web-max-streams", "1000"}, ParseOutcome::Run},
      {{"a", "--web-max-streams", "1001"}, ParseOutcome::Error},
      {{"a", "--samples-minute-days", "0"}, ParseOutcome::Run},
      {{"a", "--samples-minute-days", "367"}, ParseOutcome::Error},
      {{"a", "--samples-hour-days", "0"}, ParseOutcome::Error},
      {{"a", "--samples-hour-days", "3660"}, ParseOutcome::Run},
      {{"a", "--samples-hour-days", "6"}, ParseOutcome::Error},  // below the 7 days of minutes
      {{"a", "--samples-hour-days", "6", "--samples-minute-days", "6"}, ParseOutcome::Run},
      {{"a", "--samples-period-s", "0"}, ParseOutcome::Error},
      {{"a", "--samples-period-s", "61"}, ParseOutcome::Error},
      {{"a", "--accept-guard", "UPSGuard"}, ParseOutcome::Run},
      {{"a", "--accept-guard", "UPSGuard::web1", "--accept-guard", "UPSGuard"}, ParseOutcome::Run},
      {{"a", "--accept-guard", "UPSWatch"}, ParseOutcome::Error},  // not a guard's node
      {{"a", "--accept-guard", "UPSGuard-web1"}, ParseOutcome::Error},
      {{"a", "--accept-guard", "UPSGuard::"}, ParseOutcome::Error},
      {{"a", "--accept-guard", "UPSGuard::a::b"}, ParseOutcome::Error},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(Parse(c.args), c.outcome) << output;
    if (c.outcome != ParseOutcome::Run) {
      EXPECT_FALSE(output.empty());
    }
  }
}

TEST_F(SettingsTest, OptionFileGivesTheSameOptions) {
  const std::string config = WriteFile("upswatch.conf",
                                       "# watched\n"
                                       "ups = a@h1\n"
                                       "ups = b@h2:4000\n"
                                       "read-period-ms = 250\n"
                                       "node = Other\n",
                                       0644);
  ASSERT_EQ(Parse({"--config", config}), ParseOutcome::Run) << output;
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a@h1:3493", "b@h2:4000"}));
  EXPECT_EQ(settings.readPeriodMs, 250u);
  EXPECT_EQ(settings.node, "Other");

  // The command line wins over the file.
  ASSERT_EQ(Parse({"--config", config, "--read-period-ms", "500"}), ParseOutcome::Run);
  EXPECT_EQ(settings.readPeriodMs, 500u);

  // The example that is installed beside the unit reads as it says.
  ASSERT_EQ(Parse({"--config", UPSWATCH_CONF_EXAMPLE}), ParseOutcome::Run) << output;
  EXPECT_EQ(Keys(), std::vector<std::string>{"ups@localhost:3493"});
  // And so do the settings it shows commented out (but the login, whose
  // file is not here).
  std::ifstream example(UPSWATCH_CONF_EXAMPLE);
  std::string uncommented;
  for (std::string line; std::getline(example, line);) {
    const bool setting = line.size() > 1 && line[0] == '#' && std::islower(line[1]) != 0;
    if (setting && line.find("user") == std::string::npos &&
        line.find("password") == std::string::npos && line.find("tls") == std::string::npos) {
      line.erase(0, 1);
    }
    uncommented += line + "\n";
  }
  ASSERT_EQ(Parse({"--config", WriteFile("all.conf", uncommented, 0644)}), ParseOutcome::Run)
      << output;
  EXPECT_EQ(Keys().size(), 3u);

  const std::string unknown = WriteFile("unknown.conf", "ups = a\nspeed = 3\n", 0644);
  EXPECT_EQ(Parse({"--config", unknown}), ParseOutcome::Error);
  const std::string outOfRange = WriteFile("range.conf", "ups = a\nread-period-ms = 5\n", 0644);
  EXPECT_EQ(Parse({"--config", outOfRange}), ParseOutcome::Error);
}

// Two keys for one UPS are refused, naming both: upsd takes the UPS name in
// any case, and two host names may be one address.
TEST_F(SettingsTest, TwoKeysForOneUpsAreRefusedWithBothNamed) {
  struct Case {
    std::vector<std::string> keys;
    bool same;
  };
  const Case cases[] = {
      {{"ups@127.0.0.1:4000", "ups@localhost:4000"}, true},
      {{"UPS@10.0.0.7", "ups@10.0.0.7"}, true},
      {{"Rack-A.1@127.0.0.1", "rack-a.1"}, true},  // a bare name is on localhost
      {{"ups@127.0.0.1:4000", "ups@127.0.0.1:4001"}, false},
      {{"ups@localhost", "other@localhost"}, false},
      {{"ups@10.0.0.7", "ups@10.0.0.8"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0] + " " + c.keys[1]);
    EXPECT_EQ(Parse(c.keys), c.same ? ParseOutcome::Error : ParseOutcome::Run) << output;
    if (c.same) {
      EXPECT_NE(output.find("'" + c.keys[0] + "' and '" + c.keys[1] + "' are the same UPS"),
                std::string::npos)
          << output;
    }
  }
}

TEST_F(SettingsTest, ConfigErrorsNameTheFileTheLineTheKeyAndTheNearestKey) {
  struct Case {
    const char* what;
    std::string text;
    std::string says;  // after "upswatch: FILE "
  };
  const Case cases[] = {
      {"underscores for dashes", "ups = a\n# the period\nread_period_ms = 2000\n",
       "line 3: unknown key 'read_period_ms' (did you mean 'read-period-ms'?)"},
      {"a slip", "metrics-lisen = 9100\nups = a\n",
       "line 1: unknown key 'metrics-lisen' (did you mean 'metrics-listen'?)"},
      {"nothing near", "ups = a\nspeed = 3\n", "line 2: unknown key 'speed'; the keys are"},
      {"no value", "ups = a\n\nverbose\n", "line 3: 'verbose' is not 'name = value'"},
      {"out of range", "ups = a\n\n\nread-period-ms = 5\n",
       "line 4, key 'read-period-ms': --read-period-ms: Value 5 not in range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteFile("bad.conf", c.text, 0644);
    EXPECT_EQ(Parse({"--config", path}), ParseOutcome::Error);
    EXPECT_EQ(output.rfind("upswatch: " + path + " " + c.says, 0), 0u) << output;
  }
  // The same value on the command line is its own, not the file's.
  const std::string path = WriteFile("good.conf", "ups = a\n", 0644);
  EXPECT_EQ(Parse({"--config", path, "--read-period-ms", "5"}), ParseOutcome::Error);
  EXPECT_EQ(output.find("line"), std::string::npos) << output;
  EXPECT_EQ(Parse({"--version"}), ParseOutcome::Help);
  EXPECT_EQ(output, "upswatch " UPSWATCH_VERSION "\n");
}

TEST_F(SettingsTest, PasswordFileIsItsFirstLineAndNeverShown) {
  const std::string secret = "s3cr3t-\"quoted\"";
  const std::string good = WriteFile("good", secret + "\nsecond line\n", 0640);
  ASSERT_EQ(Parse({"a", "--user", "monitor", "--password-file", good}), ParseOutcome::Run)
      << output;
  EXPECT_EQ(settings.user, "monitor");
  EXPECT_EQ(settings.password, secret);

  const std::string withoutNewline = WriteFile("bare", secret, 0600);
  ASSERT_EQ(Parse({"a", "--user", "m", "--password-file", withoutNewline}), ParseOutcome::Run);
  EXPECT_EQ(settings.password, secret);

  // A line end of CR LF is a line end.
  const std::string crlf = WriteFile("crlf", secret + "\r\nsecond\r\n", 0600);
  ASSERT_EQ(Parse({"a", "--user", "m", "--password-file", crlf}), ParseOutcome::Run) << output;
  EXPECT_EQ(settings.password, secret);

  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* says;  // part of the message
  };
  const Case refused[] = {
      {"readable", secret + "\n", 0604, "chmod o-rwx"},
      {"writable", secret + "\n", 0602, "can be used by other users"},
      {"searchable", secret + "\n", 0601, "can be used by other users"},
      {"empty", "\nsecond\n", 0600, "is empty"},
      {"control", "pass\x01word\n", 0600, "control character"},
      {"long", std::string(5000, 'x'), 0600, "longer than"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(c.name, c.text, c.mode);
    EXPECT_EQ(Parse({"a", "--user", "m", "--password-file", path}), ParseOutcome::Error);
    EXPECT_NE(output.find("the upsd password file " + path), std::string::npos) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_NE(output.find("--password-file"), std::string::npos) << output;
    EXPECT_EQ(output.find(secret), std::string::npos) << output;
  }
  // Not the file itself: a folder, nothing, a link to a good file, a FIFO
  // (refused at once, not waited on for a writer).
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, const char*> notFiles[] = {
      {dir, "not a regular file"},
      {dir + "/missing", "cannot open"},
      {link, "symbolic link"},
      {fifo, "not a regular file"},
  };
  for (const auto& [path, says] : notFiles) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Parse({"a", "--user", "m", "--password-file", path}), ParseOutcome::Error);
    EXPECT_NE(output.find(says), std::string::npos) << output;
    EXPECT_EQ(output.find(secret), std::string::npos) << output;
  }
}

// The metrics password and TLS key files are read when the endpoint starts,
// but checked with the options: refused at once, with a message that names
// the file and says what to do.
TEST_F(SettingsTest, MetricsSecretFilesAreCheckedWithTheOptions) {
  const std::string good = WriteFile("good", "s3cret\n", 0600);
  const std::string open = WriteFile("open", "s3cret\n", 0644);
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* option;
    const std::string* path;
    const char* said;  // null: accepted
  };
  const Case cases[] = {
      {"--metrics-password-file", &good, nullptr},
      {"--metrics-password-file", &open, "can be used by other users"},
      {"--metrics-password-file", &link, "is a symbolic link"},
      {"--metrics-password-file", &fifo, "is not a regular file"},  // and does not block
      {"--metrics-tls-key", &good, nullptr},
      {"--metrics-tls-key", &open, "can be used by other users"},
      {"--metrics-tls-key", &link, "is a symbolic link"},
      {"--metrics-tls-key", &fifo, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + *c.path);
    std::vector<std::string> args = {"a", "--metrics-listen", "9477", c.option, *c.path};
    if (std::string(c.option) == "--metrics-tls-key") {
      args.insert(args.end(), {"--metrics-tls-cert", open});  // a certificate is no secret
    } else {
      args.insert(args.end(), {"--metrics-user", "prometheus"});
    }
    const ParseOutcome outcome = Parse(args);
    if (c.said == nullptr) {
      EXPECT_EQ(outcome, ParseOutcome::Run) << output;
      continue;
    }
    EXPECT_EQ(outcome, ParseOutcome::Error);
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    EXPECT_NE(output.find(*c.path), std::string::npos) << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace upswatch
