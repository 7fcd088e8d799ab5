// Sustained event rate of the file output, alone and behind the whole pipeline (queue,
// processors, JSON, rotated file), with time-source events shaped like the agent's, without user
// processors and with them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "zell/outputs.h"
#include "zell/pipeline.h"
#include "zell/processors.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

namespace fs = std::filesystem;

Event TimeSourceEvent(int i) {
  Event e;
  e.timestamp = std::chrono::system_clock::now();
  e.fields["clock_sync"]["source"] = {
      {"uri", "ptp://192.168.10." + std::to_string(i % 4 + 1) + "/domain/0"},
      {"protocol", "ptp"},
      {"displayname", "Grandmaster " + std::to_string(i % 4 + 1)},
      {"type", "primary"},
      {"offset", -1234 + i % 100},
      {"oneway_delay", 45678},
      {"raw_rms", 312.5 + (i % 10) * 0.125},
      {"monitor_only", false},
  };
  return e;
}

ConfigNode Yaml(const std::string& text) { return NormalizeDotted(ParseYaml(text).value()); }

fs::path BenchDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("quorvane_bench_" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  return dir;
}

std::string FileOutputYaml(const fs::path& dir) {
  // 10 MiB files as by default; the benchmark writes a few hundred MB at most.
  return "output.file:\n  path: " + dir.string() + "\n  number_of_files: 2\n";
}

constexpr int kBatch = 2048;

const AgentInfo kInfo{"quorvane", "2.4.8", "5d2a0e35-8f0e-4c57-9a39-4a41c4a0a7a1",
                      "0a4b9f7e-3c2d-4e5f-8a9b-1c2d3e4f5a6b", "bench-host"};

// Building and freeing the raw events alone: the baseline to subtract from BM_WorkerPath.
void BM_BuildEvents(benchmark::State& state) {
  std::vector<Event> batch;
  for (auto _ : state) {
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) batch.push_back(TimeSourceEvent(i));
    benchmark::DoNotOptimize(batch.data());
    batch = {};
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BuildEvents)->Unit(benchmark::kMillisecond);

// The `processors` section of each benchmark argument.
//   0: none (the default).
//   1: add_fields, drop_fields and rename of the event's and the metadata's own fields: the
//      metadata ones run once and the output merges the metadata as it writes.
//   2: a rename that moves a metadata field into the event: the metadata processors copy the
//      metadata into every event first (the road every user processor took before).
std::string ProcessorsYaml(std::int64_t arg) {
  switch (arg) {
    case 1:
      return "processors:\n"
             "  - add_fields: {target: site, fields: {name: lab, rack: 7}}\n"
             "  - drop_fields: {fields: [host.os.kernel, clock_sync.source.monitor_only]}\n"
             "  - rename: {fields: [{from: clock_sync.source.type, to: clock_sync.source.role}]}\n";
    case 2:
      return "processors:\n"
             "  - add_fields: {target: site, fields: {name: lab, rack: 7}}\n"
             "  - rename: {fields: [{from: host.name, to: observer.name}]}\n";
    default:
      return "";
  }
}

// One core doing the whole road but the queue, per batch of 2048: building the events, the
// processors, JSON, the rotated file, and freeing the events. (Pausing the timer around the
// building would move malloc's deferred work between the timed and untimed parts.) Arg: as
// ProcessorsYaml.
void BM_WorkerPath(benchmark::State& state) {
  fs::path dir = BenchDir("worker");
  auto out = NewOutput(Yaml(FileOutputYaml(dir)), OutputContext{}).value();
  const HostInfo host = ReadHostInfo({});
  ConfigNode root = Yaml(ProcessorsYaml(state.range(0)) + "x: 1\n");
  ProcessingPlan plan =
      PlanProcessing(kInfo, host, UserProcessors(root.Find("processors")).value());
  out->SetStaticFields(plan.split ? &plan.static_fields : nullptr, &plan.full_static_fields);
  state.counters["split"] = plan.split;
  StopSignal stop;
  std::vector<Event> batch;
  for (auto _ : state) {
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) batch.push_back(TimeSourceEvent(i));
    for (Event& e : batch) plan.Run(e);
    auto r = out->Publish(batch, stop);
    benchmark::DoNotOptimize(r);
    batch = {};
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  out.reset();
  fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_WorkerPath)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The whole road: Publish in default mode (nothing dropped) on this thread, copying each event
// as a producer would build it; the worker takes the metadata and writes the file. Timed until
// the last event is written. Arg: as ProcessorsYaml.
void BM_PipelineToFile(benchmark::State& state) {
  fs::path dir = BenchDir("pipeline");
  auto p = NewPipeline(Yaml(FileOutputYaml(dir) + "queue.mem.flush.timeout: 0s\n" +
                            ProcessorsYaml(state.range(0))),
                       kInfo, PipelineOptions{})
               .value();
  auto client = p->Connect(ClientConfig{PublishMode::kDefault}).value();
  constexpr int kPerIteration = 8192;
  std::vector<Event> events;
  for (int i = 0; i < kPerIteration; ++i) events.push_back(TimeSourceEvent(i));
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (const Event& e : events) client->Publish(e);
    target += kPerIteration;
    while (p->Stats().written < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  state.counters["dropped"] = static_cast<double>(p->Stats().dropped);
  p->Close();
  fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_PipelineToFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::zell

BENCHMARK_MAIN();
