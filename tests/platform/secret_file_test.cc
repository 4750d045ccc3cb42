#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty()) << folder.Why();
    dir = folder.Path();
  }

  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  testsupport::TempFolder folder{"secret-file-test"};
  std::string dir;
};

// Each kind of file that must be refused, with a word its message must hold
// so that the operator knows what to mend.
TEST_F(SecretFileTest, RefusesWhatOthersCouldReadOrSwap) {
  std::string good = Write("good", "s3cret\nsecond line\n", 0640);
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* hint;
  } cases[] = {
      {Write("world-readable", "s3cret\n", 0644), "chmod o-rwx"},
      {Write("world-writable", "s3cret\n", 0602), "chmod o-rwx"},
      {link, "symbolic link"},
      {fifo, "not a regular file"},  // must not block
      {dir, "not a regular file"},
      {dir + "/missing", "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string line = "left", problem;
    EXPECT_FALSE(platform::ReadSecretLine(c.path, "the test password file", 4096, &line, &problem));
    EXPECT_TRUE(line.empty());
    EXPECT_NE(problem.find(c.hint), std::string::npos) << problem;
    EXPECT_NE(problem.find("the test password file"), std::string::npos) << problem;
    EXPECT_FALSE(platform::CheckSecretFile(c.path, "the key", &problem));
  }
  std::string line, problem;
  ASSERT_TRUE(platform::ReadSecretLine(good, "the test password file", 4096, &line, &problem))
      << problem;
  EXPECT_EQ(line, "s3cret");
  EXPECT_TRUE(platform::CheckSecretFile(good, "the key", &problem)) << problem;
  std::string content;
  ASSERT_TRUE(platform::ReadSecretFile(good, "the key", 4096, &content, &problem)) << problem;
  EXPECT_EQ(content, "s3cret\nsecond line\n");
}

TEST_F(SecretFileTest, FirstLineMustBeAUsablePassword) {
  struct Case {
    const char* text;
    const char* password;  // null: refused
  } cases[] = {
      {"pw\r\nrest", "pw"}, {"pw", "pw"},          {"\nrest", nullptr},
      {"", nullptr},        {"p\tw\n", nullptr},   {"0123456789", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Write("pw", c.text, 0600), line, problem;
    bool ok = platform::ReadSecretLine(path, "the password file", 8, &line, &problem);
    EXPECT_EQ(ok, c.password != nullptr) << problem;
    if (c.password != nullptr) {
      EXPECT_EQ(line, c.password);
    }
  }
  std::string content, problem;
  EXPECT_FALSE(platform::ReadSecretFile(Write("big", std::string(9, 'k'), 0600), "the key", 8,
                                        &content, &problem));
  EXPECT_NE(problem.find("larger than 8"), std::string::npos) << problem;
}

}  // namespace
