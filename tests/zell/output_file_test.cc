// Event JSON, the console output and the rotated file output.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "zell/outputs.h"
#include "zell/processors.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

ConfigNode Yaml(std::string_view text) {
  auto n = ParseYaml(text);
  EXPECT_TRUE(n.ok()) << n.message();
  return n.ok() ? NormalizeDotted(*n) : ConfigNode{};
}

using test_support::ReadAll;

Event MakeEvent(json fields, std::chrono::milliseconds since_epoch = 1709618828120ms) {
  Event e;
  e.timestamp = std::chrono::system_clock::time_point(since_epoch);
  e.fields = std::move(fields);
  return e;
}

TEST(EventJSON, TimestampFirstThenSortedFieldsInGoBytes) {
  Event e = MakeEvent(
      {{"b", 1}, {"a", {{"x", "<&>"}, {"f", 45.0}}}, {"0digit", true}, {"@timestamp", "ignored"}});
  std::string out = "prefix:";
  AppendEventJSON(out, e);
  EXPECT_EQ(out,
            "prefix:{\"@timestamp\":\"2024-03-05T06:07:08.120Z\",\"0digit\":true,"
            "\"a\":{\"f\":45,\"x\":\"\\u003c\\u0026\\u003e\"},\"b\":1}");

  // Consecutive events within and across seconds (the formatted second is reused), before the
  // epoch, and a key that needs escaping.
  struct Case {
    std::chrono::milliseconds t;
    const char* want;
  } cases[] = {
      {1709618828000ms, "2024-03-05T06:07:08.000Z"},
      {1709618828007ms, "2024-03-05T06:07:08.007Z"},
      {1709618828999ms, "2024-03-05T06:07:08.999Z"},
      {1709618829050ms, "2024-03-05T06:07:09.050Z"},
      {-1ms, "1969-12-31T23:59:59.999Z"},
      {-1000ms, "1969-12-31T23:59:59.000Z"},
      {0ms, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendEventJSON(line, MakeEvent({{"k<", 1}}, c.t));
    EXPECT_EQ(line, std::string("{\"@timestamp\":\"") + c.want + "\",\"k\\u003c\":1}");
  }

  EXPECT_EQ(EventToPrettyJSON(MakeEvent({{"a", {{"b", {1, 2}}}}, {"c", "d"}})),
            "{\n"
            "  \"@timestamp\": \"2024-03-05T06:07:08.120Z\",\n"
            "  \"a\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"c\": \"d\"\n"
            "}");
}

TEST(EventJSON, StaticFieldsWriteTheSameBytesAsTheMetadataProcessors) {
  AgentInfo info{"quorvane", "2.4.8", "id", "eph", "host-1"};
  HostInfo host;
  host.hostname = "host-1";
  host.os_name = "Debian GNU/Linux";
  json meta = BuiltInFields(info, host);
  StaticFields fields = MakeStaticFields(meta);
  std::vector<std::unique_ptr<Processor>> procs;
  procs.push_back(NewEcsVersionProcessor());
  procs.push_back(NewHostMetadataProcessor(host));
  procs.push_back(NewAgentMetadataProcessor(info));

  // Keys before, between and after the metadata keys, and events holding metadata keys
  // themselves: objects merge, anything else is replaced.
  json cases[] = {
      json::object(),
      {{"aaa", 1}, {"clock_sync", {{"x", 1}}}, {"fields", 2}, {"zzz", 3}},
      {{"host", {{"extra", true}, {"name", "mine"}, {"os", {{"codename", "b"}}}}}},
      {{"host", {{"os", "flat"}}}},
      {{"ecs", "not an object"}, {"agent", 5}},
      {{"agent", {{"version", "0.0.1"}}}, {"@timestamp", "dropped"}, {"ecs", json::object()}},
  };
  for (const json& c : cases) {
    Event raw = MakeEvent(c);
    Event processed = raw;
    for (auto& p : procs) p->Run(processed);
    std::string spliced, materialized;
    AppendEventJSON(spliced, raw, &fields);
    AppendEventJSON(materialized, processed);
    EXPECT_EQ(spliced, materialized) << c.dump();
    EXPECT_EQ(EventToPrettyJSON(raw, &fields), EventToPrettyJSON(processed)) << c.dump();
  }
}

TEST(ConsoleOutput, WritesOneLinePerEventOrPrettyBlocks) {
  std::string written;
  int writes = 0;
  OutputContext ctx;
  ctx.console_sink = [&](std::string_view s) {
    written.append(s);
    ++writes;
  };
  StopSignal stop;
  std::vector<Event> batch = {MakeEvent({{"n", 1}}), MakeEvent({{"n", 2}})};

  auto plain = NewOutput(Yaml("output.console: {}\n"), ctx);
  ASSERT_TRUE(plain.ok()) << plain.message();
  auto r = (*plain)->Publish(batch, stop);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(writes, 1);  // one write per batch
  EXPECT_EQ(written,
            "{\"@timestamp\":\"2024-03-05T06:07:08.120Z\",\"n\":1}\n"
            "{\"@timestamp\":\"2024-03-05T06:07:08.120Z\",\"n\":2}\n");

  written.clear();
  auto pretty = NewOutput(Yaml("output.console.pretty: true\n"), ctx);
  ASSERT_TRUE(pretty.ok());
  (*pretty)->Publish(std::span<const Event>(batch).first(1), stop);
  EXPECT_EQ(written, "{\n  \"@timestamp\": \"2024-03-05T06:07:08.120Z\",\n  \"n\": 1\n}\n");
}

struct FileFixture {
  test_support::TempDir tmp;
  fs::path dir;
  std::unique_ptr<Output> out;
  StopSignal stop;

  FileFixture(const std::string& name, const std::string& extra) : tmp(name), dir(tmp / "out") {
    OutputContext ctx;
    auto o = NewOutput(Yaml("output.file:\n  path: " + dir.string() + "\n" + extra), ctx);
    EXPECT_TRUE(o.ok()) << o.message();
    if (o.ok()) out = std::move(*o);
  }
  ~FileFixture() {
    out.reset();
    fs::remove_all(dir);
  }
  // Events of exactly `line_bytes` bytes per line (newline included).
  void Write(int count, int first_seq, std::size_t line_bytes) {
    std::string base;
    AppendEventJSON(base, MakeEvent({{"p", ""}, {"s", 1000000 + first_seq}}));
    std::size_t pad = line_bytes - base.size() - 1;
    std::vector<Event> batch;
    for (int i = 0; i < count; ++i) {
      batch.push_back(MakeEvent({{"p", std::string(pad, 'x')}, {"s", 1000000 + first_seq + i}}));
    }
    auto r = out->Publish(batch, stop);
    EXPECT_EQ(r.written, static_cast<std::size_t>(count));
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // First sequence number of each line in a file.
  std::vector<int> Seqs(const std::string& file) const {
    std::vector<int> seqs;
    std::istringstream in(ReadAll(dir / file));
    std::string line;
    while (std::getline(in, line)) seqs.push_back(json::parse(line)["s"].get<int>() - 1000000);
    return seqs;
  }
};

TEST(FileOutput, RotatesBySizeAndKeepsNumberOfFiles) {
  // 1 KiB files of 256-byte lines: four lines per file.
  FileFixture f("file_rotate", "  filename: ev\n  rotate_every_kb: 1\n  number_of_files: 3\n");
  ASSERT_TRUE(f.out);
  f.Write(10, 0, 256);  // one batch spanning three files
  EXPECT_EQ(f.Files(), (std::vector<std::string>{"ev.ndjson", "ev.ndjson.1", "ev.ndjson.2"}));
  EXPECT_EQ(f.Seqs("ev.ndjson.2"), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(f.Seqs("ev.ndjson.1"), (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(f.Seqs("ev.ndjson"), (std::vector<int>{8, 9}));
  EXPECT_EQ(fs::file_size(f.dir / "ev.ndjson.1"), 1024u);

  f.Write(4, 10, 256);  // the oldest file goes
  EXPECT_EQ(f.Files(), (std::vector<std::string>{"ev.ndjson", "ev.ndjson.1", "ev.ndjson.2"}));
  EXPECT_EQ(f.Seqs("ev.ndjson.2"), (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(f.Seqs("ev.ndjson.1"), (std::vector<int>{8, 9, 10, 11}));
  EXPECT_EQ(f.Seqs("ev.ndjson"), (std::vector<int>{12, 13}));

  for (const auto& name : f.Files()) {
    struct stat st {};
    ASSERT_EQ(stat((f.dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(FileOutput, RemovedDirectoryIsCreatedAgain) {
  FileFixture f("file_removed", "  filename: ev\n");
  ASSERT_TRUE(f.out);
  f.Write(2, 0, 100);
  fs::remove_all(f.dir);  // the open file goes with it
  f.Write(3, 2, 100);
  EXPECT_EQ(f.Seqs("ev.ndjson"), (std::vector<int>{2, 3, 4}));
  fs::remove(f.dir / "ev.ndjson");  // the file alone
  f.Write(1, 5, 100);
  EXPECT_EQ(f.Seqs("ev.ndjson"), (std::vector<int>{5}));
}

// Runs `body` in a child process with a tmpfs of `kb` KiB mounted at `dir` in a mount namespace of
// its own, so nothing outside the child sees it. The child's text is its verdict: empty when all
// held. Skips where the namespace or the mount is not allowed.
void InPrivateTmpfs(const fs::path& dir, int kb, const std::function<std::string()>& body) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const std::string opts = "size=" + std::to_string(kb) + "k";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      _exit(77);
    }
    const std::string verdict = body();
    (void)!write(fds[1], verdict.data(), verdict.size());
    _exit(0);
  }
  close(fds[1]);
  std::string verdict;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) verdict.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private tmpfs here (unshare/mount refused)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(verdict, "");
}

TEST(FileOutput, FullDiskLeavesWholeLinesAndCountsOnlyWhatWasNotWritten) {
  test_support::TempDir tmp("file_full");
  const fs::path dir = tmp.path();
  InPrivateTmpfs(dir, 64, [&]() -> std::string {
    std::ofstream(dir / "filler") << std::string(16 * 1024, 'f');
    auto o = NewOutput(Yaml("output.file:\n  path: " + dir.string() + "\n  filename: ev\n"), {});
    if (!o.ok()) return o.message();
    StopSignal stop;
    int seq = 0;
    std::size_t written = 0, failed = 0;
    auto publish = [&](int n) {
      std::vector<Event> batch;
      for (int i = 0; i < n; ++i) {
        batch.push_back(MakeEvent({{"p", std::string(250, 'x')}, {"s", seq++}}));
      }
      auto r = (*o)->Publish(batch, stop);
      written += r.written;
      failed += r.failed;
      return r;
    };
    // One batch larger than the free room: its first events fit, the rest do not.
    if (auto r = publish(200); r.written == 0 || r.failed == 0) {
      return fmt::format("the batch at the full disk wrote {} and failed {}", r.written, r.failed);
    }
    if (publish(5).written != 0) return "written to a full disk";
    fs::remove(dir / "filler");
    if (auto after = publish(20); after.written != 20) return "no room after the disk was freed";
    std::istringstream in(ReadAll(dir / "ev.ndjson"));
    std::string line;
    std::vector<int> seqs;
    while (std::getline(in, line)) {
      auto doc = json::parse(line, nullptr, false);
      if (doc.is_discarded()) return "a torn line: " + line.substr(0, 80);
      seqs.push_back(doc["s"].get<int>());
    }
    if (seqs.size() != written) {
      return fmt::format("{} lines in the file but {} counted written", seqs.size(), written);
    }
    if (written + failed != static_cast<std::size_t>(seq))
      return "events neither written nor failed";
    // The written ones are the batch's first events up to the full disk, then the last batch.
    if (!std::is_sorted(seqs.begin(), seqs.end()) || seqs.back() != seq - 1) {
      return "events out of order";
    }
    return "";
  });
  fs::remove_all(dir);
}

TEST(FileOutput, RotateOnStartupAndPermissions) {
  test_support::TempDir tmp("file_startup");
  const fs::path dir = tmp / "out";
  StopSignal stop;
  std::vector<Event> one = {MakeEvent({{"s", 1}})};
  auto open = [&](const std::string& extra) {
    auto o = NewOutput(Yaml("output.file:\n  path: " + dir.string() + "\n" + extra), {});
    EXPECT_TRUE(o.ok()) << o.message();
    return std::move(*o);
  };
  open("")->Publish(one, stop);
  open("")->Publish(one, stop);  // default: a fresh file per start
  EXPECT_TRUE(fs::exists(dir / "quorvane.ndjson.1"));
  open("  rotate_on_startup: false\n  permissions: 0640\n")->Publish(one, stop);
  EXPECT_FALSE(fs::exists(dir / "quorvane.ndjson.2"));
  EXPECT_EQ(
      std::count(std::istreambuf_iterator<char>(std::ifstream(dir / "quorvane.ndjson").rdbuf()),
                 std::istreambuf_iterator<char>(), '\n'),
      2);
  struct stat st {};
  ASSERT_EQ(stat((dir / "quorvane.ndjson").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(FileOutput, DefaultsToTheDataPathAndRejectsBadSettings) {
  test_support::TempDir tmp("file_default");
  const fs::path data = tmp / "data";
  OutputContext ctx;
  ctx.paths.data = data.string();
  auto o = NewOutput(Yaml("output.file: {}\n"), ctx);
  ASSERT_TRUE(o.ok()) << o.message();
  EXPECT_TRUE(fs::exists(data / "quorvane.ndjson"));

  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"output.file: {number_of_files: 1}\n", "output.file.number_of_files: must be between 2"},
      {"output.file: {rotate_every_kb: 0}\n", "output.file.rotate_every_kb: must be at least 1"},
      {"output.file: {permissions: 0999}\n", "output.file.permissions: invalid file mode"},
      {"output.file: {filename: a/b}\n", "output.file.filename: must be a plain"},
      {"output.file: {rotate_on_startup: 1}\n",
       "output.file.rotate_on_startup: can not convert 'int' into 'bool'"},
  };
  for (const auto& c : cases) {
    auto bad = NewOutput(Yaml(c.yaml), ctx);
    ASSERT_FALSE(bad.ok()) << c.yaml;
    EXPECT_NE(bad.message().find(c.error), std::string::npos) << bad.message();
  }
}

TEST(TestOutput, ReportsFileAndConsole) {
  test_support::TempDir tmp("file_test_output");
  const fs::path dir = tmp / "out";
  std::ostringstream report;
  ASSERT_TRUE(TestOutput(Yaml("output.file.path: " + dir.string() + "\n"), {}, report).ok());
  EXPECT_EQ(report.str(),
            "file: " + dir.string() + "/quorvane.ndjson\n  directory writable... OK\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);

  // A regular file where the directory should be.
  std::ofstream(dir / "blocker") << "x";
  report.str("");
  auto st = TestOutput(Yaml("output.file.path: " + (dir / "blocker").string() + "\n"), {}, report);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(report.str().find("directory writable... ERROR"), std::string::npos) << report.str();

  report.str("");
  ASSERT_TRUE(TestOutput(Yaml("output.console: {}\n"), {}, report).ok());
  EXPECT_EQ(report.str(), "console: standard output... OK\n");
}

}  // namespace
}  // namespace quorvane::zell
