/*
 * Exercises a store of peer records that are held in memory and saved as one JSON file. Loading
 * copies a record out to the caller, and saving files it under the id it carries and rewrites the
 * file. Trouble with the file is reported as a text line through a callback, while the records in
 * memory stay usable. The fixture supplies a fresh directory, the lock and the list that collects
 * those lines.
 */
#include "config/peer_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/atomic_file.h"
#include "support/temp_dir.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed read comes back as its message in angle brackets, so it shows up as a readable mismatch
// in the comparison that called this.
std::string Slurp(const fs::path& p) {
  auto r = ReadFile(p.string());
  return r.ok() ? *r : "<" + r.message() + ">";
}

class PeerIdentitiesTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "peerids.json").string(); }

  // The path is copied into the callback, but the lock and the line list are the fixture's own, so
  // a store must not outlive the test. Two stores made in one test share both.
  PeerIdentities Store(std::string path) {
    return PeerIdentities([path] { return path; }, lock_,
                          [this](std::string_view line) { out_.emplace_back(line); });
  }

  static std::string TestData(const std::string& name) {
    const char* src = std::getenv("QUORVANE_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/config/testdata/" + name;
  }

  test_support::TempDir dir_{"qv-peerids"};
  std::string path_;
  std::mutex lock_;
  std::vector<std::string> out_;
};

TEST_F(PeerIdentitiesTest, FileFromAnotherInstallationRoundTripsByteExact) {
  fs::copy_file(TestData("peerids_in.json"), path_);
  auto store = Store(path_);
  Identity a;
  ASSERT_TRUE(store.LoadIdentity("peer-a", &a).ok());
  EXPECT_EQ(a.data, "rack 4");
  EXPECT_THAT(a.associations, ElementsAre("gm1", "gm2"));
  EXPECT_EQ(a.json_data["nested"]["z"], nullptr);

  store.SaveIdentity(Identity{"peer-c", "new", {}, nullptr, {}});
  // Compared byte for byte, so key order, indentation and the final newline of the written file
  // are all fixed by the golden file.
  EXPECT_EQ(Slurp(path_), Slurp(TestData("peerids.golden")));
  EXPECT_TRUE(out_.empty()) << out_.front();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A second, independent parser reads it back.
  if (access("/usr/bin/python3", X_OK) == 0) {
    EXPECT_EQ(std::system(("/usr/bin/python3 -m json.tool " + path_ + " >/dev/null").c_str()), 0);
  }

  // And a fresh store reads its own file back into the same records.
  auto again = Store(path_);
  Identity a2;
  ASSERT_TRUE(again.LoadIdentity("peer-a", &a2).ok());
  EXPECT_EQ(a2, a);
}

TEST_F(PeerIdentitiesTest, LoadReturnsCopiesAndSaveKeysByRecordId) {
  auto store = Store(path_);
  Identity missing;
  // Old content in the output record must be gone after a failed load; the check below expects an
  // empty Identity, not the caller's leftovers.
  missing.data = "stale";
  Status st = store.LoadIdentity("peer-x", &missing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "peer identify not found");
  EXPECT_EQ(missing, Identity{});
  EXPECT_THAT(out_, ElementsAre("unable to load peer info config from " + path_ + "\n"));
  EXPECT_FALSE(fs::exists(path_));

  // A record loaded under one id and saved with another lands under the new id.
  missing.id = "peer-y";
  missing.associations = {"a"};
  store.SaveIdentity(missing);
  EXPECT_TRUE(fs::exists(path_)) << "the first save creates the file";
  Identity got;
  ASSERT_TRUE(store.LoadIdentity("peer-y", &got).ok());
  EXPECT_FALSE(store.LoadIdentity("peer-x", &got).ok());

  ASSERT_TRUE(store.LoadIdentity("peer-y", &got).ok());
  got.associations.push_back("b");  // the caller's copy, not the stored record
  Identity fresh;
  ASSERT_TRUE(store.LoadIdentity("peer-y", &fresh).ok());
  EXPECT_THAT(fresh.associations, ElementsAre("a"));
}

TEST_F(PeerIdentitiesTest, NoPathKeepsRecordsInMemoryOnly) {
  auto store = Store("");
  store.SaveIdentity(Identity{"p", "d", {}, {{"k", 1}}, {}});
  Identity got;
  ASSERT_TRUE(store.LoadIdentity("p", &got).ok());
  EXPECT_EQ(got.json_data["k"], 1);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(out_.empty());
}

// A file that cannot be decoded is left as it is by loading and copied to `.bad` by the first
// save, which would otherwise destroy its content. Each case uses a new store, since the copy is
// made only once per store.
TEST_F(PeerIdentitiesTest, UndecodableFileIsKeptAsideBeforeTheFirstOverwrite) {
  struct Case {
    std::string name, content, reason;
  };
  std::vector<Case> cases = {
      {"syntax", "{\"p\": {", "parse error"},
      {"wrong shape", "[1, 2]", "expected an object of peers"},
      {"wrong field type", "{\"p\": {\"data\": 5}}", "data is number, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    fs::remove(path_ + ".bad");
    { std::ofstream(path_) << c.content; }
    auto store = Store(path_);
    Identity got;
    EXPECT_FALSE(store.LoadIdentity("p", &got).ok());
    ASSERT_EQ(out_.size(), 1u);
    EXPECT_THAT(out_[0], StartsWith("unable to unmarshall peer info config: "));
    EXPECT_THAT(out_[0], HasSubstr(c.reason));
    EXPECT_EQ(Slurp(path_), c.content) << "loading never touches the file";

    store.SaveIdentity(Identity{"q", "", {}, nullptr, {}});
    EXPECT_EQ(Slurp(path_ + ".bad"), c.content);
    ASSERT_TRUE(DecodeIdentities(Slurp(path_)).ok());
    EXPECT_EQ(DecodeIdentities(Slurp(path_))->count("q"), 1u);

    // Only the first overwrite keeps a copy; later saves leave it alone.
    fs::remove(path_ + ".bad");
    store.SaveIdentity(Identity{"r", "", {}, nullptr, {}});
    EXPECT_FALSE(fs::exists(path_ + ".bad"));
  }
}

TEST_F(PeerIdentitiesTest, UnwritableFileIsReportedAndMemoryKeepsTheRecord) {
  auto store = Store((dir_ / "missing-dir" / "peerids.json").string());
  store.SaveIdentity(Identity{"p", "", {}, nullptr, {}});
  // Looks at the last line only, because the store may already have reported that the file could
  // not be loaded.
  EXPECT_THAT(out_.back(),
              StartsWith("unable to save config to " + (dir_ / "missing-dir").string()));
  Identity got;
  EXPECT_TRUE(store.LoadIdentity("p", &got).ok());
}

TEST_F(PeerIdentitiesTest, ConcurrentSavesLeaveACompleteFile) {
  auto store = Store(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        store.SaveIdentity(
            Identity{"p" + std::to_string(t) + "-" + std::to_string(i), "", {}, nullptr, {}});
        // Loads are mixed in to compete with the saves. The result is ignored, since p0-0 may not
        // have been saved yet by the first thread.
        Identity got;
        (void)store.LoadIdentity("p0-0", &got);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto decoded = DecodeIdentities(Slurp(path_));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  // Four threads save 20 distinct ids each, so 80 records must be in the file; a save that
  // overwrote another thread's record would leave fewer.
  EXPECT_EQ(decoded->size(), 80u);
}

}  // namespace
}  // namespace quorvane::config
