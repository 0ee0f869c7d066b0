// Whole-process figures through pipes. Prints one JSON object per figure on stdout.
//
//   process_bench roundtrip [ROUNDS] [TRIPS] [tool|sim]
//       quorelwatch (its request loop and reply line; off macOS every reply is "unsupported"),
//       or quorelwatch-sim on a realistic scenario (a whole snapshot per reply), against the
//       line-echo floor: this driver on CPU 0, both children on CPU 1 (Linux), each round ten
//       interleaved pairs of blocks taking turns at going first. The spread of the per-round
//       ratios of their mean latencies, and the p99 latency of each.
//   process_bench startup [ROUNDS]
//       from spawning to the first reply: quorelwatch (which on Linux answers "unsupported"),
//       quorelwatch-sim on the realistic scenario and on a one-frame one, the floor, and
//       /bin/true to its exit; the tool and the one-frame simulator against /bin/true, round by
//       round
//   process_bench events [ROUNDS]
//       quorelwatch-events' CPU (with the tool's) against a C poller's at 500 requests a second,
//       paired rounds; its descriptors, resident memory and children after 1,000 and 10,000 tool
//       restarts, and after 1,000 and 10,000 runs of a hook
//   process_bench mqtt [ROUNDS]
//       quorelwatch-events' CPU with --mqtt to a broker on loopback against without, paired
//       rounds; its resident memory after 1,000 and 10,000 polls with the broker away
//   process_bench loadpeak
//       peak resident memory per MiB of a 60 MiB scenario of every shape, for the simulator, the
//       probe, its --json and its --record
//   process_bench loadtime [ROUNDS]
//       the simulator's load and first-request time per MiB at 4 and 64 MiB: many devices, and
//       many process objects with sequential or clustered ids (paired rounds)
//   process_bench objects [ROUNDS]
//       the simulator's time per object and request, idle objects at 10,000 and 1,000,000 and
//       running ones at 10,000 and 400,000; attribution against 50,000 distinct bundle paths or
//       one, per request, and the recorder's at 25,000 (paired rounds)
//   process_bench loadvs ROUNDS PYTHON
//       the simulator's loading of every shape at 4 and 64 MiB, beyond its start-up, against a
//       fresh simdjson parser (pysimdjson, run by PYTHON) of the same bytes (paired rounds)
//   process_bench memory [REQUESTS]
//       peak resident memory of quorelwatch-sim after 1,000 and after REQUESTS requests, and of
//       quorelwatch after one line of 1 GiB

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/arguments.h"
#include "platform/hash_slot.h"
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
  const std::string path = quorelwatch::testing::testFolder() + "/scenario.json";
  std::ofstream(path) << scenario.dump();
  return path;
}

using Clock = std::chrono::steady_clock;

// Sends `trips` requests one at a time, each after the last reply; adds each trip's latency, in
// microseconds, to `latencies`. Gives the mean latency.
double trips(ChildProcess& child, int count, std::int64_t& seq, std::vector<double>& latencies) {
  double total = 0;
  for (int i = 0; i < count; ++i) {
    const std::string line = std::to_string(++seq) + "\n";
    const auto start = Clock::now();
    if (!child.write(line) || !child.readLine()) {
      std::fprintf(stderr, "process_bench: the child stopped answering\n");
      std::exit(1);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    latencies.push_back(us);
    total += us;
  }
  return total / count;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

json spread(const std::vector<double>& values) {
  return {{"min", quantile(values, 0)}, {"median", quantile(values, 0.5)},
          {"max", quantile(values, 1)}};
}

// Runs `one` and `other` in that order on an even turn and the other way round on an odd one, so
// that a load that comes and goes falls on both alike.
template <typename One, typename Other>
void takingTurns(int turn, const One& one, const Other& other) {
  if (turn % 2 == 0) {
    one();
    other();
  } else {
    other();
    one();
  }
}

// Pins `pid` (0: this process) to `cpu`; false where that cannot be done (not Linux, or no such
// CPU), and the figure then says it was not pinned.
bool pin(pid_t pid, int cpu) {
#ifndef __linux__
  (void)pid;
  (void)cpu;
  return false;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
#endif
}

// The subject (the tool, which off macOS answers "unsupported" through the same request loop and
// reply line, or the simulator on the realistic scenario, whose every reply is a whole snapshot)
// against the floor. Both children share one CPU and the driver has another, so that they meet
// the same machine; each round is ten interleaved pairs of blocks, taking turns at going first,
// so that a load that comes and goes falls on both alike. Each round gives one ratio of their
// mean latencies.
int roundtrip(int rounds, int count, const std::string& subject) {
  const std::string scenario = writeRealisticScenario();
  const bool simulator = subject == "sim";
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int childCpu = cpus > 1 ? 1 : 0;
  bool pinned = pin(0, 0);
  ChildProcess measured(simulator ? QUORELWATCH_SIM : QUORELWATCH_TOOL,
                        simulator ? std::vector<std::string>{scenario} : std::vector<std::string>{});
  pinned = pin(measured.pid(), childCpu) && pinned;
  std::int64_t seq = 0;
  measured.write("1\n");
  const auto first = measured.readLine();
  ++seq;
  if (!first || json::parse(*first).at("health") != (simulator ? "ok" : "unsupported")) {
    std::fprintf(stderr, "process_bench: the %s gives no reply of the kind measured\n",
                 subject.c_str());
    return 1;
  }
  ChildProcess echo(QUORELWATCH_ECHO_FLOOR, {std::to_string(first->size())});
  pinned = pin(echo.pid(), childCpu) && pinned;
  std::int64_t echoSeq = 0;
  std::vector<double> latencies, echoLatencies, warm;
  trips(measured, count / 10, seq, warm);  // warm both up
  trips(echo, count / 10, echoSeq, warm);
  constexpr int kPairs = 10;
  const int block = std::max(1, count / kPairs);
  std::vector<double> ratios, means, echoMeans;
  for (int r = 0; r < rounds; ++r) {
    double total = 0;
    double echoTotal = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
      takingTurns(r + pair, [&] { total += trips(measured, block, seq, latencies); },
                  [&] { echoTotal += trips(echo, block, echoSeq, echoLatencies); });
    }
    ratios.push_back(total / echoTotal);
    means.push_back(total / kPairs);
    echoMeans.push_back(echoTotal / kPairs);
  }
  std::printf("%s\n", json({{"figure", "roundtrip_" + subject},
                            {"rounds", rounds},
                            {"trips_per_round", block * kPairs},
                            {"pairs_per_round", kPairs},
                            {"pinned", pinned},
                            {"reply_bytes", first->size()},
                            {"ratio", spread(ratios)},
                            {"mean_us", spread(means)},
                            {"floor_mean_us", spread(echoMeans)},
                            {"p99_us", quantile(latencies, 0.99)},
                            {"floor_p99_us", quantile(echoLatencies, 0.99)}})
                          .dump()
                          .c_str());
  ::unlink(scenario.c_str());
  return 0;
}

// Microseconds from spawning `program` to its first reply line, or to its exit when it reads
// nothing (/bin/true).
double startToFirstReply(const std::string& program, const std::vector<std::string>& arguments,
                         bool answers) {
  const auto start = Clock::now();
  ChildProcess child(program, arguments);
  if (!answers) {
    child.wait();
  } else if (!child.write("1\n") || !child.readLine()) {
    std::fprintf(stderr, "process_bench: %s did not answer\n", program.c_str());
    std::exit(1);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (answers) {
    child.closeInput();
    child.wait();
  }
  return us;
}

int startup(int rounds) {
  const std::string scenario = writeRealisticScenario();
  const std::string tiny = quorelwatch::testing::testFolder() + "/startup-tiny.json";
  std::ofstream(tiny) << R"({"macos":[14,5,0],"frames":[{}]})";
  std::vector<double> tool, sim, simTiny, floor, none, ratios, toolOverTrue, tinyOverTrue;
  for (int r = 0; r < rounds; ++r) {
    // Take turns at going first.
    const auto one = [&](int which) {
      switch (which) {
        case 0:
          sim.push_back(startToFirstReply(QUORELWATCH_SIM, {scenario}, true));
          break;
        case 1:
          floor.push_back(startToFirstReply(QUORELWATCH_ECHO_FLOOR, {"180"}, true));
          break;
        case 2:
          tool.push_back(startToFirstReply(QUORELWATCH_TOOL, {}, true));
          break;
        case 3:
          simTiny.push_back(startToFirstReply(QUORELWATCH_SIM, {tiny}, true));
          break;
        default:
          none.push_back(startToFirstReply("/bin/true", {}, false));
      }
    };
    for (int k = 0; k < 5; ++k) {
      one((r + k) % 5);
    }
    ratios.push_back(sim.back() / floor.back());
    toolOverTrue.push_back(tool.back() / none.back());
    tinyOverTrue.push_back(simTiny.back() / none.back());
  }
  std::printf("%s\n", json({{"figure", "startup"},
                            {"rounds", rounds},
                            {"tool_us", spread(tool)},
                            {"sim_us", spread(sim)},
                            {"sim_tiny_us", spread(simTiny)},
                            {"tool_over_true", spread(toolOverTrue)},
                            {"sim_tiny_over_true", spread(tinyOverTrue)},
                            {"floor_us", spread(floor)},
                            {"true_us", spread(none)},
                            {"ratio", spread(ratios)}})
                          .dump()
                          .c_str());
  ::unlink(scenario.c_str());
  ::unlink(tiny.c_str());
  return 0;
}

// The peak resident memory of a child that has ended, in KiB: macOS gives ru_maxrss in bytes,
// Linux in KiB.
long peakKiB(const struct rusage& usage) {
#ifdef __APPLE__
  return usage.ru_maxrss / 1024;
#else
  return usage.ru_maxrss;
#endif
}

// A file of /proc whole, or what of it was read before its process ended (a read of a process
// that has just ended fails, where a stream would throw).
std::string procFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// VmHWM of a running process, from Linux's /proc; -1 elsewhere.
long peakResidentKiB(pid_t pid) {
  std::istringstream status(procFile("/proc/" + std::to_string(pid) + "/status"));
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
  // The tool, given one line of 1 GiB and then a request: the line is dropped as it streams.
  ChildProcess tool(QUORELWATCH_TOOL);
  const std::string digits(1 << 20, '7');
  for (int i = 0; i < 1024; ++i) {
    tool.write(digits);
  }
  tool.write("\n5\n");
  const bool answered = tool.readLine().has_value();
  const long hugeLine = peakResidentKiB(tool.pid());
  std::printf("%s\n", json({{"figure", "memory"},
                            {"requests", requests},
                            {"peak_kib_after_1000", after1k},
                            {"peak_kib_after_all", afterAll},
                            {"growth_kib", afterAll - after1k},
                            {"peak_kib_after_1gib_line", hugeLine},
                            {"answered_after_1gib_line", answered}})
                          .dump()
                          .c_str());
  ::unlink(scenario.c_str());
  return 0;
}

// The shapes of scenario the load figures take, each written to `path` at about `bytes`.
struct Shape {
  const char* name;
  std::string head;
  std::function<std::string(std::size_t)> element;  // the i-th, with its separator
  std::string tail;
};

std::vector<Shape> scenarioShapes() {
  const auto comma = [](std::size_t i) { return std::string(i == 0 ? "" : ","); };
  const std::string kHead = R"({"macos":[14,5,0],"frames":[)";
  const std::string kTeams = R"("bundleIdentifier":"com.microsoft.teams2")";
  return {
      {"empty frames", kHead, [=](std::size_t i) { return comma(i) + std::string("{}"); }, "]}"},
      {"distinct small frames", kHead,
       [=](std::size_t i) {
         return comma(i) + R"({"notificationsBefore":)" + std::to_string(i % 1000001) + "}";
       },
       "]}"},
      {"distinct small frames, with devices", kHead,
       [=](std::size_t i) {
         return comma(i) + R"({"devices":[{"id":)" + std::to_string(i % 1000000) + "}]}";
       },
       "]}"},
      {"alternating small frames", kHead,
       [=](std::size_t i) {
         return comma(i) +
                std::string(i % 2 ? R"({"devices":[{"id":41}]})" : R"({"devices":[{"id":42}]})");
       },
       "]}"},
      {"frames alternating {} and {\"devices\":[{\"id\":0}]}", kHead,
       [=](std::size_t i) {
         return comma(i) + std::string(i % 2 ? R"({"devices":[{"id":0}]})" : "{}");
       },
       "]}"},
      {"frames holding only {\"reply\":{}}", kHead,
       [=](std::size_t i) { return comma(i) + std::string(R"({"reply":{}})"); }, "]}"},
      {"frames holding only a reply, each its own", kHead,
       [=](std::size_t i) {
         return comma(i) + R"({"reply":{"v":1,"seq":)" + std::to_string(i + 1) +
                R"(,"health":"ok","input":"inactive","output":"inactive","topology":"926ba61374f207801dbdc926e202726594e4593588af9ca26619303bf0530111","processEpoch":"5432a4984f4b3b46c537f8d57913c40be4646d4a5d2a9c27f8a97e15c3a11970"}})";
       },
       "]}"},
      {"one list of ids, idle", kHead + R"({"processes":[{"id":1,"pdv#":[)",
       [=](std::size_t i) { return comma(i) + std::string("7"); }, "]}]}]}"},
      {"one pdv# list of small ids, read",
       kHead + R"({"devices":[{"id":7}],"processes":[{"id":1,"piri":1,"piro":0,"ppid":5,"pbid":"com.microsoft.teams2","pdv#":[)",
       [=](std::size_t i) { return comma(i) + std::string("7"); }, "]}]}]}"},
      {"devices in one frame", kHead + R"({"devices":[)",
       [=](std::size_t i) { return comma(i) + R"({"id":)" + std::to_string(i + 1) + "}"; },
       "]}]}"},
      {"running processes, all properties", kHead + R"({"devices":[{"id":41}],"processes":[)",
       [=](std::size_t i) {
         return comma(i) + R"({"id":)" + std::to_string(i + 100) + R"(,"piri":1,"piro":1,"ppid":)" +
                std::to_string(i + 100) +
                R"(,"pbid":"com.microsoft.teams2","pdv#":[41],"pdv#input":[41],"pdv#output":[41]})";
       },
       "]}]}"},
      {"idle processes", kHead + R"({"processes":[)",
       [=](std::size_t i) { return comma(i) + R"({"id":)" + std::to_string(i + 1) + "}"; },
       "]}]}"},
      {"applications {\"pid\":N}", kHead + R"({"applications":[)",
       [=](std::size_t i) { return comma(i) + R"({"pid":)" + std::to_string(i + 1) + "}"; },
       "]}]}"},
      {"applications with short texts", kHead + R"({"applications":[)",
       [=](std::size_t i) {
         return comma(i) + R"({"pid":)" + std::to_string(i + 1) +
                R"(,"bundleIdentifier":"a","bundlePath":"/b","executablePath":"/c","launchDate":1})";
       },
       "]}]}"},
      {"applications with long texts", kHead + R"({"applications":[)",
       [=](std::size_t i) {
         return comma(i) + R"({"pid":)" + std::to_string(i + 1) + "," + kTeams +
                R"(,"bundlePath":"/Applications/T.app","executablePath":"/Applications/T.app/Contents/MacOS/T","launchDate":)" +
                std::to_string(i) + ".5}";
       },
       "]}]}"},
      {"huge bundle paths", kHead + R"({"applications":[)",
       [=](std::size_t i) {
         std::string path(40001, 'a');
         path[0] = '/';
         path += std::to_string(i) + ".app";
         return comma(i) + R"({"pid":)" + std::to_string(i + 1) + "," + kTeams +
                R"(,"bundlePath":")" + path + R"(","executablePath":")" + path +
                R"(/Contents/MacOS/T"})";
       },
       "]}]}"},
      {"one huge bundle path of the meeting app",
       kHead + R"({"devices":[{"id":7}],"processes":[{"id":1,"piri":1,"piro":0,"ppid":5,"pdv#":[7]}],)"
               R"("applications":[{"pid":5,"bundleIdentifier":"com.microsoft.teams2","bundlePath":"/)",
       [](std::size_t) { return std::string(4096, 'a'); }, R"(.app"}]}]})"},
      {"one huge string holding the meeting app's id",
       kHead + R"({"processes":[{"id":1,"piri":1,"piro":0,"ppid":5,"pbid":"com.microsoft.teams2.)",
       [](std::size_t) { return std::string(4096, 'x'); }, "\"}]}]}"},
      {"a meeting-app process running input and output, its pbid one huge string beginning "
       "com.microsoft.teams2.",
       kHead + R"({"devices":[{"id":7}],"processes":[{"id":1,"piri":1,"piro":1,"ppid":5,"pdv#":[7],)"
               R"("pbid":"com.microsoft.teams2.)",
       [](std::size_t) { return std::string(4096, 'x'); }, "\"}]}]}"},
      {"one string of DEL bytes",
       kHead + R"({"processes":[{"id":1,"piri":1,"piro":0,"ppid":5,"pbid":")",
       [](std::size_t) { return std::string(4096, '\x7f'); }, "\"}]}]}"},
      {"blanks", kHead + "{}", [](std::size_t) { return std::string(64, ' '); }, "]}"},
  };
}

double writeShape(const Shape& shape, const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << shape.head;
  std::size_t size = shape.head.size() + shape.tail.size();
  for (std::size_t i = 0;; ++i) {
    const std::string element = shape.element(i);
    if (size + element.size() > bytes) {
      break;
    }
    size += element.size();
    out << element;
  }
  out << shape.tail;
  out.close();
  return static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

// Peak resident memory per MiB of a 60 MiB scenario of every shape: the simulator (loading,
// then the first frame put in place for one request), the probe, the probe's --json, and its
// --record of the first frame.
int loadPeak() {
  const std::string path = quorelwatch::testing::testFolder() + "/loadpeak.json";
  json shapes = json::array();
  for (const Shape& shape : scenarioShapes()) {
    const double mib = writeShape(shape, path, 60u << 20);
    const auto peak = [&](const char* program, std::vector<std::string> arguments) {
      arguments.push_back(path);
      quorelwatch::testing::ChildProcess child(program, arguments);
      child.write("1\n");
      child.closeInput();
      child.skipRest();
      const std::string errors = child.readAllErrors();
      if (child.wait() != 0) {
        std::fprintf(stderr, "process_bench: %s %s: %s", program, shape.name, errors.c_str());
        std::exit(1);
      }
      return peakKiB(child.usage());
    };
    shapes.push_back({{"shape", shape.name},
                      {"mib", mib},
                      {"sim_peak_kib", peak(QUORELWATCH_SIM, {})},
                      {"probe_peak_kib", peak(QUORELWATCH_PROBE, {})},
                      {"json_peak_kib", peak(QUORELWATCH_PROBE, {"--json"})},
                      {"record_peak_kib", peak(QUORELWATCH_PROBE, {"--record"})}});
  }
  ::unlink(path.c_str());
  std::printf("%s\n", json({{"figure", "load_peak"}, {"shapes", shapes}}).dump().c_str());
  return 0;
}

// Seconds from spawning quorelwatch-sim on `path` to its exit, once it was given `input` and then
// the end of its input. Its replies are read and thrown away; a run that fails ends the benchmark.
double simulatorSeconds(const std::string& path, const char* input) {
  const auto start = Clock::now();
  ChildProcess sim(QUORELWATCH_SIM, {path});
  sim.write(input);
  sim.closeInput();
  sim.skipRest();
  if (sim.wait() != 0) {
    std::fprintf(stderr, "process_bench: quorelwatch-sim %s: %s", path.c_str(),
                 sim.readAllErrors().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall time per MiB of the simulator loading a scenario and then serving its first request, at 4
// and at 64 MiB, for frames of many devices and of many process objects, whose ids come
// sequential or clustered (multiples of 512, out of order); paired rounds of clustered against
// sequential, taking turns at going first.
int loadTime(int rounds) {
  const std::string base = quorelwatch::testing::testFolder() + "/loadtime";
  const std::string kHead = R"({"macos":[14,5,0],"frames":[{"processes":[)";
  const auto comma = [](std::size_t i) { return std::string(i == 0 ? "" : ","); };
  const Shape kSequential{"sequential ids", kHead,
                          [=](std::size_t i) {
                            return comma(i) + R"({"id":)" + std::to_string(i + 1) + "}";
                          },
                          "]}]}"};
  const Shape kClustered{
      "clustered ids", kHead,
      [=](std::size_t i) {
        // A permutation of 1 .. 2^23 - 1, times 512: every id shares its low nine bits.
        const std::uint32_t id =
            static_cast<std::uint32_t>(((i + 1) * 2654435761u) & ((1u << 23) - 1)) << 9;
        return comma(i) + R"({"id":)" + std::to_string(id) + "}";
      },
      "]}]}"};
  // Process ids that a table with a fixed hash key would pile up in one 512th of its slots: those
  // whose mix under the key 0 begins with nine zero bits, found as an attacker finds them.
  std::vector<std::uint32_t> crafted;
  for (std::uint64_t id = 1; crafted.size() < (4u << 20) / 8; ++id) {
    if ((quorelwatch::platform::mixKey(id, 0) >> 55) == 0) {
      crafted.push_back(static_cast<std::uint32_t>(id));
    }
  }
  const Shape kCrafted{"crafted ids", kHead,
                       [=](std::size_t i) {
                         return comma(i) + R"({"id":)" + std::to_string(crafted[i]) + "}";
                       },
                       "]}]}"};
  const std::vector<Shape> shapes = scenarioShapes();
  const Shape devices =
      *std::find_if(shapes.begin(), shapes.end(),
                    [](const Shape& shape) { return shape.name == std::string("devices in one frame"); });
  json figures = json::array();
  const auto seconds = simulatorSeconds;
  for (const std::size_t mib : {4u, 64u}) {
    const std::string sequential = base + "-s.json", clustered = base + "-c.json",
                      many = base + "-d.json";
    const double sMib = writeShape(kSequential, sequential, (mib << 20) - 1024);
    const double cMib = writeShape(kClustered, clustered, (mib << 20) - 1024);
    const double dMib = writeShape(devices, many, (mib << 20) - 1024);
    const std::string craftedPath = base + "-x.json";
    const double xMib = mib == 4 ? writeShape(kCrafted, craftedPath, (mib << 20) - 1024) : 0;
    std::vector<double> ratios, sLoad, cLoad, dLoad, dFirst, craftedRatios;
    for (int round = 0; round < rounds; ++round) {
      const bool clusteredFirst = round % 2 == 1;
      double c = 0, q = 0;
      if (clusteredFirst) {
        c = seconds(clustered, "");
      }
      q = seconds(sequential, "");
      if (!clusteredFirst) {
        c = seconds(clustered, "");
      }
      ratios.push_back((c / cMib) / (q / sMib));
      if (mib == 4) {
        const double x = seconds(craftedPath, "1\n");
        const double y = seconds(sequential, "1\n");
        craftedRatios.push_back((x / xMib) / (y / sMib));
      }
      sLoad.push_back(q * 1000 / sMib);
      cLoad.push_back(c * 1000 / cMib);
      const double d = seconds(many, "");
      dLoad.push_back(d * 1000 / dMib);
      dFirst.push_back((seconds(many, "1\n") - d) * 1000 / dMib);
    }
    figures.push_back({{"mib", mib},
                       {"clustered_over_sequential", spread(ratios)},
                       {"processes_sequential_load_ms_per_mib", spread(sLoad)},
                       {"processes_clustered_load_ms_per_mib", spread(cLoad)},
                       {"devices_load_ms_per_mib", spread(dLoad)},
                       {"devices_first_request_ms_per_mib", spread(dFirst)}});
    if (mib == 4) {
      figures.back()["crafted_over_sequential"] = spread(craftedRatios);
    }
    for (const std::string& path : {sequential, clustered, many, craftedPath}) {
      ::unlink(path.c_str());
    }
  }
  std::printf("%s\n",
              json({{"figure", "load_time"}, {"rounds", rounds}, {"sizes", figures}}).dump().c_str());
  return 0;
}

// Seconds that `requests` more requests take the simulator on `path`, beyond the first: a run of
// 1 + `requests` less a run of one, which loads the scenario and puts its frame in place.
double secondsPerRequests(const std::string& path, int requests) {
  std::string input;
  for (int seq = 1; seq <= requests + 1; ++seq) {
    input += std::to_string(seq) + "\n";
  }
  const double many = simulatorSeconds(path, input.c_str());
  return many - simulatorSeconds(path, "1\n");
}

// Seconds that `looks` more looks take the probe's --record on `path`, beyond the first.
double secondsPerLooks(const std::string& path, int looks) {
  const auto seconds = [&](int frames) {
    const auto start = Clock::now();
    ChildProcess probe(QUORELWATCH_PROBE, {"--record", "--frames", std::to_string(frames), path});
    probe.closeInput();
    probe.skipRest();
    if (probe.wait() != 0) {
      std::fprintf(stderr, "process_bench: quorelwatch-probe --record %s: %s", path.c_str(),
                   probe.readAllErrors().c_str());
      std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double many = seconds(looks + 1);
  return many - seconds(1);
}

// A frame of `count` process objects, written to `path`: `element(i)` gives the i-th, and
// `applications(i)` the applications that go with it, if any.
void writeProcesses(const std::string& path, std::size_t count,
                    const std::function<std::string(std::size_t)>& element,
                    const std::function<std::string(std::size_t)>& applications = nullptr) {
  std::ofstream out(path, std::ios::binary);
  out << R"({"macos":[14,5,0],"frames":[{"devices":[{"id":41}],"processes":[)";
  for (std::size_t i = 0; i < count; ++i) {
    out << (i == 0 ? "" : ",") << element(i);
  }
  out << "]";
  if (applications) {
    out << R"(,"applications":[)";
    for (std::size_t i = 0; i < count; ++i) {
      out << (i == 0 ? "" : ",") << applications(i);
    }
    out << "]";
  }
  out << "}]}";
}

// How the simulator's time per object and request grows with the frame: idle process objects
// at 10,000 and 1,000,000, running ones (every property) at 10,000 and 400,000 (what 64 MiB
// holds); and how meeting-app attribution grows with the number of distinct bundle paths: 50,000
// audio-active processes of other applications against 50,000 meeting-app instances of distinct
// bundles or of one, per request of the simulator and per look of the recorder (25,000). Paired
// rounds, taking turns at going first; about ten million objects' work a side.
int objectFigures(int rounds) {
  // Every child on the CPU of this process, which it inherits: both sides meet the same core.
  const bool pinned = pin(0, 1);
  const std::string base = quorelwatch::testing::testFolder() + "/objects";
  const auto idle = [](std::size_t i) {
    return R"({"id":)" + std::to_string(i + 1) + R"(,"piri":0,"piro":0})";
  };
  const auto running = [](std::size_t i) {
    return R"({"id":)" + std::to_string(i + 100) + R"(,"piri":1,"piro":1,"ppid":)" +
           std::to_string(i + 100) +
           R"(,"pbid":"com.microsoft.teams2","pdv#":[41],"pdv#input":[41],"pdv#output":[41]})";
  };
  const auto other = [](std::size_t i) {
    return R"({"id":)" + std::to_string(i + 100) + R"(,"piri":1,"piro":0,"ppid":)" +
           std::to_string(i + 10000) + R"(,"pbid":"org.example.app","pdv#":[41]})";
  };
  const auto instances = [](bool distinct) {
    return [distinct](std::size_t i) {
      const std::string bundle = "/Applications/Microsoft Teams" +
                                 (distinct ? " " + std::to_string(i) : std::string()) + ".app";
      return R"({"pid":)" + std::to_string(i + 10000) +
             R"(,"bundleIdentifier":"org.example.app","bundlePath":"/Applications/App)" +
             std::to_string(i) + R"(.app","executablePath":"/Applications/App)" +
             std::to_string(i) + R"(.app/Contents/MacOS/App","launchDate":1.5},{"pid":)" +
             std::to_string(i + 500000) +
             R"(,"bundleIdentifier":"com.microsoft.teams2","bundlePath":")" + bundle +
             R"(","executablePath":")" + bundle + R"(/Contents/MacOS/MSTeams","launchDate":)" +
             std::to_string(i) + ".5}";
    };
  };
  json figures = json::object();
  const auto scaling = [&](const char* name, const std::function<std::string(std::size_t)>& element,
                           std::size_t small, std::size_t large) {
    const std::string a = base + "-small.json", b = base + "-large.json";
    writeProcesses(a, small, element);
    writeProcesses(b, large, element);
    const int smallRequests = static_cast<int>(10000000 / small);
    const int largeRequests = std::max(2, static_cast<int>(10000000 / large));
    std::vector<double> ratios, smallUs, largeUs;
    for (int round = 0; round < rounds; ++round) {
      double s = 0, l = 0;
      takingTurns(
          round, [&] { s = secondsPerRequests(a, smallRequests) / smallRequests / small; },
          [&] { l = secondsPerRequests(b, largeRequests) / largeRequests / large; });
      ratios.push_back(l / s);
      smallUs.push_back(s * 1e6);
      largeUs.push_back(l * 1e6);
    }
    figures[name] = {{"small", small}, {"large", large}, {"ratio", spread(ratios)},
                     {"small_us", spread(smallUs)}, {"large_us", spread(largeUs)}};
    ::unlink(a.c_str());
    ::unlink(b.c_str());
  };
  scaling("idle", idle, 10000, 1000000);
  scaling("running", running, 10000, 400000);
  const auto attribution = [&](const char* name, std::size_t count, bool recorder) {
    const std::string distinct = base + "-distinct.json", shared = base + "-shared.json";
    writeProcesses(distinct, count, other, instances(true));
    writeProcesses(shared, count, other, instances(false));
    const auto seconds = [&](const std::string& path) {
      return recorder ? secondsPerLooks(path, 2) : secondsPerRequests(path, 4);
    };
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      double d = 0, s = 0;
      takingTurns(round, [&] { d = seconds(distinct); }, [&] { s = seconds(shared); });
      ratios.push_back(d / s);
    }
    figures[name] = {{"processes", count}, {"ratio", spread(ratios)}};
    ::unlink(distinct.c_str());
    ::unlink(shared.c_str());
  };
  attribution("attribution", 50000, false);
  attribution("attribution_record", 25000, true);
  figures["figure"] = "objects";
  figures["rounds"] = rounds;
  figures["pinned"] = pinned;
  std::printf("%s\n", figures.dump().c_str());
  return 0;
}

// The simulator's loading of every shape, at 4 and at 64 MiB, against a fresh simdjson parser of
// the same bytes: pysimdjson in `python`, the file read before its clock starts. Ours runs from
// spawn to exit with no request, less what a tiny scenario's run takes (the start-up). Everything
// runs on one CPU, the two taking turns at going first, one ratio a round.
int loadVersus(int rounds, const std::string& python) {
  static const char* const kTimer = R"(import sys, time, simdjson
for line in sys.stdin:
    data = open(line.rstrip("\n"), "rb").read()
    start = time.perf_counter()
    simdjson.Parser().parse(data)
    print(time.perf_counter() - start, flush=True)
)";
  const bool pinned = pin(0, 1);
  const std::string base = quorelwatch::testing::testFolder() + "/loadvs";
  const std::string tiny = base + "-tiny.json", path = base + ".json";
  std::ofstream(tiny) << R"({"macos":[14,5,0],"frames":[{}]})";
  ChildProcess timer(python, {"-c", kTimer});
  const auto simdjsonSeconds = [&](const std::string& file) {
    const std::optional<std::string> line =
        timer.write(file + "\n") ? timer.readLine(600000) : std::nullopt;
    if (!line) {
      std::fprintf(stderr, "process_bench: the simdjson timer stopped: %s",
                   timer.readAllErrors().c_str());
      std::exit(1);
    }
    return std::stod(*line);
  };
  const auto simSeconds = [](const std::string& file) { return simulatorSeconds(file, ""); };
  json sizes = json::array();
  for (const std::size_t mib : {4u, 64u}) {
    json shapes = json::array();
    for (const Shape& shape : scenarioShapes()) {
      writeShape(shape, path, mib << 20);
      std::vector<double> ratios, ours, theirs;
      for (int round = 0; round < rounds; ++round) {
        double ourSeconds = 0, theirSeconds = 0;
        takingTurns(round, [&] { ourSeconds = simSeconds(path) - simSeconds(tiny); },
                    [&] { theirSeconds = simdjsonSeconds(path); });
        ratios.push_back(ourSeconds / theirSeconds);
        ours.push_back(ourSeconds * 1000);
        theirs.push_back(theirSeconds * 1000);
      }
      shapes.push_back({{"shape", shape.name},
                        {"ratio", spread(ratios)},
                        {"ours_ms", spread(ours)},
                        {"simdjson_ms", spread(theirs)}});
    }
    sizes.push_back({{"mib", mib}, {"shapes", shapes}});
  }
  timer.closeInput();
  timer.wait();
  ::unlink(path.c_str());
  ::unlink(tiny.c_str());
  std::printf("%s\n", json({{"figure", "load_versus_simdjson"},
                            {"rounds", rounds},
                            {"pinned", pinned},
                            {"sizes", sizes}})
                          .dump()
                          .c_str());
  return 0;
}

// What a running process holds, from Linux's /proc: open descriptors, resident KiB, children.
struct Held {
  long descriptors = -1;
  long residentKiB = -1;
  long children = -1;
};

Held held(pid_t pid) {
  Held now;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  if (std::filesystem::exists(proc + "/fd", error)) {
    now.descriptors = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
      ++now.descriptors;
    }
  }
  std::istringstream status(procFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      now.residentKiB = std::stol(line.substr(6));
    }
  }
  if (std::filesystem::exists("/proc/self", error)) {
    now.children = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        continue;  // not a process
      }
      const std::string text = procFile((entry.path() / "stat").string());
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      long parent = 0;
      fields >> state >> parent;
      now.children += parent == pid ? 1 : 0;
    }
  }
  return now;
}

json heldJson(const Held& now) {
  return {{"descriptors", now.descriptors}, {"resident_kib", now.residentKiB},
          {"children", now.children}};
}

double cpuSeconds(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// quorelwatch-events' own cost: its CPU, with the tool's, against a C poller's driving the same
// tool at the same rate (paired rounds, taking turns at going first); then what it holds after
// 1,000 and 10,000 tool restarts, and after 1,000 and 10,000 runs of a hook.
int eventsFigures(int rounds) {
  const std::vector<std::string> tool = {QUORELWATCH_TOOL};
  std::vector<double> ratios, eventsCpu, pollerCpu;
  const auto cpuOf = [](const std::string& program, const std::vector<std::string>& arguments) {
    ChildProcess child(program, arguments);
    child.closeInput();
    child.skipRest();
    child.wait();
    return cpuSeconds(child.usage());
  };
  for (int r = 0; r < rounds; ++r) {
    double a = 0;
    double b = 0;
    const auto events = [&] {
      a = cpuOf(QUORELWATCH_EVENTS, {"--interval", "0.002", "--count", "500", "--", tool[0]});
    };
    const auto poller = [&] { b = cpuOf(QUORELWATCH_POLLER, {"0.002", "500", tool[0]}); };
    takingTurns(r, events, poller);
    ratios.push_back(a / b);
    eventsCpu.push_back(a * 1000);
    pollerCpu.push_back(b * 1000);
  }
  // Every request a new tool, then every request an event and a hook's run. At full speed a
  // tool or a hook is often starting or ending, with its pipes open, whenever a look is taken:
  // one look saw 7, 9 or 11 descriptors by chance. What is kept is what stays in the quietest of
  // 50 looks, one an event apart; a leak raises even that.
  const auto sampled = [](ChildProcess& program, const std::function<long()>& done) {
    const auto next = [&] {
      if (!program.readLine()) {
        std::fprintf(stderr, "process_bench: quorelwatch-events stopped\n");
        std::exit(1);
      }
    };
    json samples = json::object();
    for (const long at : {1000L, 10000L}) {
      while (done() < at) {
        next();
      }
      Held least = held(program.pid());
      for (int look = 1; look < 50; ++look) {
        next();
        const Held now = held(program.pid());
        least.descriptors = std::min(least.descriptors, now.descriptors);
        least.residentKiB = std::min(least.residentKiB, now.residentKiB);
        least.children = std::min(least.children, now.children);
      }
      samples[std::to_string(at)] = heldJson(least);
    }
    ::kill(program.pid(), SIGTERM);
    program.skipRest();
    program.wait();
    return samples;
  };
  ChildProcess restarting(QUORELWATCH_EVENTS,
                          {"--interval", "0", "--", QUORELWATCH_FAKE_TOOL, "once"});
  restarting.closeInput();
  long restarts = 0;
  const json afterRestarts = sampled(restarting, [&] { return restarts++; });
  const std::string runs = quorelwatch::testing::testFolder() + "/hook-runs";
  std::string quoted = "'";
  for (const char c : runs) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  ChildProcess hooked(QUORELWATCH_EVENTS, {"--interval", "0", "--exec", "printf x >> " + quoted + "'",
                                           "--", QUORELWATCH_FAKE_TOOL, "alternate"});
  hooked.closeInput();
  const json afterHooks = sampled(hooked, [&] {
    std::error_code error;
    const auto size = std::filesystem::file_size(runs, error);
    return error ? 0L : static_cast<long>(size);
  });
  ::unlink(runs.c_str());
  std::printf("%s\n", json({{"figure", "events"},
                            {"rounds", rounds},
                            {"cpu_ratio", spread(ratios)},
                            {"events_cpu_ms", spread(eventsCpu)},
                            {"poller_cpu_ms", spread(pollerCpu)},
                            {"after_restarts", afterRestarts},
                            {"after_hook_runs", afterHooks}})
                          .dump()
                          .c_str());
  return 0;
}

// quorelwatch-events' cost of MQTT: its CPU (with the tool's) with --mqtt to a broker on
// loopback against without, paired rounds taking turns at going first; then what it holds after
// 1,000 and 10,000 polls while the broker is away (only the latest state may wait).
int mqttFigures(int rounds) {
  std::string broker;
  for (const char* place : {"/usr/sbin/mosquitto", "/opt/homebrew/sbin/mosquitto",
                            "/usr/local/sbin/mosquitto"}) {
    if (::access(place, X_OK) == 0) {
      broker = place;
      break;
    }
  }
  const auto freePort = [] {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return static_cast<int>(ntohs(address.sin_port));
  };
  const auto listening = [](int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return up;
  };
  const std::string tool = QUORELWATCH_TOOL;
  const std::string away = "mqtt://127.0.0.1:" + std::to_string(freePort());
  json figure = {{"figure", "mqtt"}, {"rounds", rounds}};
  if (broker.empty()) {
    figure["missing"] = "no mosquitto broker here";
  } else {
    const int port = freePort();
    const std::string config = quorelwatch::testing::testFolder() + "/broker.conf";
    std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                          << "persistence false\nuser " << (::getuid() == 0 ? "root" : "nobody")
                          << "\n";
    ChildProcess mosquitto(broker, {"-c", config});
    mosquitto.closeInput();
    for (int i = 0; i < 6000 && !listening(port); ++i) {
      ::usleep(10000);
    }
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    const auto cpuOf = [](const std::vector<std::string>& arguments) {
      ChildProcess child(QUORELWATCH_EVENTS, arguments);
      child.closeInput();
      child.skipRest();
      child.wait();
      return cpuSeconds(child.usage());
    };
    std::vector<double> ratios, withCpu, withoutCpu;
    for (int r = 0; r < rounds; ++r) {
      double a = 0;
      double b = 0;
      takingTurns(
          r,
          [&] {
            a = cpuOf({"--interval", "0.002", "--count", "500", "--mqtt", url, "--mqtt-node",
                       "bench", "--", tool});
          },
          [&] { b = cpuOf({"--interval", "0.002", "--count", "500", "--", tool}); });
      ratios.push_back(a / b);
      withCpu.push_back(a * 1000);
      withoutCpu.push_back(b * 1000);
    }
    ::kill(mosquitto.pid(), SIGTERM);
    mosquitto.skipRest();
    mosquitto.wait();
    figure["cpu_ratio"] = spread(ratios);
    figure["with_cpu_ms"] = spread(withCpu);
    figure["without_cpu_ms"] = spread(withoutCpu);
  }
  // Every request an event, the broker away the whole time: what stays in the quietest of 50
  // looks, one event apart, after 1,000 and 10,000.
  ChildProcess outage(QUORELWATCH_EVENTS, {"--interval", "0", "--mqtt", away, "--mqtt-node",
                                           "bench", "--", QUORELWATCH_FAKE_TOOL, "alternate"});
  outage.closeInput();
  long lines = 0;
  for (const long at : {1000L, 10000L}) {
    for (; lines < at; ++lines) {
      if (!outage.readLine()) {
        std::fprintf(stderr, "process_bench: quorelwatch-events stopped\n");
        return 1;
      }
    }
    long least = held(outage.pid()).residentKiB;
    for (int look = 1; look < 50; ++look, ++lines) {
      outage.readLine();
      least = std::min(least, held(outage.pid()).residentKiB);
    }
    figure["outage_resident_kib"][std::to_string(at)] = least;
  }
  ::kill(outage.pid(), SIGTERM);
  outage.skipRest();
  outage.wait();
  std::printf("%s\n", figure.dump().c_str());
  return 0;
}

// Pins every thread of `pid` to `cpu`; false where that cannot be done.
bool pinThreads(pid_t pid, int cpu) {
  bool all = true;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (!std::filesystem::exists(tasks, error)) {
    return pin(pid, cpu);
  }
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    all = pin(static_cast<pid_t>(std::stol(entry.path().filename().string())), cpu) && all;
  }
  return all;
}

// The Swift client (its benchmark program, `swiftBench`) against bench/driver.c, a C parent
// that makes two system calls a round trip, both driving the tool. Round trips: both drivers
// share one CPU and both tools another; each round is ten interleaved pairs of blocks, taking
// turns at going first, and gives one ratio of their times. Then the watcher against the C
// driver's poll loop at 1 Hz: `watchRounds` paired runs of ten polls, each run's CPU, wake-ups,
// threads that ran, and peak resident size.
int clientFigures(int rounds, int watchRounds, const std::string& swiftBench) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int toolCpu = cpus > 1 ? 1 : 0;
  bool pinned = pin(0, 0);  // the drivers start here, with their threads
  const auto started = [&](const std::string& program) {
    auto driver = std::make_unique<ChildProcess>(program, std::vector<std::string>{"poll", QUORELWATCH_TOOL});
    const auto line = driver->readLine();
    if (!line || line->rfind("pid ", 0) != 0) {
      std::fprintf(stderr, "process_bench: %s did not start the tool\n", program.c_str());
      std::exit(1);
    }
    pinned = pinThreads(static_cast<pid_t>(std::stol(line->substr(4))), toolCpu) && pinned;
    return driver;
  };
  auto swift = started(swiftBench);
  auto c = started(QUORELWATCH_DRIVER);
  const auto block = [](ChildProcess& driver, int trips) {
    const auto line = driver.write(std::to_string(trips) + "\n") ? driver.readLine() : std::nullopt;
    if (!line) {
      std::fprintf(stderr, "process_bench: a driver stopped answering\n");
      std::exit(1);
    }
    return std::stod(*line);
  };
  constexpr int kPairs = 10;
  constexpr int kTrips = 200;
  block(*swift, 1000);  // warm both up
  block(*c, 1000);
  std::vector<double> ratios, swiftUs, cUs;
  for (int r = 0; r < rounds; ++r) {
    double a = 0;
    double b = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
      takingTurns(r + pair, [&] { a += block(*swift, kTrips); }, [&] { b += block(*c, kTrips); });
    }
    ratios.push_back(a / b);
    swiftUs.push_back(a / 1000 / (kPairs * kTrips));
    cUs.push_back(b / 1000 / (kPairs * kTrips));
  }
  for (ChildProcess* driver : {swift.get(), c.get()}) {
    driver->closeInput();
    driver->wait();
  }
  constexpr int kPolls = 10;
  const auto watched = [&](const std::string& program) {
    ChildProcess driver(program, {"watch", "1", std::to_string(kPolls), QUORELWATCH_TOOL});
    driver.closeInput();
    const auto line = driver.readLine(60000);
    driver.skipRest();
    if (driver.wait() != 0 || !line) {
      std::fprintf(stderr, "process_bench: %s watch failed\n", program.c_str());
      std::exit(1);
    }
    return json::parse(*line);
  };
  std::vector<double> cpuRatios, swiftCpu, cCpu, swiftWakeups, cWakeups, swiftThreads, cThreads;
  std::vector<double> swiftPeak, cPeak;
  for (int r = 0; r < watchRounds; ++r) {
    json a, b;
    takingTurns(r, [&] { a = watched(swiftBench); }, [&] { b = watched(QUORELWATCH_DRIVER); });
    const double polls = kPolls;
    cpuRatios.push_back(a.at("cpu_us").get<double>() / b.at("cpu_us").get<double>());
    swiftCpu.push_back(a.at("cpu_us").get<double>() / polls);
    cCpu.push_back(b.at("cpu_us").get<double>() / polls);
    swiftPeak.push_back(a.at("peak_kib").get<double>() / 1024);
    cPeak.push_back(b.at("peak_kib").get<double>() / 1024);
    if (a.contains("wakeups") && b.contains("wakeups")) {
      swiftWakeups.push_back(a.at("wakeups").get<double>() / polls);
      cWakeups.push_back(b.at("wakeups").get<double>() / polls);
      swiftThreads.push_back(a.at("threads").get<double>());
      cThreads.push_back(b.at("threads").get<double>());
    }
  }
  json figure = {{"figure", "client"},
                 {"rounds", rounds},
                 {"trips_per_round", kPairs * kTrips},
                 {"pinned", pinned},
                 {"poll_ratio", spread(ratios)},
                 {"swift_poll_us", spread(swiftUs)},
                 {"c_trip_us", spread(cUs)},
                 {"watch_rounds", watchRounds},
                 {"watch_polls", kPolls},
                 {"watch_cpu_ratio", spread(cpuRatios)},
                 {"watch_cpu_us_per_poll", spread(swiftCpu)},
                 {"c_cpu_us_per_poll", spread(cCpu)},
                 {"watch_peak_mib", spread(swiftPeak)},
                 {"c_peak_mib", spread(cPeak)}};
  if (!swiftWakeups.empty()) {
    figure["watch_wakeups_per_poll"] = spread(swiftWakeups);
    figure["c_wakeups_per_poll"] = spread(cWakeups);
    figure["watch_threads"] = spread(swiftThreads);
    figure["c_threads"] = spread(cThreads);
  }
  std::printf("%s\n", figure.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string refused;  // the count that was refused, for the usage line
  const auto usage = [&] {
    std::fprintf(stderr,
                 "usage: process_bench roundtrip [ROUNDS] [TRIPS] [tool|sim]"
                 " | startup [ROUNDS] | memory [REQUESTS] | loadpeak | loadtime [ROUNDS]"
                 " | loadvs ROUNDS PYTHON | objects [ROUNDS] | events [ROUNDS] | mqtt [ROUNDS]"
                 " | client ROUNDS WATCH_ROUNDS SWIFT_BENCH%s\n",
                 refused.c_str());
    return 2;
  };
  const std::string what = argc > 1 ? argv[1] : "";
  // The counts given, each a whole number from 1 to what an int holds, or the defaults.
  const auto count = [&](int index, long long fallback) -> std::optional<long long> {
    if (argc <= index) {
      return fallback;
    }
    const auto value = quorelwatch::bench::countArgument(argv[index], INT_MAX);
    if (!value) {
      refused = " (" + quorelwatch::bench::shownArgument(argv[index]) +
                " is not a count from 1 to " + std::to_string(INT_MAX) + ")";
    }
    return value;
  };
  if (what == "roundtrip" && argc <= 5) {
    const std::string subject = argc > 4 ? argv[4] : "tool";
    const auto rounds = count(2, 15);
    const auto trips = count(3, 5000);
    if (!rounds || !trips || (subject != "tool" && subject != "sim")) {
      return usage();
    }
    return roundtrip(static_cast<int>(*rounds), static_cast<int>(*trips), subject);
  }
  if (what == "startup" && argc <= 3) {
    const auto rounds = count(2, 30);
    return rounds ? startup(static_cast<int>(*rounds)) : usage();
  }
  if (what == "memory" && argc <= 3) {
    const auto requests = count(2, 1000000);
    return requests ? memory(*requests) : usage();
  }
  if (what == "events" && argc <= 3) {
    const auto rounds = count(2, 15);
    return rounds ? eventsFigures(static_cast<int>(*rounds)) : usage();
  }
  if (what == "mqtt" && argc <= 3) {
    const auto rounds = count(2, 15);
    return rounds ? mqttFigures(static_cast<int>(*rounds)) : usage();
  }
  if (what == "objects" && argc <= 3) {
    const auto rounds = count(2, 5);
    return rounds ? objectFigures(static_cast<int>(*rounds)) : usage();
  }
  if (what == "loadpeak" && argc == 2) {
    return loadPeak();
  }
  if (what == "loadvs" && argc == 4) {
    const auto rounds = count(2, 9);
    return rounds ? loadVersus(static_cast<int>(*rounds), argv[3]) : usage();
  }
  if (what == "client" && argc == 5) {
    const auto rounds = count(2, 15);
    const auto watchRounds = count(3, 3);
    return rounds && watchRounds ? clientFigures(static_cast<int>(*rounds),
                                                 static_cast<int>(*watchRounds), argv[4])
                                 : usage();
  }
  if (what == "loadtime" && argc <= 3) {
    const auto rounds = count(2, 5);
    return rounds ? loadTime(static_cast<int>(*rounds)) : usage();
  }
  return usage();
}
