// The leveled log back end: filtering, line formats, rotated files, whole lines under load.
#include "zell/logp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

namespace fs = std::filesystem;

const std::regex kTextLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\t(DEBUG|INFO|WARN|ERROR)\t(\[[^\]]+\]\t)?.*)");

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

LogConfig FileConfig(const fs::path& dir) {
  LogConfig c;
  c.to_files = true;
  c.files_path = dir.string();
  return c;
}

class LogpTest : public testing::Test {
 protected:
  // Back to the start-up state so later tests see stderr at info level.
  void TearDown() override {
    LogConfig c;
    c.to_stderr = true;
    ASSERT_TRUE(ConfigureLogging(c).ok());
  }
};

TEST_F(LogpTest, TextAndJsonLines) {
  test_support::TempDir tmp("logp_format");
  const fs::path dir = tmp / "logs";
  LogConfig c = FileConfig(dir);
  ASSERT_TRUE(ConfigureLogging(c).ok());
  Log(Level::kInfo, "Quorvane", "Quorvane version 2.4.8 started!");
  Log(Level::kError, "", "no source");
  auto lines = Lines(dir / "quorvane.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kTextLine)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\tINFO\t[Quorvane]\tQuorvane version 2.4.8 started!"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tERROR\tno source")) << lines[1];

  c.json = true;
  ASSERT_TRUE(ConfigureLogging(c).ok());
  Log(Level::kWarn, "ptp", "a \"quoted\" <text>");
  lines = Lines(dir / "quorvane.log");
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[2], m,
      std::regex(R"re(\{"@timestamp":"([^"]+)","log.level":"warn","log.logger":"ptp",)re"
                 R"re("message":"a \\"quoted\\" \\u003ctext\\u003e"\})re")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(.*T\d\d:\d\d:\d\d\.\d{3}.*)")));
}

TEST_F(LogpTest, OutsideTextCannotBreakTheLineOrShowAPassword) {
  test_support::TempDir tmp("logp_escape");
  const fs::path dir = tmp.path();
  LogConfig c = FileConfig(dir);
  const std::string banner =
      "No version of SSH protocol usable (banner: \x1b[31mSSH-9\r\n\x9b\xff)";
  const std::string url = "Failed to publish 24 events (http://urluser:PASS@127.0.0.1:19201: x)";
  for (bool json : {false, true}) {
    c.json = json;
    ASSERT_TRUE(ConfigureLogging(c).ok());
    Log(Level::kWarn, "ssh", banner);
    Log(Level::kError, "elasticsearch", url);
  }
  auto lines = Lines(dir / "quorvane.log");
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].ends_with(
      "\t[ssh]\tNo version of SSH protocol usable (banner: \\x1b[31mSSH-9\\r\\n\\x9b\\xff)"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("(http://urluser:xxxxx@127.0.0.1:19201: x)")) << lines[1];
  EXPECT_NE(lines[2].find(R"x("message":"No version of SSH protocol usable (banner: )x"
                          R"x(\\x1b[31mSSH-9\\r\\n\\x9b\\xff)"})x"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("urluser:xxxxx@"), std::string::npos) << lines[3];
  for (const auto& l : lines) EXPECT_EQ(l.find("PASS"), std::string::npos) << l;
  fs::remove_all(dir);
}

TEST_F(LogpTest, LevelsAndDebugSelectors) {
  struct Case {
    Level level;
    std::vector<std::string> selectors;
    Level line;
    const char* source;
    bool enabled;
  } cases[] = {
      {Level::kInfo, {}, Level::kInfo, "a", true},
      {Level::kInfo, {}, Level::kDebug, "a", false},
      {Level::kWarn, {}, Level::kInfo, "a", false},
      {Level::kWarn, {}, Level::kError, "a", true},
      {Level::kDebug, {}, Level::kDebug, "a", true},        // debug level, no selectors: all
      {Level::kDebug, {"ptp"}, Level::kDebug, "a", false},  // selectors narrow debug lines
      {Level::kDebug, {"ptp"}, Level::kDebug, "PTP", true},
      {Level::kDebug, {"ptp"}, Level::kInfo, "a", true},
      {Level::kInfo, {"*"}, Level::kDebug, "anything", true},
      {Level::kInfo, {"servo", "ntp"}, Level::kDebug, "ntp", true},
  };
  for (const auto& c : cases) {
    LogConfig cfg;
    cfg.to_stderr = true;
    cfg.level = c.level;
    cfg.selectors = c.selectors;
    ASSERT_TRUE(ConfigureLogging(cfg).ok());
    EXPECT_EQ(LogEnabled(c.line, c.source), c.enabled)
        << LevelName(c.level) << " " << testing::PrintToString(c.selectors) << " "
        << LevelName(c.line) << " " << c.source;
  }
}

TEST_F(LogpTest, StderrAndCapture) {
  LogConfig c;
  c.to_stderr = true;
  ASSERT_TRUE(ConfigureLogging(c).ok());
  StartLogCapture();
  testing::internal::CaptureStderr();
  Log(Level::kWarn, "x", "to stderr");
  Log(Level::kDebug, "x", "filtered");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with("\tWARN\t[x]\tto stderr\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  auto captured = TakeCapturedLogs();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0] + "\n", err);
  EXPECT_TRUE(TakeCapturedLogs().empty());
}

TEST_F(LogpTest, RotatedFilesKeepCountAndMode) {
  test_support::TempDir tmp("logp_rotate");
  const fs::path dir = tmp / "logs";
  LogConfig c = FileConfig(dir);
  c.files_name = "agent";
  c.rotate_bytes = 200;
  c.keep_files = 3;
  ASSERT_TRUE(ConfigureLogging(c).ok());
  for (int i = 0; i < 20; ++i) Log(Level::kInfo, "rot", "line " + std::to_string(i));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename());
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LE(fs::file_size(e.path()), 200u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.log", "agent.log.1", "agent.log.2"}));
  auto last = Lines(dir / "agent.log");
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(last.back().ends_with("line 19"));
}

TEST_F(LogpTest, ConcurrentLinesStayWhole) {
  test_support::TempDir tmp("logp_concurrent");
  const fs::path dir = tmp / "logs";
  ASSERT_TRUE(ConfigureLogging(FileConfig(dir)).ok());
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) Log(Level::kInfo, "t" + std::to_string(t), payload);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = Lines(dir / "quorvane.log");
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, kTextLine)) << line;
    // The payload is one repeated letter matching the thread of the source name.
    auto tab = line.rfind('\t');
    char letter = line[tab + 1];
    int t = letter - 'a';
    ASSERT_EQ(line.substr(tab + 1), std::string(100 + t * 50, letter));
    ASSERT_NE(line.find("[t" + std::to_string(t) + "]"), std::string::npos);
  }
}

TEST(LogConfigFromNode, ReadsSettingsWithDefaults) {
  Paths paths;
  paths.home = "/opt/q";
  auto defaults = LogConfigFromNode(nullptr, paths);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->files_path, "/opt/q/logs");
  EXPECT_EQ(defaults->level, Level::kInfo);
  EXPECT_TRUE(defaults->to_files);
  EXPECT_EQ(defaults->permissions, 0600);

  auto root = ParseYaml(R"(
logging:
  level: warning
  to_stderr: true
  json: true
  selectors: [ptp, servo]
  files:
    path: /var/log/q
    name: qv
    rotateeverybytes: 1048576
    keepfiles: 4
    permissions: 0640
)");
  ASSERT_TRUE(root.ok()) << root.message();
  auto c = LogConfigFromNode(root->Find("logging"), paths);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->level, Level::kWarn);
  EXPECT_TRUE(c->to_stderr);
  EXPECT_TRUE(c->json);
  EXPECT_EQ(c->selectors, (std::vector<std::string>{"ptp", "servo"}));
  EXPECT_EQ(c->files_path, "/var/log/q");
  EXPECT_EQ(c->files_name, "qv");
  EXPECT_EQ(c->rotate_bytes, 1048576);
  EXPECT_EQ(c->keep_files, 4);
  EXPECT_EQ(c->permissions, 0640);

  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"logging: {level: verbose}\n", "logging.level: unknown level \"verbose\""},
      {"logging: {files: {keepfiles: 1}}\n", "logging.files.keepfiles: must be between 2 and 1024"},
      {"logging: {to_files: 'no'}\n", "logging.to_files: can not convert 'string' into 'bool'"},
  };
  for (const auto& k : cases) {
    auto n = ParseYaml(k.yaml);
    ASSERT_TRUE(n.ok());
    auto bad = LogConfigFromNode(n->Find("logging"), paths);
    ASSERT_FALSE(bad.ok()) << k.yaml;
    EXPECT_NE(bad.message().find(k.error), std::string::npos) << bad.message();
  }
}

}  // namespace
}  // namespace quorvane::zell
