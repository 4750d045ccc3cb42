// The Debian package, made by CPack from this build, installed with dpkg into
// a fresh root (--force-script-chrootless: the maintainer scripts run with
// DPKG_ROOT set to it), and its programs run from there with nothing of the
// build in their environment.
#include <gtest/gtest.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_folder.h"

namespace {

using e2e::Environment;
using e2e::Outcome;

// Safety nets only: generous bounds that a working system never comes near.
constexpr uint32_t kPackageLimitMs = 300000;
constexpr uint32_t kReadyLimitMs = 60000;

using testsupport::ReadFile;

bool IsFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExecutable(const std::string& path) { return IsFile(path) && access(path.c_str(), X_OK) == 0; }

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.push_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return paths;
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string result = real;
  free(real);
  return result;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The programs this build made, each of which the package must hold.
std::vector<std::string> BuiltPrograms() { return Split(BUILT_PROGRAMS, ','); }

// The package made once and installed once into a fresh root for every case.
class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      why = "dpkg installs the package as root only: run this test as root";
      return;
    }
    work = testsupport::MakeTempFolder("package-test", testsupport::kIpcSocketRoom, &why);
    if (work.empty()) return;
    root = work + "/root";
    env = e2e::CleanEnvironment();
    // CPack stages and packs in a folder of its own, so that a package made
    // from the same build at the same time is another file.
    made = e2e::Run({CPACK_PROGRAM, "-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B",
                     work + "/package"},
                    env, kPackageLimitMs);
    if (made.exitCode != 0) return;
    const std::vector<std::string> debs = Glob(work + "/package/upswatch_*.deb");
    if (debs.size() != 1) return;
    deb = debs[0];
    // What dpkg needs of an empty root: its database, empty.
    mkdir(root.c_str(), 0755);
    for (const char* folder : {"/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/info",
                               "/var/lib/dpkg/updates"}) {
      mkdir((root + folder).c_str(), 0755);
    }
    std::ofstream(root + "/var/lib/dpkg/status");
    std::ofstream(root + "/var/lib/dpkg/available");
    // Only the libraries of the host are missing from the root: their
    // packages are the Depends it is not given.
    installed = e2e::Run({"/usr/bin/dpkg", "--root=" + root, "--force-depends",
                          "--force-script-chrootless", "-i", deb},
                         env, kPackageLimitMs);
  }

  static void TearDownTestSuite() {
    if (!work.empty()) testsupport::RemoveTempFolder(work);
    work.clear();
  }

  void SetUp() override {
    ASSERT_FALSE(work.empty()) << why;
    ASSERT_EQ(made.exitCode, 0) << "cpack failed:\n" << made.out << made.err;
    ASSERT_FALSE(deb.empty()) << "cpack made no single upswatch_*.deb in " << work
                              << "/package:\n" << made.out;
    ASSERT_EQ(installed.exitCode, 0) << "dpkg -i failed:\n" << installed.out << installed.err;
  }

  // The folder of the package's libraries: /usr/lib, or /usr/lib/<triplet>
  // for a build for the prefix /usr.
  static std::string LibraryFolder() {
    std::vector<std::string> found = Glob(root + "/usr/lib/libwqxipc32.so");
    for (const std::string& path : Glob(root + "/usr/lib/*/libwqxipc32.so")) found.push_back(path);
    return found.size() == 1 ? found[0].substr(0, found[0].rfind('/')) : "";
  }

  static std::string work, why, root, deb;
  static Environment env;
  static Outcome made, installed;
};
std::string InstalledPackage::work, InstalledPackage::why, InstalledPackage::root,
    InstalledPackage::deb;
Environment InstalledPackage::env;
Outcome InstalledPackage::made, InstalledPackage::installed;

// dpkg takes it as installed, with the settings files as conffiles, and no
// unit is enabled: upsguard can power the machine off, and upswatch needs
// its UPSes first.
TEST_F(InstalledPackage, IsInstalledWithItsConffilesAndNoUnitEnabled) {
  Outcome status = e2e::Run({"/usr/bin/dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W",
                             "-f=${Status} ${Version}", "upswatch"},
                            env);
  EXPECT_EQ(status.out, "install ok installed " PROJECT_VERSION) << status.err;
  const std::string conffiles = ReadFile(root + "/var/lib/dpkg/info/upswatch.conffiles");
  for (const char* program : {"upswatch", "upsguard", "upsmqtt"}) {
    const std::string conffile = std::string("/etc/") + program + ".conf";
    EXPECT_TRUE(IsFile(root + conffile)) << conffile;
    EXPECT_NE(conffiles.find(conffile + "\n"), std::string::npos) << conffiles;
  }
  // Any file the package puts under /etc, also one a later install rule adds.
  Outcome files = e2e::Run({"/usr/bin/find", root + "/etc", "-type", "f"}, env);
  for (const std::string& path : Split(files.out, '\n')) {
    const std::string file = path.substr(root.size());
    EXPECT_NE(conffiles.find(file + "\n"), std::string::npos) << file << " is not a conffile";
  }
  EXPECT_TRUE(Glob(root + "/etc/systemd/system/*.wants/*").empty());
  EXPECT_TRUE(Glob(root + "/etc/systemd/system/*/*.service").empty());
}

// An operator's life with the package, in a root of its own: a unit they
// enabled stays enabled and their edit of a settings file stays through a
// reinstall (as an upgrade runs the scripts); removal keeps the settings,
// purge takes the settings, the links of the enable and the state away.
TEST_F(InstalledPackage, OperatorsChangesOutliveAnUpgradeAndPurgeRemovesThem) {
  const std::string own = work + "/lifecycle";
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  for (const char* folder : {"/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/info",
                             "/var/lib/dpkg/updates"}) {
    ASSERT_EQ(mkdir((own + folder).c_str(), 0755), 0) << folder;
  }
  std::ofstream(own + "/var/lib/dpkg/status");
  const std::vector<std::string> dpkg = {"/usr/bin/dpkg", "--root=" + own, "--force-depends",
                                         "--force-script-chrootless"};
  auto Dpkg = [&](const std::vector<std::string>& action) {
    std::vector<std::string> argv = dpkg;
    argv.insert(argv.end(), action.begin(), action.end());
    return e2e::Run(argv, env, kPackageLimitMs);
  };
  Outcome first = Dpkg({"-i", deb});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

  // What systemctl enable does offline, and what upswatch.service keeps.
  const std::string wants = own + "/etc/systemd/system/multi-user.target.wants";
  ASSERT_EQ(e2e::Run({"/bin/mkdir", "-p", wants}, env).exitCode, 0);
  ASSERT_EQ(symlink("/usr/lib/systemd/system/upswatch.service",
                    (wants + "/upswatch.service").c_str()), 0);
  const std::string settings = own + "/etc/upswatch.conf";
  std::ofstream(settings, std::ios::app) << "read-period-ms = 2000\n";
  const std::string edited = ReadFile(settings);
  ASSERT_EQ(e2e::Run({"/bin/mkdir", "-p", own + "/var/lib/upswatch"}, env).exitCode, 0);
  std::ofstream(own + "/var/lib/upswatch/history.db") << "events";

  Outcome again = Dpkg({"-i", deb});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  struct stat st{};
  EXPECT_EQ(lstat((wants + "/upswatch.service").c_str(), &st), 0) << "the enable was undone";
  EXPECT_EQ(ReadFile(settings), edited);

  Outcome removed = Dpkg({"-r", "upswatch"});
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_FALSE(IsFile(own + "/usr/bin/upswatch"));
  EXPECT_EQ(ReadFile(settings), edited);

  Outcome purged = Dpkg({"--purge", "upswatch"});
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  EXPECT_FALSE(IsFile(settings));
  EXPECT_NE(lstat((wants + "/upswatch.service").c_str(), &st), 0);
  EXPECT_NE(lstat((own + "/var/lib/upswatch").c_str(), &st), 0);
}

// Each program runs from the root and says its version: its libraries are
// found where the package put them.
TEST_F(InstalledPackage, EveryProgramSaysItsVersion) {
  for (const std::string& program : BuiltPrograms()) {
    SCOPED_TRACE(program);
    Outcome version = e2e::Run({root + "/usr/bin/" + program, "--version"}, env);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, program + " " PROJECT_VERSION "\n") << version.err;
  }
}

// Every program in /usr/bin has a man page naming it and a bash completion,
// and no program of the build is missing from the package.
TEST_F(InstalledPackage, EveryProgramHasAManPageAndACompletion) {
  std::set<std::string> packaged;
  for (const std::string& path : Glob(root + "/usr/bin/*")) packaged.insert(path.substr(path.rfind('/') + 1));
  for (const std::string& program : BuiltPrograms()) EXPECT_EQ(packaged.count(program), 1u) << program;
  for (const std::string& program : packaged) {
    SCOPED_TRACE(program);
    const std::string page = root + "/usr/share/man/man1/" + program + ".1.gz";
    ASSERT_TRUE(IsFile(page));
    Outcome text = e2e::Run({"/bin/gzip", "-dc", page}, env);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    std::string upper = program;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(text.out.find(".TH " + upper + " \"1\""), std::string::npos) << text.out.substr(0, 400);
    EXPECT_NE(text.out.find("\\-\\-version"), std::string::npos);
    EXPECT_TRUE(IsFile(root + "/usr/share/bash-completion/completions/" + program));
  }
}

// What bash offers after the words, from the installed completion script,
// one a line.
std::string Complete(const std::string& script, const std::vector<std::string>& words,
                     const Environment& env) {
  std::vector<std::string> argv = {
      "/bin/bash", "--norc", "--noprofile", "-c",
      "source \"$1\" || exit 3\n"
      "shift\n"
      "registered=$(complete -p \"$1\") || exit 4\n"
      "function=${registered#*-F }; function=${function%% *}\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
      "\"$function\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\" "
      "2>/dev/null\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n",
      "complete", script};
  argv.insert(argv.end(), words.begin(), words.end());
  Outcome outcome = e2e::Run(argv, env);
  return outcome.exitCode == 0 ? outcome.out : "bash failed (" + std::to_string(outcome.exitCode) +
                                                   "): " + outcome.err;
}

// The installed completion scripts load and complete subcommands, their
// options, the choices of an option and file names.
TEST_F(InstalledPackage, CompletionCompletesSubcommandsOptionsAndValues) {
  const std::string etc = root + "/etc/";
  struct Case {
    std::vector<std::string> words;
    std::string expected;  // COMPREPLY, one a line
  } cases[] = {
      {{"upswatch-query", "li"}, "list\n"},
      {{"upswatch-query", "list", "--js"}, "--json\n"},
      // An option of another subcommand is not offered.
      {{"upswatch-query", "list", "--si"}, "\n"},
      {{"upswatch-query", "events", "--si"}, "--since\n"},
      {{"upswatch", "--read-p"}, "--read-period-ms\n"},
      {{"upswatch", "--config", etc + "upsw"}, etc + "upswatch.conf\n"},
      // A value of the operator's own: nothing to offer.
      {{"upswatch-query", "list", "--node", ""}, "\n"},
      {{"upsguard", "--role", "s"}, "secondary\n"},
      {{"upsguard-query", "re"}, "rehearse\n"},
      {{"upsinfo", "--v"}, "--version\n"},
      {{"ipc-nodes", "--al"}, "--all\n"},
  };
  const std::vector<std::string> built = BuiltPrograms();
  for (const Case& c : cases) {
    const std::string& program = c.words[0];
    if (std::find(built.begin(), built.end(), program) == built.end()) continue;
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(Complete(root + "/usr/share/bash-completion/completions/" + program, c.words, env),
              c.expected);
  }
}

// The values of Key= lines of a unit, in order.
std::vector<std::string> UnitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// Every file a unit names (its program, its --config file, its
// documentation) is one the install put under prefix, inside folder.
void ExpectUnitsNameInstalledFiles(const std::string& folder, const std::string& prefix) {
  const std::string unitFolder = folder + prefix + "/lib/systemd/system";
  const std::vector<std::string> built = BuiltPrograms();
  for (const char* service : {"upsinfo", "upswatch", "upsguard", "upsmqtt"}) {
    if (std::find(built.begin(), built.end(), service) != built.end()) {
      EXPECT_TRUE(IsFile(unitFolder + "/" + service + ".service")) << service;
    }
  }
  const std::vector<std::string> units = Glob(unitFolder + "/*.service");
  for (const std::string& path : units) {
    SCOPED_TRACE(path);
    const std::string unit = ReadFile(path);
    const std::vector<std::string> exec = UnitValues(unit, "ExecStart");
    ASSERT_EQ(exec.size(), 1u);
    const std::vector<std::string> words = Split(exec[0], ' ');
    EXPECT_EQ(words[0].rfind(prefix + "/bin/", 0), 0u) << exec[0];
    EXPECT_TRUE(IsExecutable(folder + words[0])) << exec[0];
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "--config") {
        EXPECT_TRUE(IsFile(folder + words[i + 1])) << exec[0];
      }
    }
    for (const std::string& documentation : UnitValues(unit, "Documentation")) {
      for (const std::string& link : Split(documentation, ' ')) {
        ASSERT_EQ(link.rfind("file://", 0), 0u) << link;
        EXPECT_TRUE(IsFile(folder + link.substr(7))) << link;
      }
    }
  }
}

// The package's units run the programs it installed, with the settings and
// the documents it installed.
TEST_F(InstalledPackage, UnitsNameTheInstalledFiles) { ExpectUnitsNameInstalledFiles(root, "/usr"); }

// Every unit gives up what it does not need: systemd's own measure of its
// exposure is 2.5 at most (upsguard's, which keeps the right to power the
// machine off; the others are at 2.0).
TEST_F(InstalledPackage, EveryUnitIsExposedAtMostTwoAndAHalf) {
  if (!IsExecutable("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze (Debian: systemd)";
  const std::vector<std::string> units = Glob(root + "/usr/lib/systemd/system/*.service");
  ASSERT_FALSE(units.empty());
  for (const std::string& unit : units) {
    Outcome security = e2e::Run(
        {"/usr/bin/systemd-analyze", "security", "--offline=yes", "--threshold=25", unit}, env);
    const size_t overall = security.out.find("Overall exposure level");
    EXPECT_EQ(security.exitCode, 0)
        << unit.substr(unit.rfind('/') + 1) << ": "
        << (overall == std::string::npos ? security.out + security.err
                                         : security.out.substr(overall));
  }
}

// An install to a prefix of its own, given only at install time, makes units
// that name that prefix.
TEST_F(InstalledPackage, InstallToAnotherPrefixMakesUnitsForIt) {
  const std::string prefix = work + "/elsewhere/opt";
  Outcome install = e2e::Run({CMAKE_PROGRAM, "--install", BUILD_DIR, "--prefix", prefix}, env,
                             kPackageLimitMs);
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  ExpectUnitsNameInstalledFiles("", prefix);
  EXPECT_TRUE(IsFile(prefix + "/etc/upswatch.conf"));
}

// Every relative link of the installed documents leads to an installed file.
TEST_F(InstalledPackage, DocumentsLinkOnlyToInstalledFiles) {
  const std::string docs = root + "/usr/share/doc/upswatch";
  ASSERT_TRUE(IsFile(docs + "/README.md"));
  EXPECT_TRUE(IsFile(docs + "/copyright"));
  EXPECT_TRUE(IsFile(docs + "/changelog.gz"));
  std::vector<std::string> pages = Glob(docs + "/*.md");
  for (const std::string& page : Glob(docs + "/*/*.md")) pages.push_back(page);
  const std::regex link(R"(\]\(([^)\s]+)\))");
  for (const std::string& page : pages) {
    const std::string text = ReadFile(page);
    const std::string folder = page.substr(0, page.rfind('/'));
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target[0] == '#' || std::regex_search(target, std::regex("^[a-z]+:"))) continue;
      const std::string file = target.substr(0, target.find('#'));
      EXPECT_FALSE(RealPath(folder + "/" + file).empty())
          << page.substr(docs.size() + 1) << " links to " << target << ", which is not installed";
    }
  }
}

// Each shared library in the library folder (a module the IPC library loads
// from beside itself too) has a versioned soname, and its unversioned name,
// which the platform's loader opens, is a link to the same file.
TEST_F(InstalledPackage, LibrariesHaveVersionedSonamesAndTheirPlainNames) {
  const std::string folder = LibraryFolder();
  ASSERT_FALSE(folder.empty()) << "no single libwqxipc32.so under " << root << "/usr/lib";
  std::set<std::string> plainNames;
  for (const std::string& path : Glob(folder + "/lib*.so")) plainNames.insert(path.substr(folder.size() + 1));
  for (const char* library : {"libwqxipc32.so", "libupsplatform.so", "libgcipcomm.so"}) {
    EXPECT_EQ(plainNames.count(library), 1u) << library;
  }
  for (const std::string& library : plainNames) {
    SCOPED_TRACE(library);
    const std::string soname = library + "." SOVERSION;
    const std::string plain = folder + "/" + library;
    struct stat st{};
    ASSERT_EQ(lstat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(RealPath(plain), RealPath(folder + "/" + soname));
    Outcome dynamic = e2e::Run({"/usr/bin/readelf", "-d", plain}, env);
    EXPECT_NE(dynamic.out.find("Library soname: [" + soname + "]"), std::string::npos)
        << dynamic.out << dynamic.err;
  }
}

// The installed upswatch watches a simulated UPS (started by the installed
// script) and the installed upswatch-query lists it; both use the
// installed IPC library.
TEST_F(InstalledPackage, InstalledUpsWatchAnswersTheInstalledQuery) {
  const std::vector<std::string> built = BuiltPrograms();
  if (std::find(built.begin(), built.end(), "upswatch") == built.end()) {
    GTEST_SKIP() << "upswatch is not built";
  }
  const std::string simulated = root + "/usr/share/upsinfo/simulated-ups.sh";
  const std::string ups = work + "/ups", ipc = work + "/ipc", state = work + "/state";
  ASSERT_EQ(mkdir(ipc.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  Environment run = env;
  run["WQXIPC_DIR"] = ipc;
  Outcome started = e2e::Run({"/bin/bash", simulated, "--dir", ups, "start"}, run);
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
  std::string key;
  for (const std::string& line : Split(started.out, '\n')) {
    if (line.rfind("export UPS_AGENT_PORT=", 0) == 0) {
      key = "simulated@127.0.0.1:" + line.substr(line.find('=') + 1);
    }
  }
  struct Stop {
    std::vector<std::string> argv;
    Environment env;
    ~Stop() { e2e::Run(argv, env); }
  } stopUps{{"/bin/bash", simulated, "--dir", ups, "stop"}, run};
  ASSERT_FALSE(key.empty()) << started.out;

  e2e::Background upswatch;
  ASSERT_TRUE(upswatch.Start({root + "/usr/bin/upswatch", key, "--state-dir", state}, run,
                             work + "/upswatch.log"));
  const uint64_t start = e2e::NowMs();
  Outcome list;
  while (true) {
    list = e2e::Run({root + "/usr/bin/upswatch-query", "list", "--json"}, run);
    if (list.exitCode == 0 && list.out.find("\"readiness\": 302") != std::string::npos) break;
    ASSERT_TRUE(upswatch.Running()) << "upswatch ended:\n" << ReadFile(work + "/upswatch.log");
    ASSERT_LT(e2e::NowMs() - start, kReadyLimitMs)
        << "upswatch-query never listed the UPS as ready: " << list.out << list.err << "\n"
        << ReadFile(work + "/upswatch.log");
    e2e::SleepMs(100);
  }
  EXPECT_NE(list.out.find(key), std::string::npos) << list.out;
  // The IPC library upswatch maps is the package's, not the build's.
  const std::string maps = ReadFile("/proc/" + std::to_string(upswatch.Pid()) + "/maps");
  const std::string library = RealPath(LibraryFolder() + "/libwqxipc32.so");
  EXPECT_NE(maps.find(library), std::string::npos) << maps;
  EXPECT_EQ(maps.find(BUILD_DIR "/lib/"), std::string::npos) << maps;
  upswatch.Signal(SIGTERM);
  int code = -1, signal = 0;
  EXPECT_TRUE(upswatch.Wait(30000, &code, &signal));
  EXPECT_EQ(code, 0) << ReadFile(work + "/upswatch.log");
}

}  // namespace
