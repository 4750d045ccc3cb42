// The endpoint folder that the environment and the process's user choose.
// Each case runs in a child process that sets its own environment and takes
// the user ids of the case, so the test process keeps its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "endpoint_folder.h"

namespace {

// Who the child is: its real and effective user.
enum class User { Root, Other };

struct FolderCase {
  const char* name;
  const char* ipcDir;      // WQXIPC_DIR; null: unset
  const char* runtimeDir;  // XDG_RUNTIME_DIR; null: unset
  User real;
  User effective;
  // The folder; "<other>" stands for /tmp/wqxipc-<uid of the other user>.
  const char* expected;
};

const FolderCase kCases[] = {
    {"RootWithNothingSet", nullptr, nullptr, User::Root, User::Root, "/run/wqxipc"},
    {"OtherUserWithNothingSet", nullptr, nullptr, User::Other, User::Other, "<other>"},
    // The effective user decides, as for every other check of the folder.
    {"EffectiveRoot", nullptr, nullptr, User::Other, User::Root, "/run/wqxipc"},
    {"RealRootOnly", nullptr, nullptr, User::Root, User::Other, "<other>"},
    {"EmptyDirIsUnset", "", nullptr, User::Root, User::Root, "/run/wqxipc"},
    {"RelativeRuntimeDirIsIgnored", nullptr, "run/user/0", User::Root, User::Root, "/run/wqxipc"},
    {"RelativeRuntimeDirIsIgnoredForOthers", nullptr, "run", User::Other, User::Other, "<other>"},
    {"RuntimeDirComesBeforeTheRootDefault", nullptr, "/run/user/0", User::Root, User::Root,
     "/run/user/0/wqxipc"},
    {"RuntimeDirComesBeforeTheTmpDefault", nullptr, "/run/user/65534", User::Other, User::Other,
     "/run/user/65534/wqxipc"},
    {"DirComesFirst", "/srv/nodes", "/run/user/0", User::Root, User::Root, "/srv/nodes"},
};

// The user that stands for everyone but root: nobody when this process is
// root (and may become anyone), else this process's own user.
bool OtherUser(uid_t* user) {
  if (geteuid() != 0) {
    *user = geteuid();
    return true;
  }
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0) return false;
  *user = entry->pw_uid;
  return true;
}

void SetOrUnset(const char* variable, const char* value) {
  if (value != nullptr) {
    setenv(variable, value, 1);
  } else {
    unsetenv(variable);
  }
}

// FolderPathFromEnvironment() as a child with the case's environment and
// ids gives it; empty when the child could not be run as asked.
std::string FolderInChild(const FolderCase& c, uid_t other) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return {};
  }
  if (child == 0) {
    close(pipeFds[0]);
    SetOrUnset("WQXIPC_DIR", c.ipcDir);
    SetOrUnset("XDG_RUNTIME_DIR", c.runtimeDir);
    uid_t real = c.real == User::Root ? 0 : other;
    uid_t effective = c.effective == User::Root ? 0 : other;
    if (real != getuid() || effective != geteuid()) {
      // The saved id stays root, so either id may be root afterwards.
      if (setresuid(real, effective, 0) != 0) _exit(2);
    }
    std::string folder = wqxipc::FolderPathFromEnvironment();
    ssize_t written = write(pipeFds[1], folder.data(), folder.size());
    _exit(written == static_cast<ssize_t>(folder.size()) ? 0 : 3);
  }
  close(pipeFds[1]);
  std::string folder;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    folder.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  return folder;
}

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class EndpointFolderPath : public ::testing::TestWithParam<FolderCase> {};

TEST_P(EndpointFolderPath, FollowsTheEnvironmentThenTheUser) {
  const FolderCase& c = GetParam();
  bool asRoot = c.real == User::Root || c.effective == User::Root;
  if (asRoot && geteuid() != 0) {
    GTEST_SKIP() << "this case runs its child as root, which needs the tests to run as "
                    "root; they run as uid "
                 << geteuid();
  }
  uid_t other = 0;
  ASSERT_TRUE(OtherUser(&other)) << "no user 'nobody' to stand for a user other than root";

  std::string expected = c.expected;
  if (expected == "<other>") expected = "/tmp/wqxipc-" + std::to_string(other);
  EXPECT_EQ(FolderInChild(c, other), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointFolderPath, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
