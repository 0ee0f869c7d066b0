// Snapshot cost over simulated systems of growing size, with the platform calls each snapshot
// makes set against the count the algorithm calls for; digest and reply encoding.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sched.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "audio/device_watch.h"
#include "bench/arguments.h"
#include "platform/standin/sim_platform.h"
#include "reply/snapshot_reply.h"
#include "sim/scenario.h"
#include "snapshot/digest.h"
#include "snapshot/snapshot.h"
#include "support/child_process.h"

namespace quorelwatch {
namespace {

using namespace audio;
using standin::SimProperty;

constexpr int kDevices = 8;
constexpr int kApplications = 300;
constexpr int kMeetingProcesses = 2;
// The simulated processes' pids start above any pid a system gives (Linux's limit is 2^22), so
// that none is the benchmark's own, which a snapshot skips: pids from 1000 made one call fewer
// in one run of eight or so.
constexpr int kFirstPid = 5'000'000;

// A Mac with `processes` audio process objects: two meeting processes in a call, one in eight
// of the rest playing audio, the others idle; 8 devices; 300 running applications, two of them
// meeting-app instances.
//
// Process object ids are 1000, 1001, ... or, with `sharedLowBits`, (p + 1) << 16: ids that
// differ only in their high bits, which a weak hash of the simulated system's table clusters.
struct SimulatedMac {
  explicit SimulatedMac(int processes, bool sharedLowBits = false)
      : platform(platform::OsVersion{14, 5, 0}) {
    std::vector<AudioObjectID> devices;
    for (int d = 0; d < kDevices; ++d) {
      devices.push_back(50 + d);
      platform.audio.set(50 + d, kDeviceIsAlive, SimProperty::number(1));
    }
    platform.audio.set(platform::kSystemObject, audio::kDevices, SimProperty::objectList(devices));
    for (int a = 0; a < kApplications; ++a) {
      const bool teams = a < kMeetingProcesses;
      const std::string bundle = teams ? "/Applications/Microsoft Teams " + std::to_string(a) + ".app"
                                       : "/Applications/App " + std::to_string(a) + ".app";
      platform.apps.add({kFirstPid + a,
                         teams ? "com.microsoft.teams2" : "com.example.app" + std::to_string(a),
                         bundle, bundle + "/Contents/MacOS/Main", 1765000000.0 + a});
    }
    std::vector<AudioObjectID> ids;
    for (int p = 0; p < processes; ++p) {
      const AudioObjectID id =
          sharedLowBits ? static_cast<AudioObjectID>(p + 1) << 16 : static_cast<AudioObjectID>(1000 + p);
      ids.push_back(id);
      const bool meeting = p < kMeetingProcesses;
      const bool active = meeting || p % 8 == 0;
      platform.audio.set(id, kIsRunningInput, SimProperty::number(meeting));
      platform.audio.set(id, kIsRunningOutput, SimProperty::number(active));
      platform.audio.set(id, kProcessPID, SimProperty::number(kFirstPid + p));
      platform.audio.set(id, kProcessBundleID,
                         SimProperty::string(meeting ? "com.microsoft.teams2"
                                                     : "com.example.app" + std::to_string(p)));
      platform.audio.set(id, kProcessDevices,
                         SimProperty::objectList(meeting ? std::vector<AudioObjectID>{50, 51}
                                                         : std::vector<AudioObjectID>{51}));
      activeProcesses += active;
    }
    platform.audio.set(platform::kSystemObject, kProcessObjectList, SimProperty::objectList(ids));
    watch.registerDeviceListeners(platform.audio);
    // The algorithm's own count: both system lists (has, size, data); both flags of every
    // process (has, data); the pid (has, data) and bundle id (data) of each active one; the
    // devices of each meeting process (has, size, data); the liveness of each used device.
    expectedCalls = 6 + 4 * processes + 3 * activeProcesses + 3 * kMeetingProcesses + 2 * 2;
  }

  standin::SimPlatform platform;
  DeviceWatch watch{platform};
  RouteMemory routes;
  int activeProcesses = 0;
  int expectedCalls = 0;
};

// One snapshot an iteration; every one must complete.
void takeSnapshots(benchmark::State& state, SimulatedMac& mac) {
  Snapshotter snapshotter(mac.platform, mac.watch, mac.routes);
  std::int64_t seq = 0;
  for (auto _ : state) {
    SnapshotReply reply = snapshotter.snapshot(++seq);
    if (reply.health != Health::ok) {
      state.SkipWithError("the snapshot did not complete");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

// The platform calls are those of one snapshot, counted apart from the timed ones: a count
// over the timed loop divided by its iterations, which a busy machine makes few, let anything
// counted beside the snapshots move the rounded figure.
void BM_Snapshot(benchmark::State& state) {
  SimulatedMac mac(static_cast<int>(state.range(0)));
  {
    Snapshotter counted(mac.platform, mac.watch, mac.routes);
    counted.snapshot(1);  // the route memory's first reading, as the timed ones find it
    mac.platform.audio.resetCallCounts();
    counted.snapshot(2);
  }
  state.counters["calls"] = static_cast<double>(mac.platform.audio.calls().total());
  state.counters["expected_calls"] = mac.expectedCalls;
  takeSnapshots(state, mac);
}
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// 65,535 process objects, with sequential ids (0) or ids that share their low bits (1).
void BM_SnapshotIdLayout(benchmark::State& state) {
  SimulatedMac mac(65535, state.range(0) != 0);
  takeSnapshots(state, mac);
}
BENCHMARK(BM_SnapshotIdLayout)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Digest(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < state.range(0); ++i) {
    texts.push_back(std::to_string(1000 + i * 7919 % 4093) + ":1765000000." + std::to_string(i));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(digest(texts));
  }
}
BENCHMARK(BM_Digest)->Arg(10)->Arg(300);

void BM_EncodeReply(benchmark::State& state) {
  SnapshotReply reply(1765000000);
  reply.health = Health::ok;
  reply.input = Activity::active;
  reply.output = Activity::inactive;
  reply.topology = digest({"50", "51", "0", "0"});
  reply.processEpoch = digest({"1000:1765000000.0"});
  ReplyEncoder encoder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.encodeLine(reply));
  }
}
BENCHMARK(BM_EncodeReply);

// --- Paired rounds ------------------------------------------------------------------------------
// A ratio of two configurations, measured round by round on this noisy machine: each round times
// a batch of snapshots of each, taking turns at going first, and gives one ratio.

double secondsPerSnapshot(Snapshotter& snapshotter, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    SnapshotReply reply = snapshotter.snapshot(i + 1);
    benchmark::DoNotOptimize(reply);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

// One ratio a round: `pairs` interleaved pairs of blocks, taking turns at going first, so that a
// load that comes and goes falls on both sides alike. Each side times one block and gives its
// seconds per item.
std::vector<double> interleavedRatios(int rounds, int pairs, const std::function<double()>& top,
                                      const std::function<double()>& bottom) {
  top();  // warm up
  bottom();
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = 0;
    double b = 0;
    for (int pair = 0; pair < pairs; ++pair) {
      if ((r + pair) % 2 == 0) {
        a += top();
        b += bottom();
      } else {
        b += bottom();
        a += top();
      }
    }
    ratios.push_back(a / b);
  }
  return ratios;
}

void printSpread(const char* figure, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("{\"figure\": \"%s\", \"rounds\": %zu, \"min\": %.4f, \"median\": %.4f, \"max\": %.4f}\n",
              figure, values.size(), values.front(), values[values.size() / 2], values.back());
}

// Both sides take as many snapshots a block, so that each starts as cold as the other (a side
// that takes more in a row warms the caches for itself, and moves the ratio by a quarter).
void pairedRounds(const char* figure, SimulatedMac& numerator, SimulatedMac& denominator,
                  int rounds, int pairs, int topCount, int bottomCount) {
  Snapshotter top(numerator.platform, numerator.watch, numerator.routes);
  Snapshotter bottom(denominator.platform, denominator.watch, denominator.routes);
  printSpread(figure, interleavedRatios(
                          rounds, pairs, [&] { return secondsPerSnapshot(top, topCount); },
                          [&] { return secondsPerSnapshot(bottom, bottomCount); }));
}

// Scenario loading, from a file as the simulator and the probe load it.
std::string emptyFramesFile(const char* name, std::size_t frames) {
  const std::string path = testing::testFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << R"({"macos": [14, 5, 0], "frames": [{})";
  for (std::size_t i = 1; i < frames; ++i) {
    out << ",{}";
  }
  out << "]}";
  return path;
}

double secondsToLoad(const std::string& path, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    sim::Scenario scenario = sim::loadScenarioFile(path.c_str(), 1);
    benchmark::DoNotOptimize(scenario);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}


void loading(int rounds) {
  const std::string small = emptyFramesFile("10k.json", 10000);
  const std::string large = emptyFramesFile("160k.json", 160000);
  // 16 MiB of empty frames, "{}," each.
  const std::size_t mibFrames = (16u << 20) / 3;
  const std::string big = emptyFramesFile("16mib.json", mibFrames);
  const double mib = static_cast<double>(3 * mibFrames) / (1 << 20);
  const std::vector<double> ratios = interleavedRatios(
      rounds, 5, [&] { return secondsToLoad(large, 1); }, [&] { return secondsToLoad(small, 4); });
  std::vector<double> perMib;
  for (int r = 0; r < rounds; ++r) {
    perMib.push_back(secondsToLoad(big, 1) * 1000 / mib);
  }
  printSpread("load_160k_over_10k", ratios);
  printSpread("load_ms_per_mib", perMib);
  for (const std::string& path : {small, large, big}) {
    ::unlink(path.c_str());
  }
}

int paired(int rounds) {
#ifdef __linux__
  // One CPU for every figure, so that both sides of a ratio meet the same one.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
#endif
  loading(rounds);
  {
    SimulatedMac large(10000);
    SimulatedMac small(1000);
    pairedRounds("scaling_10000_over_1000", large, small, rounds, 4, 5, 5);
  }
  {
    SimulatedMac shared(65535, true);
    SimulatedMac sequential(65535, false);
    pairedRounds("id_layout_shared_over_sequential", shared, sequential, rounds, 3, 1, 1);
  }
  return 0;
}

}  // namespace
}  // namespace quorelwatch

// With --paired-rounds N: the paired ratios, one JSON object a line. Otherwise Google Benchmark.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--paired-rounds") {
    const auto rounds =
        argc == 3 ? quorelwatch::bench::countArgument(argv[2], 100000) : std::nullopt;
    if (!rounds) {
      std::fputs("usage: snapshot_bench --paired-rounds ROUNDS (a whole number of 1 or more)\n",
                 stderr);
      return 2;
    }
    return quorelwatch::paired(static_cast<int>(*rounds));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
