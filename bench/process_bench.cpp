// Whole-process figures through pipes. Prints one JSON object per figure on stdout.
//
//   process_bench roundtrip [ROUNDS] [TRIPS] [apart]
//                                            quorelwatch-sim on a realistic scenario, side by
//                                            side with the line-echo floor, and their ratio;
//                                            "apart" pins this driver to CPU 0 and the child to
//                                            CPU 1, so the scheduler's choices stay out of it
//   process_bench memory [REQUESTS]           peak resident memory of quorelwatch-sim after
//                                            1,000 and after REQUESTS requests

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

using nlohmann::json;
using quorelwatch::testing::ChildProcess;

// 64 audio process objects (two meeting processes in a call, seven others playing, the rest
// idle), 8 devices, 300 running applications of which 2 are meeting-app instances.
std::string writeRealisticScenario() {
  json devices = json::array();
  for (int d = 0; d < 8; ++d) {
    devices.push_back({{"id", 50 + d}});
  }
  json applications = json::array();
  for (int a = 0; a < 300; ++a) {
    const bool teams = a < 2;
    const std::string bundle = teams ? "/Applications/Microsoft Teams " + std::to_string(a) + ".app"
                                     : "/Applications/App " + std::to_string(a) + ".app";
    applications.push_back(
        {{"pid", 1000 + a},
         {"bundleIdentifier", teams ? "com.microsoft.teams2" : "com.example.app" + std::to_string(a)},
         {"bundlePath", bundle},
         {"executablePath", bundle + "/Contents/MacOS/Main"},
         {"launchDate", 1765000000.25 + a}});
  }
  json processes = json::array();
  for (int p = 0; p < 64; ++p) {
    const bool meeting = p < 2;
    const bool active = meeting || p % 8 == 0;
    processes.push_back({{"id", 2000 + p},
                         {"piri", meeting ? 1 : 0},
                         {"piro", active ? 1 : 0},
                         {"ppid", 1000 + p},
                         {"pbid", meeting ? "com.microsoft.teams2" : "com.example.app" + std::to_string(p)},
                         {"pdv#", meeting ? json{50, 51} : json{51}}});
  }
  const json scenario = {
      {"macos", {14, 5, 0}},
      {"frames", {{{"devices", devices}, {"processes", processes}, {"applications", applications}}}}};
  const std::string path = "/tmp/quorelwatch-bench-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << scenario.dump();
  return path;
}

double tripsPerSecond(ChildProcess& child, int trips, std::int64_t& seq) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < trips; ++i) {
    const std::string line = std::to_string(++seq) + "\n";
    if (!child.write(line) || !child.readLine()) {
      std::fprintf(stderr, "process_bench: the child stopped answering\n");
      std::exit(1);
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return trips / elapsed.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void pin(pid_t pid, int cpu) {
#ifndef __linux__
  (void)pid;
  (void)cpu;
  std::fprintf(stderr, "process_bench: pinning to CPUs needs Linux\n");
  std::exit(2);
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(pid, sizeof set, &set) != 0) {
    std::perror("process_bench: sched_setaffinity");
    std::exit(1);
  }
#endif
}

int roundtrip(int rounds, int trips, bool apart) {
  const std::string scenario = writeRealisticScenario();
  if (apart) {
    pin(0, 0);
  }
  ChildProcess sim(QUORELWATCH_SIM, {scenario});
  if (apart) {
    pin(sim.pid(), 1);
  }
  std::int64_t simSeq = 0;
  sim.write("1\n");
  const auto first = sim.readLine();
  ++simSeq;
  if (!first || json::parse(*first).at("health") != "ok") {
    std::fprintf(stderr, "process_bench: the scenario gives no complete reply\n");
    return 1;
  }
  ChildProcess echo(QUORELWATCH_ECHO_FLOOR, {std::to_string(first->size())});
  if (apart) {
    pin(echo.pid(), 1);
  }
  std::int64_t echoSeq = 0;
  tripsPerSecond(sim, trips / 10, simSeq);  // warm both up
  tripsPerSecond(echo, trips / 10, echoSeq);
  std::vector<double> simRates, echoRates;
  for (int r = 0; r < rounds; ++r) {  // alternate, so both see the same machine
    simRates.push_back(tripsPerSecond(sim, trips, simSeq));
    echoRates.push_back(tripsPerSecond(echo, trips, echoSeq));
  }
  const double simRate = median(simRates);
  const double echoRate = median(echoRates);
  std::printf("%s\n", json({{"figure", apart ? "roundtrip_apart" : "roundtrip"},
                            {"reply_bytes", first->size()},
                            {"sim_trips_per_second", simRate},
                            {"floor_trips_per_second", echoRate},
                            {"ratio", echoRate / simRate}})
                          .dump()
                          .c_str());
  ::unlink(scenario.c_str());
  return 0;
}

// VmHWM of a running process, from Linux's /proc; -1 elsewhere.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Sends `count` requests in one stream while a second thread reads the replies.
void stream(ChildProcess& child, std::int64_t& seq, std::int64_t count) {
  std::thread writer([&child, from = seq, count] {
    std::string batch;
    for (std::int64_t i = 1; i <= count; ++i) {
      batch += std::to_string(from + i) + "\n";
      if (batch.size() > 60000 || i == count) {
        child.write(batch);
        batch.clear();
      }
    }
  });
  for (std::int64_t i = 0; i < count; ++i) {
    if (!child.readLine()) {
      std::fprintf(stderr, "process_bench: the child stopped answering\n");
      std::exit(1);
    }
  }
  writer.join();
  seq += count;
}

int memory(std::int64_t requests) {
  const std::string scenario = writeRealisticScenario();
  ChildProcess sim(QUORELWATCH_SIM, {scenario});
  std::int64_t seq = 0;
  stream(sim, seq, 1000);
  const long after1k = peakResidentKiB(sim.pid());
  stream(sim, seq, requests - 1000);
  const long afterAll = peakResidentKiB(sim.pid());
  std::printf("%s\n", json({{"figure", "memory"},
                            {"requests", requests},
                            {"peak_kib_after_1000", after1k},
                            {"peak_kib_after_all", afterAll},
                            {"growth_kib", afterAll - after1k}})
                          .dump()
                          .c_str());
  ::unlink(scenario.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "roundtrip") {
    return roundtrip(argc > 2 ? std::atoi(argv[2]) : 7, argc > 3 ? std::atoi(argv[3]) : 20000,
                     argc > 4 && std::string(argv[4]) == "apart");
  }
  if (what == "memory") {
    return memory(argc > 2 ? std::atoll(argv[2]) : 1000000);
  }
  std::fprintf(stderr, "usage: process_bench roundtrip [ROUNDS] [TRIPS] | memory [REQUESTS]\n");
  return 2;
}
