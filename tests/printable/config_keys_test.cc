// The check of a config file's keys: what it refuses names the file, the
// line and the key meant; what it takes comes back with its line.
#include "printable/config_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

TEST(ConfigKeysTest, RefusesWhatNoOptionTakesAndSaysWhere) {
  testsupport::TempFolder folder("config-keys");
  ASSERT_FALSE(folder.Path().empty()) << folder.Why();
  const std::vector<std::string> known = {"broker", "topic-base", "read-period-ms"};
  const struct {
    const char* text;
    bool ok;
    const char* said;  // in the refusal
  } cases[] = {
      {"# a comment\n\n; another\n[section]\nbroker = mqtt://h\n\"topic-base\" = x\n", true, ""},
      {"broker = mqtt://h\nbrokr = mqtt://h\n", false,
       " line 2: unknown key 'brokr' (did you mean 'broker'?)"},
      {"read_period_ms = 5\n", false,
       " line 1: unknown key 'read_period_ms' (did you mean 'read-period-ms'?)"},
      {"colour = red\n", false, " line 1: unknown key 'colour'; the keys are"},
      {"broker mqtt://h\n", false, " line 1: 'broker mqtt://h' is not 'name = value'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = folder.File("test.conf");
    std::ofstream(path) << c.text;
    std::map<std::string, int> lines;
    std::string output;
    EXPECT_EQ(printable::CheckConfigKeys("prog", path, known, &lines, &output), c.ok) << output;
    if (c.ok) {
      EXPECT_EQ(lines, (std::map<std::string, int>{{"broker", 5}, {"topic-base", 6}}));
    } else {
      EXPECT_EQ(output.rfind("prog: " + path + std::string(c.said), 0), 0u) << output;
    }
  }
  // A file that cannot be read is left to the option parser to tell.
  std::map<std::string, int> lines;
  std::string output;
  EXPECT_TRUE(printable::CheckConfigKeys("prog", folder.File("missing"), known, &lines, &output));
  EXPECT_TRUE(lines.empty());
}

TEST(ConfigKeysTest, TheLastConfigGivenIsTheOneRead) {
  const char* argv[] = {"prog", "--config", "a.conf", "--x", "--config=b.conf"};
  EXPECT_EQ(printable::ConfigPath(5, argv), "b.conf");
  EXPECT_EQ(printable::ConfigPath(3, argv), "a.conf");
  EXPECT_EQ(printable::ConfigPath(2, argv), "") << "--config without its file";
}

}  // namespace
