// The temporary folders and files of the tests: under $TMPDIR, removed, and
// refused with a reason when a socket would not fit under them.
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Sets TMPDIR for one case and puts back what was there.
class TmpdirAs {
 public:
  explicit TmpdirAs(const std::string& value) {
    const char* old = getenv("TMPDIR");
    had = old != nullptr;
    if (had) saved = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirAs() {
    if (had) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had = false;
  std::string saved;
};

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempFolder, LivesUnderTmpdirAndGoesWithTheObject) {
  testsupport::TempFolder outer("temp-folder-test");
  ASSERT_FALSE(outer.Path().empty()) << outer.Why();
  std::string made, file;
  {
    TmpdirAs tmpdir(outer.Path() + "/");
    EXPECT_EQ(testsupport::TempBase(), outer.Path());
    testsupport::TempFolder folder("inner", 16);
    ASSERT_FALSE(folder.Path().empty()) << folder.Why();
    made = folder.Path();
    EXPECT_EQ(made.rfind(outer.Path() + "/inner.", 0), 0u) << made;
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(mkdir(folder.File("below").c_str(), 0700), 0);

    char path[4096];
    const int fd = testsupport::MakeTempFile("file", path, sizeof path);
    ASSERT_GE(fd, 0);
    close(fd);
    file = path;
    EXPECT_EQ(file.rfind(outer.Path() + "/file.", 0), 0u) << file;
  }
  EXPECT_FALSE(Exists(made));
  EXPECT_TRUE(Exists(file));
}

TEST(TempFolder, RefusesATmpdirTooLongForItsSockets) {
  testsupport::TempFolder outer("temp-folder-test");
  ASSERT_FALSE(outer.Path().empty()) << outer.Why();
  const std::string deep = outer.Path() + "/" + std::string(60, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  TmpdirAs tmpdir(deep);
  std::string why;
  EXPECT_EQ(testsupport::MakeTempFolder("sockets", testsupport::kIpcSocketRoom, &why), "");
  EXPECT_NE(why.find("set TMPDIR to a shorter folder"), std::string::npos) << why;
  EXPECT_NE(why.find(deep), std::string::npos) << why;
  // Without sockets the same folder will do.
  const std::string plain = testsupport::MakeTempFolder("plain", 0, &why);
  ASSERT_FALSE(plain.empty()) << why;
  EXPECT_TRUE(testsupport::RemoveTempFolder(plain));
  EXPECT_FALSE(Exists(plain));
}

// A test that runs part of itself as another user cannot use a TMPDIR that
// others may not pass through, and is told so.
TEST(TempFolder, SaysWhenOtherUsersCannotReachIt) {
  testsupport::TempFolder outer("temp-folder-test");
  ASSERT_FALSE(outer.Path().empty()) << outer.Why();
  const std::string closed = outer.Path() + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(chmod(outer.Path().c_str(), 0711), 0);
  TmpdirAs tmpdir(closed);
  std::string why;
  EXPECT_FALSE(testsupport::OthersCanReach(closed, &why));
  EXPECT_NE(why.find(closed + " is closed to other users (mode 0700)"), std::string::npos) << why;
  EXPECT_EQ(testsupport::MakeTempFolder("shared", 0, &why, true), "");
  EXPECT_NE(why.find("chmod o+x"), std::string::npos) << why;

  ASSERT_EQ(chmod(closed.c_str(), 0711), 0);
  const bool reachable = testsupport::OthersCanReach(closed, &why);
  if (!reachable && why.find(closed) != std::string::npos) ADD_FAILURE() << why;
  // Above the test's own folder it depends on the machine; when it is open,
  // the folder is made.
  if (reachable) {
    const std::string shared = testsupport::MakeTempFolder("shared", 0, &why, true);
    ASSERT_FALSE(shared.empty()) << why;
    EXPECT_TRUE(testsupport::RemoveTempFolder(shared));
  }
}

TEST(TempFolder, RemovesNothingOutsideTmpdir) {
  testsupport::TempFolder outer("temp-folder-test");
  ASSERT_FALSE(outer.Path().empty()) << outer.Why();
  const std::string inside = outer.Path() + "/inside";
  ASSERT_EQ(mkdir(inside.c_str(), 0700), 0);
  TmpdirAs tmpdir(inside);
  for (const std::string& path : {outer.Path(), inside, inside + "/", inside + "/../inside"}) {
    EXPECT_FALSE(testsupport::RemoveTempFolder(path)) << path;
  }
  EXPECT_TRUE(Exists(inside));
}

}  // namespace
