#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_atomic_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_mode;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, WritesContentWithExactModeAndNoLeftovers) {
  mode_t old_umask = umask(027);
  for (mode_t mode : {0600, 0640, 0666}) {
    std::string path = Path("state.json");
    std::string data = "{\"mode\":" + std::to_string(mode) + "}\n" + std::string(100000, 'x');
    ASSERT_TRUE(WriteFileAtomic(path, data, mode).ok());
    auto got = ReadFile(path);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, data);
    EXPECT_TRUE(S_ISREG(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 07777, mode) << "umask must not change the mode";
    EXPECT_THAT(Entries(), ElementsAre("state.json"));
  }
  umask(old_umask);
}

TEST_F(AtomicFileTest, ReplacesRatherThanRewritesInPlace) {
  std::string path = Path("key");
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644).ok());
  int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(WriteFileAtomic(path, "", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "");
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  // A reader of the old file still sees all of the old content.
  char buf[8] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "old");
  close(reader);
}

TEST_F(AtomicFileTest, SymlinkAtTargetIsReplacedNotFollowed) {
  std::string victim = Path("victim");
  ASSERT_TRUE(WriteFileAtomic(victim, "keep", 0600).ok());
  std::string link = Path("link");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(link, "new", 0600).ok());
  EXPECT_TRUE(S_ISREG(ModeOf(link)));
  EXPECT_EQ(*ReadFile(link), "new");
  EXPECT_EQ(*ReadFile(victim), "keep");
}

TEST_F(AtomicFileTest, ObstacleAtTempNameIsNeitherFollowedNorRemoved) {
  std::string target = Path("target");
  std::string temp = Path(".target.tmp");
  std::string victim = Path("victim");
  std::string existing = Path("existing");
  ASSERT_TRUE(WriteFileAtomic(existing, "keep", 0600).ok());

  // A dangling link must not create its target; a link to a file must not write into it.
  for (const std::string& pointee : {victim, existing}) {
    unlink(temp.c_str());
    ASSERT_EQ(symlink(pointee.c_str(), temp.c_str()), 0);
    Status st = internal::WriteFileAtomicVia(target, temp, "evil", 0600);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "write " + target + ": file exists");
    EXPECT_TRUE(S_ISLNK(ModeOf(temp))) << "someone else's file must stay";
  }
  EXPECT_EQ(access(victim.c_str(), F_OK), -1);
  EXPECT_EQ(*ReadFile(existing), "keep");
  EXPECT_THAT(Entries(), UnorderedElementsAre("existing", ".target.tmp"));
}

TEST_F(AtomicFileTest, FailuresNameThePathAndLeaveNoTempFile) {
  std::string missing = Path("no/such/dir/file");
  Status st = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write " + missing + ": no such file or directory");

  // The temp file is created here and the rename fails: it must be cleaned up.
  std::string subdir = Path("sub");
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  st = WriteFileAtomic(subdir, "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("write " + subdir + ": rename: "));
  EXPECT_THAT(Entries(), ElementsAre("sub"));
}

TEST_F(AtomicFileTest, ReadFileErrors) {
  auto missing = ReadFile(Path("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open " + Path("absent") + ": no such file or directory");

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.message(), "read " + dir_ + ": is a directory");

  // Named files are read only when regular, and only up to a cap: /dev/zero used to grow the
  // agent without end, and a FIFO blocked it.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(fifo).message(), "read " + fifo + ": not a regular file");
  EXPECT_EQ(ReadFile("/dev/zero").message(), "read /dev/zero: not a regular file");
  const std::string big = Path("big");
  ASSERT_TRUE(WriteFileAtomic(big, std::string(kMaxNamedFileBytes + 1, 'x'), 0600).ok());
  EXPECT_EQ(ReadFile(big).message(), "read " + big + ": file is larger than 4194304 bytes");
  ASSERT_TRUE(WriteFileAtomic(big, std::string(kMaxNamedFileBytes, 'x'), 0600).ok());
  EXPECT_EQ(ReadFile(big)->size(), kMaxNamedFileBytes);
}

}  // namespace
}  // namespace quorvane
