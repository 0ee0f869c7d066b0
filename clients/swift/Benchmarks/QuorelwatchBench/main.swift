// The Swift client's figures, for bench/run, against bench/driver.c, which prints the same lines
// for a C parent of the same tool.
//
// QuorelwatchBench poll TOOL [ARGUMENT ...]
//   Starts a QuorelwatchClient on TOOL and prints "pid N", N the tool's. Then, for each line
//   COUNT on its input, makes COUNT polls and prints the nanoseconds they took.
// QuorelwatchBench watch INTERVAL POLLS TOOL [ARGUMENT ...]
//   Runs a MeetingWatcher on TOOL, asking every INTERVAL seconds, with a handler on the main
//   actor. From its first event, for POLLS intervals, it counts what the polls cost this process
//   and prints one JSON line: CPU, wake-ups, the threads that ran (but the one that counts), the
//   peak resident size.

import Dispatch
import Foundation
import QuorelwatchClient

#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#endif

/// One line on the output, written at once.
func say(_ line: String) {
    FileHandle.standardOutput.write(Data((line + "\n").utf8))
}

func usage() -> Never {
    FileHandle.standardError.write(Data(("usage: QuorelwatchBench poll TOOL [ARGUMENT ...]"
        + " | QuorelwatchBench watch INTERVAL POLLS TOOL [ARGUMENT ...] (INTERVAL seconds up to"
        + " 3600, POLLS from 1 to 100000; each line on poll's input a count from 0 to 1000000000)\n").utf8))
    exit(2)
}

func fail(_ why: String) -> Never {
    FileHandle.standardError.write(Data("QuorelwatchBench: \(why)\n".utf8))
    exit(1)
}

#if canImport(Glibc)
let ourselves = __rusage_who_t(RUSAGE_SELF.rawValue)
#else
let ourselves = RUSAGE_SELF
#endif

func cpuMicroseconds() -> Int {
    var usage = rusage()
    getrusage(ourselves, &usage)
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1_000_000
        + Int(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)
}

func peakResidentKiB() -> Int {
    var usage = rusage()
    getrusage(ourselves, &usage)
    #if canImport(Darwin)
    return usage.ru_maxrss / 1024
    #else
    return usage.ru_maxrss
    #endif
}

/// Every thread's context switches, where /proc tells them: per thread, voluntary plus
/// involuntary; and the sum of the voluntary ones (sleeps, each ended by a wake-up).
struct Threads {
    var switches: [Int: Int] = [:]
    var wakeups = 0

    init?() {
        guard let ids = try? FileManager.default.contentsOfDirectory(atPath: "/proc/self/task")
        else { return nil }
        for id in ids {
            guard let tid = Int(id),
                  let status = try? String(contentsOfFile: "/proc/self/task/\(id)/status",
                                           encoding: .utf8) else { continue }
            var voluntary = 0
            var involuntary = 0
            for line in status.split(separator: "\n") {
                let parts = line.split(separator: ":")
                guard parts.count == 2 else { continue }
                let value = Int(parts[1].trimmingCharacters(in: .whitespaces)) ?? 0
                if parts[0] == "voluntary_ctxt_switches" { voluntary = value }
                if parts[0] == "nonvoluntary_ctxt_switches" { involuntary = value }
            }
            switches[tid] = voluntary + involuntary
            wakeups += voluntary
        }
    }

    /// The threads that ran since `before`: new ones, and those whose switches moved.
    func ran(since before: Threads) -> Int {
        switches.filter { before.switches[$0.key] != $0.value }.count
    }
}

let arguments = CommandLine.arguments
guard arguments.count >= 3 else { usage() }

switch arguments[1] {
case "poll":
    let client: QuorelwatchClient
    do {
        client = try QuorelwatchClient(executable: URL(fileURLWithPath: arguments[2]),
                                       arguments: Array(arguments.dropFirst(3)))
    } catch {
        fail("\(error)")
    }
    say("pid \(client.processIdentifier)")
    while let line = readLine() {
        guard let count = Int(line), (0...1_000_000_000).contains(count) else { usage() }
        let begin = DispatchTime.now().uptimeNanoseconds
        for _ in 0..<count {
            do {
                _ = try client.poll()
            } catch {
                fail("\(error)")
            }
        }
        say(String(DispatchTime.now().uptimeNanoseconds - begin))
    }
    client.stop()
    exit(0)

case "watch":
    guard arguments.count >= 5, let interval = Double(arguments[2]), interval > 0, interval <= 3600,
          let polls = Int(arguments[3]), (1...100_000).contains(polls) else { usage() }
    let configuration = MeetingWatcher.Configuration(
        executable: URL(fileURLWithPath: arguments[4]), arguments: Array(arguments.dropFirst(5)),
        interval: interval)
    /// What is counted from the first event: by a thread of its own, which sleeps through the
    /// window, so that the measuring adds one wake-up to the watcher's own.
    @MainActor
    final class Window {
        var began = false
        var watcher: MeetingWatcher?

        func first(interval: TimeInterval, polls: Int) {
            guard !began else { return }
            began = true
            let measuring = Thread {
                let threads = Threads()
                let cpu = cpuMicroseconds()
                let begin = DispatchTime.now().uptimeNanoseconds
                // Half an interval beyond the last poll, so that the window holds `polls` of them.
                let window = interval * (Double(polls) + 0.5)
                var pause = timespec(tv_sec: Int(window),
                                     tv_nsec: Int((window - Double(Int(window))) * 1e9))
                var left = timespec()
                while nanosleep(&pause, &left) != 0 && errno == EINTR { pause = left }
                let spent = cpuMicroseconds() - cpu
                let seconds = Double(DispatchTime.now().uptimeNanoseconds - begin) / 1e9
                var line = "{\"polls\":\(polls),\"seconds\":\(String(format: "%.3f", seconds)),"
                    + "\"cpu_us\":\(spent)"
                if let threads, let after = Threads() {
                    // Not counting this thread's own.
                    line += ",\"wakeups\":\(after.wakeups - threads.wakeups - 1)"
                        + ",\"threads\":\(after.ran(since: threads) - 1)"
                }
                line += ",\"peak_kib\":\(peakResidentKiB())}"
                say(line)
                exit(0)
            }
            measuring.start()
        }
    }
    let window = Window()
    let watcher = MeetingWatcher(configuration: configuration) { event in
        if case .cannotStart(let why) = event { fail(why) }
        if case .restarted(let reason) = event { fail("restarted: \(reason)") }
        window.first(interval: interval, polls: polls)
    }
    window.watcher = watcher
    watcher.start()
    dispatchMain()

default:
    usage()
}
