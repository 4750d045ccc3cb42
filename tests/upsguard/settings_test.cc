// upsguard's options: what is refused, with a message that names the
// option and what to do, and the check of the shutdown command, which runs
// as root: refused when anyone but root can change it or a folder above it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "guard_log.h"
#include "settings.h"
#include "shutdown_command.h"
#include "temp_folder.h"

namespace upsguard {
namespace {

// A folder of the test's own under $TMPDIR, removed with it. The command
// check walks the folders above a file, so the cases that expect a command
// to be taken need a TMPDIR that only root can write (the default /tmp,
// sticky and root's, is one).
class Folder {
 public:
  Folder() : path(testsupport::MakeTempFolder("upsguard-settings")) {}
  ~Folder() {
    if (!path.empty()) testsupport::RemoveTempFolder(path);
  }
  std::string File(const std::string& name, mode_t mode, const std::string& text = "#!/bin/sh\n") {
    const std::string file = path + "/" + name;
    std::ofstream(file) << text;
    chmod(file.c_str(), mode);
    return file;
  }
  std::string path;
};

ParseOutcome Parse(std::vector<std::string> args, Settings* settings, std::string* output) {
  args.insert(args.begin(), "upsguard");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseSettings(static_cast<int>(argv.size()), argv.data(), settings, output, getuid());
}

TEST(SettingsTest, TheCommandFile) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string good = folder.File("good", 0755);
  const std::string groupWritable = folder.File("group-writable", 0775);
  const std::string notExecutable = folder.File("not-executable", 0644);
  const std::string sub = folder.path + "/open";
  mkdir(sub.c_str(), 0777);
  chmod(sub.c_str(), 0777);  // no sticky bit: anyone may replace what is in it
  const std::string inOpen = sub + "/cmd";
  std::ofstream(inOpen) << "#!/bin/sh\n";
  chmod(inOpen.c_str(), 0755);
  const std::string link = folder.path + "/link";
  symlink(groupWritable.c_str(), link.c_str());
  struct Row {
    const char* name;
    std::string path;
    bool ok;
    std::string says;
  } rows[] = {
      {"root's, 0755, in root's folders", good, true, ""},
      {"/bin/true", "/bin/true", true, ""},
      {"group-writable", groupWritable, false, "is writable by its group or by others"},
      {"a folder above it writable by all", inOpen, false, "the folder " + sub},
      {"a link to a group-writable file", link, false, "it is where " + link + " leads"},
      {"not executable", notExecutable, false, "is not an executable file"},
      {"missing", folder.path + "/missing", false, "cannot be found"},
      {"relative", "bin/true", false, "not an absolute path"},
  };
  for (const Row& row : rows) {
    std::string problem;
    EXPECT_EQ(CheckCommandFile(row.path, &problem, getuid()), row.ok) << row.name << ": " << problem;
    EXPECT_NE(problem.find(row.says), std::string::npos) << row.name << ": " << problem;
  }
}

TEST(SettingsTest, ACommandThatAnotherUserOwnsIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Folder folder;
  const std::string theirs = folder.File("theirs", 0755);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  std::string problem;
  EXPECT_FALSE(CheckCommandFile(theirs, &problem, 0));
  EXPECT_NE(problem.find("belongs to uid 65534, not root"), std::string::npos) << problem;
  Settings settings;
  std::string output;
  EXPECT_EQ(Parse({"u@h:1", "--shutdown-command", theirs + " now"}, &settings, &output),
            ParseOutcome::Error);
  EXPECT_NE(output.find("(--shutdown-command)"), std::string::npos) << output;
}

TEST(SettingsTest, WhatIsRefused) {
  Folder folder;
  const std::string command = folder.File("cmd", 0755);
  const std::string password = folder.File("password", 0600, "secret\n");
  const std::string openPassword = folder.File("open-password", 0644, "secret\n");
  const std::vector<std::string> base = {"--shutdown-command", command};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {"no UPS", {}, "name at least one UPS"},
      {"a bare name", {"ups"}, "'ups' is not a UPS key"},
      {"twice", {"u@h:1", "u@H:1"}, "u@h:1 is given twice"},
      {"more supplies than UPSes", {"u@h:1", "--min-supplies", "2"}, "--min-supplies 2 is more"},
      {"a secondary without its primary", {"u@h:1", "--role", "secondary"}, "needs --primary"},
      {"a primary with a primary", {"u@h:1", "--primary", "P"}, "--primary is for a secondary"},
      {"a secondary with guards",
       {"u@h:1", "--role", "secondary", "--primary", "P", "--guard", "G"},
       "--guard is for the primary"},
      {"a user without a password", {"u@h:1", "--upsd-user", "guard"}, "go together"},
      {"a password file others read",
       {"u@h:1", "--upsd-user", "guard", "--upsd-password-file", openPassword},
       "(--upsd-password-file)"},
      {"a relative flag", {"u@h:1", "--powerdown-flag", "killpower"}, "absolute path"},
      {"an unknown role", {"u@h:1", "--role", "boss"}, "--role"},
      {"an unknown option", {"u@h:1", "--frobnicate"}, "frobnicate"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = base;
    args.insert(args.end(), row.args.begin(), row.args.end());
    Settings settings;
    std::string output;
    EXPECT_EQ(Parse(args, &settings, &output), ParseOutcome::Error) << row.name;
    EXPECT_NE(output.find(row.says), std::string::npos) << row.name << ": " << output;
    EXPECT_EQ(output.find("secret"), std::string::npos) << row.name;
  }
  // And what is taken, with the defaults the docs give.
  Settings settings;
  std::string output;
  ASSERT_EQ(Parse({"--shutdown-command", command + " -h +0", "u@H:1", "--ups", "v@h:2",
                   "--upsd-user", "guard", "--upsd-password-file", password, "--guard",
                   "UPSGuard::web1"},
                  &settings, &output),
            ParseOutcome::Run)
      << output;
  EXPECT_EQ(settings.ups, (std::vector<std::string>{"u@h:1", "v@h:2"}));
  EXPECT_EQ(settings.command, (std::vector<std::string>{command, "-h", "+0"}));
  EXPECT_EQ(settings.upsdPassword, "secret");
  EXPECT_EQ(settings.policy.debounceMs, 5000u);
  EXPECT_EQ(settings.policy.deadTimeMs, 15000u);
  EXPECT_EQ(settings.policy.maxOnBatteryMs, 0u);
  EXPECT_EQ(settings.sequence.hostSyncMs, 15000u);
  EXPECT_EQ(settings.sequence.finalDelayMs, 5000u);
  EXPECT_EQ(settings.powerDownFlag, "/etc/killpower");
  EXPECT_EQ(settings.node, "UPSGuard");
  // A secondary of upsd's primary alone: its login, and no primary node.
  ASSERT_EQ(Parse({"--shutdown-command", command, "u@h:1", "--role", "secondary", "--upsd-user",
                   "watcher", "--upsd-password-file", password},
                  &settings, &output),
            ParseOutcome::Run)
      << output;
  EXPECT_EQ(settings.role, Role::Secondary);
  EXPECT_TRUE(settings.primary.empty());
  EXPECT_EQ(settings.upsdUser, "watcher");
}

TEST(SettingsTest, TheConfigFileTakesTheSameNames) {
  Folder folder;
  const std::string command = folder.File("cmd", 0755);
  const std::string config = folder.File(
      "upsguard.conf", 0644,
      "ups = u@h:1\nrole = secondary\nprimary = UPSGuard::boss\nstage = 2\nlead-time-s = 120\n"
      "shutdown-command = \"" + command + " now\"\n");
  Settings settings;
  std::string output;
  ASSERT_EQ(Parse({"--config", config}, &settings, &output), ParseOutcome::Run) << output;
  EXPECT_EQ(settings.role, Role::Secondary);
  EXPECT_EQ(settings.primary, "UPSGuard::boss");
  EXPECT_EQ(settings.stage, 2u);
  EXPECT_EQ(settings.leadTimeS, 120u);
  EXPECT_EQ(settings.command, (std::vector<std::string>{command, "now"}));
  const std::string bad = folder.File("bad.conf", 0644, "ups = u@h:1\nfrobnicate = 1\n");
  EXPECT_EQ(Parse({"--config", bad, "--shutdown-command", command}, &settings, &output),
            ParseOutcome::Error);
  EXPECT_NE(output.find(bad + " line 2: unknown key 'frobnicate'"), std::string::npos) << output;
  const std::string slip = folder.File("slip.conf", 0644, "ups = u@h:1\nlead-time = 30\n");
  EXPECT_EQ(Parse({"--config", slip, "--shutdown-command", command}, &settings, &output),
            ParseOutcome::Error);
  EXPECT_NE(output.find(slip + " line 2: unknown key 'lead-time' (did you mean 'lead-time-s'?)"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace upsguard

namespace upsguard {
namespace {

// Each kind of decision has its own MESSAGE_ID in the journal, so that a
// site can alert on a shutdown started without parsing text.
TEST(LogKindTest, EveryKindHasItsOwnIdAndName) {
  std::set<std::string> ids, names;
  for (int k = static_cast<int>(LogKind::Note); k <= static_cast<int>(LogKind::Rehearsal); ++k) {
    const LogKindInfo& info = InfoOf(static_cast<LogKind>(k));
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    if (static_cast<LogKind>(k) == LogKind::Note) {
      EXPECT_EQ(info.messageId, nullptr);
      continue;
    }
    ASSERT_NE(info.messageId, nullptr) << info.name;
    const std::string id = info.messageId;
    EXPECT_EQ(id.size(), 32u) << info.name;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << info.name;
    EXPECT_TRUE(ids.insert(id).second) << info.name;
  }
  for (const char* name : {"shutdown_started", "fsd_set", "stage_told", "stage_down",
                           "powerdown_flag"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace upsguard
