// Processors, host metadata and the persistent agent identity.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "zell/agent_info.h"
#include "zell/processors.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses small YAML settings into event processors, checks what they do to JSON fields, and then
// checks how host and agent metadata are loaded. Text becomes a normalised config tree, the tree
// becomes a chain of processors, and the chain edits an event in place before its fields are
// compared. The largest check sends equal events down two paths, one that may leave the metadata
// to the writer and one that copies it in first, and compares the serialised bytes. The last
// checks write small files into temporary directories and read them back through the loaders.
ConfigNode Yaml(std::string_view text) {
  auto n = ParseYaml(text);
  EXPECT_TRUE(n.ok()) << n.message();
  return n.ok() ? NormalizeDotted(*n) : ConfigNode{};
}

using test_support::ReadAll;
using test_support::TempDir;

Event MakeEventAt(json fields) {
  Event e;
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709618828120));
  e.fields = std::move(fields);
  return e;
}

// Runs the processors in list order on one event, so a later one sees what an earlier one left. A
// false return from Run is a failure here: even a rename that cannot be done has to keep the
// event.
json RunUserProcessors(const std::string& yaml, json fields) {
  ConfigNode root = Yaml(yaml);
  auto ps = UserProcessors(root.Find("processors"));
  EXPECT_TRUE(ps.ok()) << ps.message();
  Event e;
  e.fields = std::move(fields);
  if (ps.ok()) {
    for (auto& p : *ps) EXPECT_TRUE(p->Run(e));
  }
  return e.fields;
}

// The rename cases turn on order and on what a failure leaves behind. With a=1, c=2, d=3, the step
// a to b succeeds and c to d fails because d exists; by default b is then moved back to a, while
// fail_on_error false keeps b=1. Moving a to x.y and then x.y.b to z finds b at its new place and
// leaves x.y as an empty object.
TEST(UserProcessors, ChangeTheEventAsConfigured) {
  struct Case {
    const char* name;
    const char* yaml;
    json in;
    json want;
  } cases[] = {
      {"add_fields under the default target, typed like YAML, dotted keys nested",
       "processors:\n  - add_fields:\n      fields: {a: 1, b: x, c: 1.5, d: true, e: null, q: '1', "
       "n.m: 2}\n",
       json::object(),
       {{"fields",
         {{"a", 1},
          {"b", "x"},
          {"c", 1.5},
          {"d", true},
          {"e", nullptr},
          {"q", "1"},
          {"n", {{"m", 2}}}}}}},
      {"add_fields at the root and at a dotted target, merging with what is there",
       "processors:\n  - add_fields: {target: '', fields: {top: 1}}\n"
       "  - add_fields: {target: site.geo, fields: {city: Bern}}\n",
       {{"site", {{"id", 3}}}},
       {{"top", 1}, {"site", {{"id", 3}, {"geo", {{"city", "Bern"}}}}}}},
      {"drop_fields by dotted path, literal dotted keys, missing ones ignored",
       "processors:\n  - drop_fields: {fields: [a.b, log.level, nope.x], ignore_missing: true}\n",
       {{"a", {{"b", 1}, {"c", 2}}}, {"log.level", "info"}},
       {{"a", {{"c", 2}}}}},
      {"rename moves subtrees in order",
       "processors:\n  - rename:\n      fields:\n        - {from: a, to: x.y}\n"
       "        - {from: x.y.b, to: z}\n",
       {{"a", {{"b", 1}}}},
       {{"x", {{"y", json::object()}}}, {"z", 1}}},
      {"rename with fail_on_error undoes earlier renames when one fails",
       "processors:\n  - rename:\n      fields: [{from: a, to: b}, {from: c, to: d}]\n",
       {{"a", 1}, {"c", 2}, {"d", 3}},
       {{"a", 1}, {"c", 2}, {"d", 3}}},
      {"rename without fail_on_error keeps what succeeded",
       "processors:\n  - rename:\n      fail_on_error: false\n"
       "      fields: [{from: a, to: b}, {from: c, to: d}]\n",
       {{"a", 1}, {"c", 2}, {"d", 3}},
       {{"b", 1}, {"c", 2}, {"d", 3}}},
      {"rename of a missing field is an error unless ignored",
       "processors:\n  - rename: {fields: [{from: gone, to: g}, {from: a, to: b}]}\n"
       "  - rename: {ignore_missing: true, fields: [{from: gone, to: g}, {from: c, to: d}]}\n",
       {{"a", 1}, {"c", 2}},
       {{"a", 1}, {"d", 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunUserProcessors(c.yaml, c.in), c.want) << c.name;
  }
}

// A match needs the whole first path segment: dropping hostx or adding hostname does not touch
// host, and renaming a.host to b.agent touches neither host nor agent. Both ends of a rename
// count, since one loses data and the other gains it.
TEST(UserProcessors, TellWhichMetadataTheyTouch) {
  struct Case {
    const char* processor;
    std::vector<std::string> touched;  // of agent, ecs, host
  } cases[] = {
      {"add_fields: {fields: {host: 1}}", {}},  // below the default target "fields"
      {"add_fields: {target: host.geo, fields: {x: 1}}", {"host"}},
      {"add_fields: {target: '', fields: {hostname: 1, ecs.x: 2}}", {"ecs"}},
      {"drop_fields: {fields: [agent, hostx]}", {"agent"}},
      {"rename: {fields: [{from: a, to: host.os.x}, {from: ecs, to: b}]}", {"ecs", "host"}},
      {"rename: {fields: [{from: a.host, to: b.agent}]}", {}},
  };
  for (const auto& c : cases) {
    ConfigNode root = Yaml(std::string("processors:\n  - ") + c.processor + "\n");
    auto ps = UserProcessors(root.Find("processors"));
    ASSERT_TRUE(ps.ok()) << ps.message();
    std::vector<std::string> touched;
    for (const char* key : {"agent", "ecs", "host"}) {
      if ((*ps)[0]->Touches(key)) touched.push_back(key);
    }
    EXPECT_EQ(touched, c.touched) << c.processor;
  }
}

// The two roads of the pipeline (processors of the metadata run once, the output merging their
// result as it writes; or the metadata copied into the event before every processor) write the
// same bytes, for processors that split and for those that do not.
TEST(ProcessingPlan, BothRoadsWriteTheSameBytes) {
  const AgentInfo info{"quorvane", "2.4.8", "agent-id", "eph-id", "host-1"};
  HostInfo host;
  host.hostname = "host-1";
  host.architecture = "x86_64";
  host.os_name = "Debian GNU/Linux";
  host.os_kernel = "6.1.0";
  struct Case {
    const char* processors;
    // Expected plan.split: true where the work on the metadata can be done once, apart from the
    // work on the event. Renaming host.name to source.host gives false, because the event then
    // needs a value out of the metadata.
    bool split;
  } cases[] = {
      {"", true},
      {"- add_fields: {fields: {site: lab}}", true},
      {"- drop_fields: {fields: [host.os.kernel, agent.ephemeral_id], ignore_missing: true}", true},
      {"- add_fields: {target: host.geo, fields: {city: Bern}}", true},
      {"- add_fields: {target: '', fields: {host.rack: 7, ecs: {extra: 1}}}", true},
      {"- drop_fields: {fields: [host]}", true},
      {"- rename: {fields: [{from: host.name, to: host.label}]}", true},
      {"- add_fields: {fields: {site: lab}}\n"
       "- drop_fields: {fields: [host.os], ignore_missing: true}\n"
       "- rename: {fields: [{from: a, to: z}], ignore_missing: true}",
       true},
      // What add_fields writes is fixed too, and so is what later processors make of it.
      {"- add_fields: {target: site, fields: {name: lab}}\n"
       "- rename: {fields: [{from: site.name, to: site.label}]}\n"
       "- drop_fields: {fields: [site.label, host.os.kernel]}",
       true},
      {"- drop_fields: {fields: [site], ignore_missing: true}\n"
       "- add_fields: {target: site, fields: {name: lab}}",
       true},
      // Paths on both sides that act independently: cut in two.
      {"- drop_fields: {fields: [host.os.kernel, site], ignore_missing: true}", true},
      {"- add_fields: {target: '', fields: {host.rack: 7, site: lab}}", true},
      {"- rename: {fields: [{from: host.name, to: host.n2}, {from: x, to: y}], "
       "fail_on_error: false}",
       true},
      // Data moves between the metadata and the event's own fields, or one failed rename undoes
      // the others: the full road only.
      {"- rename: {fields: [{from: host.name, to: source.host}]}", false},
      {"- add_fields: {target: site, fields: {name: lab}}\n"
       "- rename: {fields: [{from: site.name, to: label}]}",
       false},
      {"- rename: {fields: [{from: host.name, to: host.n2}, {from: x, to: y}]}", false},
      // The full road copies only the metadata a processor may reach: a value inside an object,
      // one below a value, a whole subtree, a new field beside the metadata.
      {"- rename: {fields: [{from: host.os.kernel, to: kernel}]}", false},
      {"- rename: {fields: [{from: host.name.x, to: n}], ignore_missing: true}", false},
      {"- rename: {fields: [{from: agent, to: observer}]}", false},
      {"- add_fields: {target: '', fields: {host.os.extra: 1}}\n"
       "- rename: {fields: [{from: host.os.name, to: os_name}]}",
       false},
  };
  const struct {
    json fields;
    std::optional<bool> fast;  // takes the fast road when the processors split; unset: depends
  } events[] = {
      {{{"clock_sync", {{"source", {{"offset", -12}}}}}, {"seq", 1}}, true},
      {{{"a", {{"b", 1}}}, {"x", 0}}, true},
      {{{"x", 1}, {"y", 2}}, true},
      // A field of its own that add_fields also writes (site): the full road where it does.
      {{{"site", {{"name", "x"}, {"id", 3}}}, {"a", 1}}, std::nullopt},
      // Metadata fields of its own, nested or as a dotted key.
      {{{"host", {{"extra", true}, {"name", "own"}}}, {"seq", 2}}, false},
      {{{"host.name", "literal"}, {"a", 1}}, false},
      // Metadata keys holding other kinds, or dotted keys below them.
      {{{"host", "own"}, {"a", 1}}, false},
      {{{"host", {{"os", 5}, {"os.kernel", "literal"}}}}, false},
      {{{"host", {{"os", {{"own", 1}, {"name", "own"}}}}}, {"kernel", 1}}, false},
      {json(nullptr), false},
      {json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    // The case text holds list items without indentation. Two spaces before the first item and
    // after each newline nest the list under processors; the empty case leaves that key without a
    // value.
    ConfigNode root = Yaml(std::string("processors:\n") + (c.processors[0] ? "  " : "") +
                           std::regex_replace(c.processors, std::regex("\n"), "\n  ") + "\n");
    // Two sets are built from the same settings because the plan takes ownership of its
    // processors. The reference set also gets info and host, so it can copy the metadata in
    // itself.
    auto planned = UserProcessors(root.Find("processors"));
    auto reference = BuildProcessors(root, info, host);
    ASSERT_TRUE(planned.ok() && reference.ok());
    // One plan serves the whole event list of a case, so a Run that altered the shared static
    // fields could show up as a difference in a later event.
    ProcessingPlan plan = PlanProcessing(info, host, std::move(*planned));
    EXPECT_EQ(plan.split, c.split);
    for (const auto& [fields, fast] : events) {
      Event a = MakeEventAt(fields), b = MakeEventAt(fields);
      bool kept_a = true, kept_b = true;
      // An exception counts the same as a false return, so the two roads may refuse an event by
      // different means but must agree on refusing it.
      try {
        kept_a = plan.Run(a);
      } catch (const std::exception&) {
        kept_a = false;
      }
      try {
        for (auto& p : *reference) kept_b = kept_b && p->Run(b);
      } catch (const std::exception&) {
        kept_b = false;
      }
      ASSERT_EQ(kept_a, kept_b) << fields;
      // A refused event may be left half edited, so its bytes are not compared.
      if (!kept_a) continue;
      std::string via_plan, via_reference;
      // The static fields must match the road taken. On the full road Run has already copied in
      // the metadata a processor may reach, so the writer gets full_static_fields; on the fast
      // road it gets static_fields, with the processed metadata still to be merged.
      AppendEventJSON(via_plan, a,
                      a.metadata_merged ? &plan.full_static_fields : &plan.static_fields);
      AppendEventJSON(via_reference, b);
      EXPECT_EQ(via_plan, via_reference) << fields;
      // The fast road needs both a plan that split and an event fit for it. Split true and fast
      // true expect metadata_merged false; split false expects true whatever the event. Where fast
      // is unset, the bytes alone are checked.
      if (fast) EXPECT_EQ(a.metadata_merged, !(c.split && *fast)) << fields;
    }
  }
}

// Bad settings fail while the processors are built, before an event is seen, and the message gives
// the path down to the list index. The unquoted yes is a string to this parser, not a boolean,
// hence the conversion error.
TEST(UserProcessors, RejectMalformedSettings) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"processors: {add_fields: {}}\n", "processors: expected a list"},
      {"processors:\n  - add_fields: {target: x}\n", "processors.0.add_fields.fields: an object"},
      {"processors:\n  - drop_fields: {}\n", "processors.0.drop_fields.fields: a list"},
      {"processors:\n  - drop_fields: {fields: [a], ignore_missing: yes}\n",
       "processors.0.drop_fields.ignore_missing: can not convert 'string' into 'bool' (line 2"},
      {"processors:\n  - rename: {fields: [{from: a}]}\n",
       "processors.0.rename.fields.0: both from and to are required"},
      {"processors:\n  - rename: {fields: [{from: a, to: b}]}\n    drop_fields: {fields: [a]}\n",
       "processors.0: each processor is an object with exactly one key"},
  };
  for (const auto& c : cases) {
    ConfigNode root = Yaml(c.yaml);
    auto ps = UserProcessors(root.Find("processors"));
    ASSERT_FALSE(ps.ok()) << c.yaml;
    EXPECT_NE(ps.message().find(c.error), std::string::npos) << ps.message();
  }
}

// The family follows ID_LIKE where it names a known relative: ubuntu gives debian, and "rhel
// centos fedora" gives redhat. Without ID_LIKE the ID itself serves, so exotic is its own family.
TEST(HostInfo, ReadsOsReleaseAndMachineId) {
  TempDir dir("host_info");
  struct Case {
    const char* os_release;
    const char* family;
    const char* platform;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nID=debian\n", "debian", "debian"},
      {"NAME='Ubuntu'\nID=ubuntu\nID_LIKE=debian\n", "debian", "ubuntu"},
      {"# comment\nNAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "redhat",
       "rocky"},
      {"NAME=Exotic\nID=exotic\n", "exotic", "exotic"},
  };
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before ReadHostInfo opens it. Opening truncates, so the text of the previous case is
    // gone.
    std::ofstream(dir / "os-release") << c.os_release;
    HostInfo h = ReadHostInfo({(dir / "os-release").string(), (dir / "missing-id").string()});
    EXPECT_EQ(h.os_family, c.family) << c.os_release;
    EXPECT_EQ(h.os_platform, c.platform);
    EXPECT_FALSE(h.os_kernel.empty());
    // Without a readable machine id there is no host.id at all (not an empty one).
    EXPECT_FALSE(HostFields(h).contains("id"));
  }
  std::ofstream(dir / "machine-id") << "  abc123\n";
  HostInfo h = ReadHostInfo({(dir / "os-release").string(), (dir / "machine-id").string()});
  json f = HostFields(h);
  EXPECT_EQ(f["id"], "abc123");
  EXPECT_EQ(f["name"], f["hostname"]);
  EXPECT_EQ(f["os"]["type"], "linux");
}

// Two loads from the same directory stand for two runs of the agent. The first finds no directory,
// creates it and stores a new id; the second must read that id back but make a fresh ephemeral
// one.
TEST(AgentInfo, IdPersistsAcrossRunsAndEphemeralIdDoesNot) {
  TempDir tmp("agent_info");
  const fs::path dir = tmp / "data";  // created on demand
  auto first = LoadAgentInfo("quorvane", "2.4.8", dir.string());
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->name, "quorvane");
  EXPECT_EQ(first->version, "2.4.8");
  EXPECT_EQ(first->hostname, Hostname());
  EXPECT_EQ(ReadAll(dir / "meta.json"), "{\"uuid\":\"" + first->id + "\"}\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Version 4, RFC 4122 variant.
  ASSERT_EQ(first->id.size(), 36u);
  // A UUID is written in groups of 8, 4, 4, 4 and 12 digits. The third group starts at 8+1+4+1 =
  // 14 with the version; the fourth starts at 14+4+1 = 19 with the variant. The size check above
  // keeps both indexes in range.
  EXPECT_EQ(first->id[14], '4');
  EXPECT_NE(std::string("89ab").find(first->id[19]), std::string::npos);

  auto second = LoadAgentInfo("quorvane", "2.4.8", dir.string());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_NE(second->ephemeral_id, first->ephemeral_id);
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "meta.json");  // no temp file left
}

// The texts fail at different stages: not JSON, a uuid of the wrong type, a string that is no
// UUID, and JSON that is not an object. A new id in place of the error would change the agent's
// identity unnoticed.
TEST(AgentInfo, CorruptMetaFileIsAnErrorAndKept) {
  TempDir dir("agent_info_corrupt");
  for (const char* content : {"{not json", "{\"uuid\": 42}", "{\"uuid\": \"short\"}", "[]"}) {
    std::ofstream(dir / "meta.json") << content;
    auto info = LoadAgentInfo("quorvane", "2.4.8", dir.string());
    ASSERT_FALSE(info.ok()) << content;
    EXPECT_NE(info.message().find((dir / "meta.json").string()), std::string::npos)
        << info.message();
    EXPECT_EQ(ReadAll(dir / "meta.json"), content);
  }
}

}  // namespace
}  // namespace quorvane::zell
