// Nodes of several users of one group (WQXIPC_GROUP), with real users and a
// real group that the test makes: the folder the library makes works for
// every member without a mode changed by hand, no member can remove or
// replace another's files, and a socket that is not the name holder's is
// never sent to. Needs root; skipped otherwise.

#include <grp.h>
#include <pwd.h>

#include <cstdio>

#include "endpoint_folder.h"
#include "ipc_support.h"
#include "temp_folder.h"

namespace ipctest {
namespace {

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A group and two of its members, made for the test and removed after it.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make users and a group";
    std::string stem = "wqxt" + std::to_string(getpid());
    group = stem + "g";
    if (!Shell("groupadd --system " + group)) GTEST_SKIP() << "groupadd failed";
    madeGroup = true;
    for (const char* suffix : {"a", "b"}) {
      std::string user = stem + suffix;
      // Each with a primary group of its own: the shared one is a supplementary
      // group, as for a real user added to it.
      if (!Shell("useradd --system --no-create-home --shell /usr/sbin/nologin --user-group "
                 "--groups " + group + " " + user)) {
        GTEST_SKIP() << "useradd failed";
      }
      users.push_back(user);
      uids.push_back(getpwnam(user.c_str())->pw_uid);
    }
    gid = getgrnam(group.c_str())->gr_gid;
    // The parent is the first member's, as a runtime folder would be; the
    // endpoint folder inside it is left to the library to make.
    ASSERT_EQ(0, chown(parent.path.c_str(), uids[0], static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(parent.path.c_str(), 0755));
    std::string why;
    ASSERT_TRUE(testsupport::OthersCanReach(parent.path, &why)) << why;
    folder = parent.path + "/ipc";
    setenv("WQXIPC_DIR", folder.c_str(), 1);
    env = {"WQXIPC_DIR=" + folder, "WQXIPC_GROUP=" + group};
  }
  void TearDown() override {
    for (const std::string& user : users) Shell("userdel " + user);
    if (madeGroup) Shell("groupdel " + group);
    unsetenv("WQXIPC_DIR");
  }

  // The test node program as member i.
  std::vector<std::string> As(size_t i, std::vector<std::string> args) const {
    args.insert(args.begin(), {"as", users[i]});
    return args;
  }

  // In a child: becomes member i, with its groups.
  bool BecomeMember(size_t i) const {
    const passwd* user = getpwnam(users[i].c_str());
    return user != nullptr && initgroups(user->pw_name, user->pw_gid) == 0 &&
           setgid(user->pw_gid) == 0 && setuid(user->pw_uid) == 0;
  }

  // Runs what in a child process as member i; its exit code.
  template <typename What>
  int InChildAs(size_t i, What what) const {
    pid_t pid = fork();
    if (pid == 0) {
      if (!BecomeMember(i)) _exit(99);
      _exit(what());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  TempFolder parent;
  std::string folder;
  std::string group;
  gid_t gid = 0;
  bool madeGroup = false;
  std::vector<std::string> users;
  std::vector<uid_t> uids;
  std::vector<std::string> env;
};

// The file of a node's socket or lock, found by listing: the test does not
// restate how names become file names.
std::string FindFile(const std::string& folder, const std::string& extension) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == extension) return entry.path().string();
  }
  return "";
}

TEST_F(GroupTest, MembersTalkThroughTheFolderTheLibraryMade) {
  Child server(As(0, {"serve", "server"}), env);
  ASSERT_EQ("ready", server.ReadLine());
  Child client(As(1, {"client", "client", "server", "20"}), env);
  EXPECT_EQ("ready", client.ReadLine());
  EXPECT_EQ("lost 0", client.ReadLine());
  EXPECT_EQ(0, client.Wait());

  struct stat st;
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(static_cast<mode_t>(S_ISGID | S_ISVTX | 0770), st.st_mode & 07777);
  EXPECT_EQ(gid, st.st_gid);
  EXPECT_EQ(uids[0], st.st_uid);
  struct Expected {
    const char* extension;
    mode_t type;
    mode_t mode;
  };
  for (const Expected& file : {Expected{".sock", S_IFSOCK, 0660}, Expected{".lock", S_IFREG, 0640}}) {
    std::string path;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == file.extension &&
          entry.path().filename().string().rfind("server", 0) == 0) {
        path = entry.path().string();
      }
    }
    ASSERT_FALSE(path.empty()) << file.extension;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_EQ(file.type, st.st_mode & S_IFMT) << path;
    EXPECT_EQ(file.mode, st.st_mode & 07777) << path;
    EXPECT_EQ(gid, st.st_gid) << path;
  }
}

TEST_F(GroupTest, NoMemberRemovesOrReplacesAnothersFiles) {
  Child server(As(0, {"serve", "server"}), env);
  ASSERT_EQ("ready", server.ReadLine());
  std::string socketPath = FindFile(folder, ".sock");
  std::string lockPath = FindFile(folder, ".lock");
  ASSERT_FALSE(socketPath.empty());
  std::string own = folder + "/member-b";
  int result = InChildAs(1, [&] {
    if (unlink(socketPath.c_str()) == 0 || errno != EPERM) return 1;
    if (unlink(lockPath.c_str()) == 0 || errno != EPERM) return 2;
    int fd = open(own.c_str(), O_CREAT | O_WRONLY, 0660);
    if (fd < 0) return 3;
    close(fd);
    if (rename(own.c_str(), socketPath.c_str()) == 0 || errno != EPERM) return 4;
    if (symlink("/etc/shadow", own.c_str()) == 0) return 5;  // the name is taken
    // The lock record cannot be rewritten either.
    if (open(lockPath.c_str(), O_WRONLY) >= 0 || errno != EACCES) return 6;
    return 0;
  });
  EXPECT_EQ(0, result) << "the step that was allowed (see the lambda)";
  Child client(As(1, {"client", "client", "server", "3"}), env);
  EXPECT_EQ("ready", client.ReadLine());
  EXPECT_EQ("lost 0", client.ReadLine());
}

// A socket put in a node's place (here by root, as a member could in a folder
// that is not sticky) belongs to a process that does not hold the name: no
// message goes to it.
TEST_F(GroupTest, SenderRefusesAListenerThatDoesNotHoldTheName) {
  Child server(As(0, {"serve", "server"}), env);
  ASSERT_EQ("ready", server.ReadLine());
  std::string socketPath = FindFile(folder, ".sock");
  ASSERT_EQ(0, unlink(socketPath.c_str()));
  int counts[2];
  ASSERT_EQ(0, pipe(counts));
  pid_t impostor = fork();
  if (impostor == 0) {
    close(counts[0]);
    if (!BecomeMember(1)) _exit(99);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(98);
    chmod(socketPath.c_str(), 0666);  // reachable by anyone, as an impostor would make it
    listen(fd, 8);
    if (write(counts[1], "L", 1) != 1) _exit(97);
    for (;;) {
      int peer = accept(fd, nullptr, nullptr);
      if (peer < 0) continue;
      char buffer[4096];
      ssize_t n;
      while ((n = read(peer, buffer, sizeof buffer)) > 0) {
        if (write(counts[1], "B", 1) != 1) _exit(96);
      }
      close(peer);
    }
  }
  close(counts[1]);
  char listening = 0;
  ASSERT_EQ(1, read(counts[0], &listening, 1));
  Child client(As(0, {"client", "client", "server", "3"}), env);
  EXPECT_EQ("ready", client.ReadLine());
  EXPECT_EQ("lost 3", client.ReadLine());
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
  char got = 0;
  EXPECT_EQ(0, read(counts[0], &got, 1)) << "the impostor received bytes";
  close(counts[0]);
}

// A folder of the group that another member made is used only when it is
// setgid and sticky: without the sticky bit members could remove or rename
// each other's sockets and lock files, without setgid their files would not
// be the group's.
TEST_F(GroupTest, AFolderOfAnotherMemberIsUsedOnlyWhenSetgidAndSticky) {
  struct Case {
    const char* what;
    mode_t mode;
    bool used;
  } cases[] = {
      {"setgid, not sticky", S_ISGID | 0770, false},
      {"sticky, not setgid", S_ISVTX | 0770, false},
      {"neither", 0770, false},
      {"both", S_ISGID | S_ISVTX | 0770, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, chown(folder.c_str(), uids[0], gid));
    ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
    Child node(As(1, {"serve", "node"}), env);
    EXPECT_EQ(c.used ? "ready" : "refused", node.ReadLine());
    node.Kill();
    struct stat st;
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777) << "the member changed another's folder";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

// A member reads other nodes' names from their lock files and sends requests
// in their names: to the node, a message whose source is a node its sender
// does not hold is refused, and the connection cut, whoever holds that name
// (another member, another process of the sender's own user, no one, or a
// machine it is not). Its own node's request passes; the node serves on, and
// the real owners' requests still pass.
TEST_F(GroupTest, RequestsInTheNameOfANodeTheSenderDoesNotHoldAreRefused) {
  Child server(As(0, {"serve-loud", "server"}), env);
  ASSERT_EQ("ready", server.ReadLine());
  Child otherMembers(As(0, {"serve", "victim"}), env);
  ASSERT_EQ("ready", otherMembers.ReadLine());
  Child ownUsers(As(1, {"serve", "sibling"}), env);
  ASSERT_EQ("ready", ownUsers.ReadLine());
  std::string socketPath;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string file = entry.path().filename().string();
    if (file.rfind("server.", 0) == 0 && entry.path().extension() == ".sock") {
      socketPath = entry.path().string();
    }
  }
  ASSERT_FALSE(socketPath.empty());
  const std::vector<std::string> forged = {"victim", "sibling", "nobody", "victim::elsewhere"};
  std::vector<std::string> args = {"forge", "forger", socketPath, "server"};
  args.insert(args.end(), forged.begin(), forged.end());
  Child forger(As(1, args), env);
  ASSERT_EQ("ready", forger.ReadLine());
  for (const std::string& source : forged) EXPECT_EQ("cut " + source, forger.ReadLine());
  EXPECT_EQ("sent own", forger.ReadLine());
  // Each forged request, had it been taken, was read before its connection
  // was left: the first the node served is the forger's own.
  EXPECT_EQ("got from forger", server.ReadLine());
  struct Owner {
    const char* node;
    size_t member;
  };
  for (const Owner& owner : {Owner{"victim", 0}, Owner{"sibling", 1}}) {
    std::string payload = std::string("from ") + owner.node;
    // A name of each asker's own: in the sticky folder a name left behind
    // by one member cannot be taken by another.
    std::string name = std::string("asker-") + owner.node;
    Child asker(As(owner.member, {"nested", name, owner.node, "server", payload}), env);
    EXPECT_EQ("ready", asker.ReadLine());
    EXPECT_EQ("status 0 reply " + payload, asker.ReadLine());
    EXPECT_EQ("got " + payload, server.ReadLine());
  }
}

// Sharing a file with the group never goes through a symbolic link, and
// touches only a file of the expected kind that is this user's.
TEST(ShareWithGroup, ChangesOnlyTheFileItself) {
  TempFolder temp;
  int dir = open(temp.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string target = temp.path + "/precious";
  int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  ASSERT_EQ(0, symlink(target.c_str(), (temp.path + "/link.sock").c_str()));
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socketPath = temp.path + "/real.sock";
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  gid_t group = getegid();
  struct Row {
    const char* file;
    mode_t type;
    bool shared;
  };
  for (const Row& row : {Row{"link.sock", S_IFSOCK, false}, Row{"precious", S_IFSOCK, false},
                         Row{"missing.sock", S_IFSOCK, false}, Row{"real.sock", S_IFSOCK, true}}) {
    EXPECT_EQ(row.shared, wqxipc::ShareWithGroup(dir, row.file, row.type, 0660, group)) << row.file;
  }
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777) << "changed through the link";
  ASSERT_EQ(0, lstat(socketPath.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 07777);
  close(listener);
  close(dir);
}

}  // namespace
}  // namespace ipctest
