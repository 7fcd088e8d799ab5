#include "interactive/daemon/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/atomic_file.h"
#include "interactive/daemon/test_keys.h"
#include "support/log_events.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "zell/logp.h"

namespace quorvane::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Public keys in authorized_keys form (generated once with ssh-keygen).
constexpr char kEd25519[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHt5yLN78C5oSNEjZ+UGIdOC5VuZhtIfJ7diNTetmXTL";
constexpr char kEcdsa[] =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCnPYDalUrHz3Z2SJ5aQ+"
    "4gQLJMFA9shY3kY9zceHFUJIIlAHa2mHPclqmo0DPSlEZpLyB9xAH5WPs6QGlmTkU0=";

std::vector<std::string> Messages() { return test_support::TakeCapturedMessages(); }

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override { zell::StartLogCapture(); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  test_support::TempDir dir_{"qv-keys"};
  logging::Logger logger_{"CLI/SSHServer"};
};

TEST_F(KeysTest, AuthorisedKeysParser) {
  struct Case {
    std::string text;
    std::string type;  // empty: no key found
    std::string comment;
    std::string options;
  };
  const std::vector<Case> cases = {
      {std::string(kEd25519) + " ops@host\n", "ssh-ed25519", "ops@host", ""},
      {"\n# comment\n\n" + std::string(kEcdsa), "ecdsa-sha2-nistp256", "", ""},
      {"command=\"echo a b\",no-pty " + std::string(kEd25519) + " c", "ssh-ed25519", "c",
       "command=\"echo a b\",no-pty"},
      {"garbage line\n" + std::string(kEd25519) + "\r\n", "ssh-ed25519", "", ""},
      {"ssh-ed25519 not-base64!\n", "", "", ""},
      {"ssh-ed25519 " + std::string(kEcdsa).substr(20) + "\n", "", "", ""},  // blob of another type
      {"\n\n# only comments\n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = ParseAuthorisedKey(c.text);
    if (c.type.empty()) {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.message(), "no key found");
      continue;
    }
    ASSERT_TRUE(k.ok()) << k.message();
    EXPECT_EQ(k->type, c.type);
    EXPECT_EQ(k->comment, c.comment);
    EXPECT_EQ(k->options, c.options);
  }
}

TEST_F(KeysTest, LoadAuthorisedKeysKeepsKeysBeforeATrailingBlankLine) {
  ASSERT_TRUE(
      WriteFileAtomic(Path("ak"), std::string(kEd25519) + "\n" + kEcdsa + "\n\n", 0600).ok());
  AuthorisedKeys keys = LoadAuthorisedKeys(Path("ak"), logger_);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_THAT(Messages(), ElementsAre("Adding authorised ssh-ed25519 key",
                                      "Adding authorised ecdsa-sha2-nistp256 key",
                                      "failed to parse authorised_keys: no key found"));
  // Without the trailing blank line: no error line.
  ASSERT_TRUE(WriteFileAtomic(Path("ak"), std::string(kEd25519) + "\n", 0600).ok());
  EXPECT_EQ(LoadAuthorisedKeys(Path("ak"), logger_).size(), 1u);
  EXPECT_THAT(Messages(), ElementsAre("Adding authorised ssh-ed25519 key"));
  // Unset and unreadable.
  EXPECT_TRUE(LoadAuthorisedKeys("", logger_).empty());
  EXPECT_TRUE(LoadAuthorisedKeys(Path("missing"), logger_).empty());
  EXPECT_THAT(Messages(), ElementsAre(HasSubstr("failed to load authorised_keys: ")));
}

TEST_F(KeysTest, FingerprintMatchesSshKeygen) {
  auto k = ParseAuthorisedKey(kEd25519);
  ASSERT_TRUE(k.ok());
  std::string fp = Fingerprint(k->key.get());
  EXPECT_TRUE(fp.starts_with("SHA256:")) << fp;
  EXPECT_EQ(fp.size(), 7u + 43u);  // unpadded Base64 of 32 bytes
  if (!test_support::Have("ssh-keygen")) return;
  ASSERT_TRUE(WriteFileAtomic(Path("k.pub"), std::string(kEd25519) + "\n", 0600).ok());
  std::string cmd = "ssh-keygen -lf " + Path("k.pub") + " | grep -q '" + fp + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

Result<std::string> FailingGenerator() { return MakeError("no entropy"); }

TEST_F(KeysTest, HostKeyLoadedOrReplaced) {
  auto pem = testing::FastKeyPEM();
  ASSERT_TRUE(pem.ok());
  ASSERT_TRUE(WriteFileAtomic(Path("good.pem"), *pem, 0600).ok());
  EXPECT_TRUE(ConfigureServerKeys(Path("good.pem"), logger_, &testing::FastKeyPEM));
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(*ReadFile(Path("good.pem")), *pem);

  // Garbage with a wide mode: replaced by a new key, written 0600.
  ASSERT_TRUE(WriteFileAtomic(Path("bad.pem"), "garbage", 0644).ok());
  EXPECT_TRUE(ConfigureServerKeys(Path("bad.pem"), logger_, &testing::FastKeyPEM));
  EXPECT_THAT(Messages(),
              ElementsAre(HasSubstr("Failed to parse private key: "), "Generating new ssh key",
                          "Wrote new ssh key to " + Path("bad.pem")));
  struct stat st {};
  ASSERT_EQ(::stat(Path("bad.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(*ReadFile(Path("bad.pem")), HasSubstr("PRIVATE KEY"));

  // Missing file: both lines, then a new file.
  EXPECT_TRUE(ConfigureServerKeys(Path("new.pem"), logger_, &testing::FastKeyPEM));
  EXPECT_THAT(Messages(),
              ElementsAre(HasSubstr("Failed to load private key: "),
                          HasSubstr("Failed to parse private key: "), "Generating new ssh key",
                          "Wrote new ssh key to " + Path("new.pem")));
  // No path: in memory only.
  EXPECT_TRUE(ConfigureServerKeys("", logger_, &testing::FastKeyPEM));
  EXPECT_THAT(Messages(), ElementsAre("Generating new ssh key"));
  // Unwritable place: logged, key still used.
  EXPECT_TRUE(ConfigureServerKeys(Path("nodir/k.pem"), logger_, &testing::FastKeyPEM));
  EXPECT_THAT(Messages().back(), HasSubstr("Unable to write ssh key to " + Path("nodir/k.pem")));
  // A path naming something other than a file is read as nothing and never replaced.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(ConfigureServerKeys(Path("fifo"), logger_, &testing::FastKeyPEM));
  EXPECT_THAT(Messages().back(),
              "Unable to write ssh key to " + Path("fifo") + ": not a regular file");
  ASSERT_EQ(::stat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(KeysTest, GeneratorFailureEndsTheProcess) {
  logging::SetCriticalExitDelayForTest(std::chrono::nanoseconds(0));
  EXPECT_EXIT(ConfigureServerKeys("", logger_, &FailingGenerator), ::testing::ExitedWithCode(255),
              "");
}

TEST_F(KeysTest, GeneratesRSA4096) {
  if (!test_support::Have("openssl")) GTEST_SKIP() << "no openssl";
  ASSERT_TRUE(ConfigureServerKeys(Path("rsa.pem"), logger_));
  std::string pem = *ReadFile(Path("rsa.pem"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << pem.substr(0, 40);
  std::string cmd = "openssl rsa -in " + Path("rsa.pem") +
                    " -check -noout -text 2>/dev/null | grep -q 'Private-Key: (4096 bit'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(PasswordTest, Check) {
  struct Case {
    std::string user, pass, offered_user, offered_pass, want;
  };
  const std::vector<Case> cases = {
      {"ops", "pw", "ops", "pw", ""},
      {"ops", "pw", "ops", "pW", "password rejected for \"ops\""},
      {"ops", "pw", "op", "pw", "password rejected for \"op\""},
      {"ops", "pw", "ops", "pw ", "password rejected for \"ops\""},
      {"ops", "pw", "a\"b\n", "pw", "password rejected for \"a\\\"b\\n\""},
      {"", "pw", "", "pw", ""},  // empty user name: only an empty one logs in
      {"", "pw", "ops", "pw", "password rejected for \"ops\""},
      {"ops", "", "ops", "", "password login disabled: no CLI password configured"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPassword(c.user, c.pass, c.offered_user, c.offered_pass), c.want)
        << c.user << "/" << c.pass << " vs " << c.offered_user << "/" << c.offered_pass;
  }
}

}  // namespace
}  // namespace quorvane::daemon
