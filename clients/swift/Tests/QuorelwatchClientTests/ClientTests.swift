import XCTest
@testable import QuorelwatchClient

final class ClientTests: XCTestCase {
    /// A shell script that hands its first two input lines to "$0" "$1", one at a time, and
    /// then ends that program's input.
    static let twoRequestsThen =
        #"n=0; while [ $n -lt 2 ] && read -r line; do printf '%s\n' "$line"; n=$((n+1)); done | exec "$0" "$1""#

    /// A reply is framed from what each read gives: the tool writes one line and waits for the
    /// next request, so a client that waits for a full buffer, or for the end of output, hangs.
    func testEachPollGetsItsReplyWhileTheToolWaitsForMore() throws {
        let client = try QuorelwatchClient(executable: Programs.simulator(),
                                           arguments: [Programs.scenario("call.json")])
        let replies = try returns { try (1...3).map { _ in try client.poll() } }
        XCTAssertEqual(replies.map(\.seq), [1, 2, 3])
        XCTAssertEqual(replies.map(\.health), [.ok, .ok, .ok])
        XCTAssertEqual(replies.map(\.microphoneOn), [false, true, true])
        XCTAssertEqual(client.stop(), .exited(status: 0))
    }

    func testAnOlderMacosIsUnsupported() throws {
        let client = try QuorelwatchClient(executable: Programs.simulator(),
                                           arguments: [Programs.scenario("older-macos.json")])
        let reply = try returns { try client.poll() }
        XCTAssertEqual(reply, Reply(seq: 1, health: .unsupported, input: .unknown, output: .unknown,
                                    topology: nil, processEpoch: nil))
    }

    func testAToolThatEndsMidwayFailsThePollThatFindsItGone() throws {
        // The simulator gets two requests and then the end of its input.
        let client = try QuorelwatchClient(
            executable: Programs.shell,
            arguments: ["-c", Self.twoRequestsThen, Programs.simulator().path,
                        Programs.scenario("call.json")])
        XCTAssertEqual(try returns { try client.poll() }.seq, 1)
        XCTAssertEqual(try returns { try client.poll() }.seq, 2)
        XCTAssertThrowsError(try returns { try client.poll() }) { error in
            XCTAssertEqual(error as? QuorelwatchError, .ended(.exited(status: 0)))
        }
        XCTAssertThrowsError(try client.poll()) { error in
            XCTAssertEqual(error as? QuorelwatchError, .ended(.exited(status: 0)))
        }
    }

    func testAStalledToolIsEndedAtTheReplyTimeout() throws {
        let client = try QuorelwatchClient(executable: Programs.shell,
                                           arguments: ["-c", "exec sleep 600"], replyTimeout: 0.2)
        XCTAssertThrowsError(try returns { try client.poll() }) { error in
            XCTAssertEqual(error as? QuorelwatchError, .timedOut(0.2))
        }
        XCTAssertTrue(client.hasEnded, "the stalled tool is still running")
    }

    func testLinesThatAreNotTheReplyToOurRequestEndTheTool() throws {
        let hex = String(repeating: "a", count: 64)
        let cases: [(line: String, error: QuorelwatchError)] = [
            ("hello", .notAReply("hello")),
            ("\u{1b}[2J", .notAReply("\\u{1b}[2J")),
            (#"{"v":1,"seq":7,"health":"ok","input":"active","output":"inactive","topology":"\#(hex)","processEpoch":""}"#,
             .wrongSequence(expected: 1, got: 7)),
            (#"{"v":1,"seq":1,"health":"ok"}"#, .notAReply(#"{"v":1,"seq":1,"health":"ok"}"#)),
        ]
        for (line, expected) in cases {
            let client = try QuorelwatchClient(
                executable: Programs.shell,
                arguments: ["-c", #"read request; printf '%s\n' "$0"; exec cat >/dev/null"#, line])
            XCTAssertThrowsError(try returns { try client.poll() }, line) { error in
                XCTAssertEqual(error as? QuorelwatchError, expected)
            }
            XCTAssertTrue(client.hasEnded, line)
        }
    }

    /// A reply that arrives a few bytes at a time is searched for its line feed once a byte,
    /// not again whole after every read.
    func testATrickledReplyIsSearchedOnceAByte() throws {
        let hex = String(repeating: "a", count: 64)
        let line = #"{"v":1,"seq":1,"health":"ok","input":"active","output":"inactive","topology":"\#(hex)","processEpoch":""}"#
        let pieces = stride(from: 0, to: line.utf8.count, by: 8).map { start in
            String(decoding: Array(line.utf8)[start..<min(start + 8, line.utf8.count)], as: UTF8.self)
        }
        let client = try QuorelwatchClient(
            executable: Programs.shell,
            arguments: ["-c", #"read request; for piece; do printf %s "$piece"; sleep 0.01; done; echo; exec cat >/dev/null"#,
                        "trickle"] + pieces)
        XCTAssertEqual(try returns { try client.poll() }.seq, 1)
        XCTAssertLessThanOrEqual(client.bytesSearched, line.utf8.count + 1)
    }

    func testAnEndlessLineIsCutAndRefusedInBoundedMemory() throws {
        let client = try QuorelwatchClient(
            executable: Programs.shell, arguments: ["-c", "read request; exec tr '\\0' x </dev/zero"])
        XCTAssertThrowsError(try returns { try client.poll() }) { error in
            XCTAssertEqual(error as? QuorelwatchError,
                           .notAReply(String(repeating: "x", count: 200) + "…"))
        }
        XCTAssertTrue(client.hasEnded)
    }

    /// Writing to a tool that has closed its input is an error of the poll, never a SIGPIPE
    /// that would end the test process (and the app).
    func testAToolWhoseInputIsClosedFailsThePollWithoutASignal() throws {
        let client = try QuorelwatchClient(executable: Programs.shell,
                                           arguments: ["-c", #"exec "$0" <&-"#, Programs.tool().path])
        XCTAssertTrue(client.waitForEnd(timeout: 60))
        XCTAssertThrowsError(try client.poll()) { error in
            XCTAssertEqual(error as? QuorelwatchError, .ended(.exited(status: 0)))
        }
    }

    /// A watcher's own client, on a thread that keeps SIGPIPE blocked as the watcher's does,
    /// has a pipe for the tool's input: a tool that has closed it fails the poll likewise.
    func testAPipeWrittenWithTheSignalBlockedFailsThePollWithoutASignal() throws {
        let tool = try Programs.tool()
        final class Outcome: @unchecked Sendable {
            var result: Result<Reply, Error>?
            let done = DispatchSemaphore(value: 0)
        }
        let outcome = Outcome()
        let thread = Thread {
            var pipeSignal = sigset_t()
            sigemptyset(&pipeSignal)
            sigaddset(&pipeSignal, SIGPIPE)
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nil)
            outcome.result = Result {
                let client = try QuorelwatchClient(
                    executable: Programs.shell, arguments: ["-c", #"exec "$0" <&-"#, tool.path],
                    replyTimeout: 5, writers: .signalBlocked)
                _ = client.waitForEnd(timeout: 60)
                return try client.poll()
            }
            outcome.done.signal()
        }
        thread.start()
        XCTAssertEqual(outcome.done.wait(timeout: .now() + 60), .success, "the poll did not end")
        guard case .failure(let error)? = outcome.result else {
            return XCTFail("the poll gave \(String(describing: outcome.result))")
        }
        XCTAssertEqual(error as? QuorelwatchError, .ended(.exited(status: 0)))
    }

    /// Deadlines are whole nanoseconds that never overflow, whatever time they are given.
    func testEveryTimeGivesADeadlineThatCannotOverflow() {
        let cases: [(TimeInterval, UInt64)] = [
            (0, 0), (-1, 0), (-.infinity, 0), (0.5, 500_000_000), (5, 5_000_000_000),
            (.infinity, 1 << 62), (.nan, 1 << 62), (1e300, 1 << 62),
        ]
        for (seconds, nanoseconds) in cases {
            XCTAssertEqual(Glue.nanoseconds(seconds), nanoseconds, "\(seconds) s")
        }
        XCTAssertLessThan(Glue.uptimeNanoseconds(), UInt64.max - (1 << 62))
    }

    /// A tool stopped (SIGSTOP) and continued (SIGCONT) is still the same running tool: its
    /// next poll is answered by it, and no ending is recorded.
    func testAToolStoppedAndContinuedIsStillTheSameRunningTool() throws {
        let client = try QuorelwatchClient(executable: Programs.simulator(),
                                           arguments: [Programs.scenario("call.json")])
        defer { client.stop() }
        let pid = client.processIdentifier
        XCTAssertEqual(try returns { try client.poll() }.seq, 1)
        XCTAssertEqual(kill(pid, SIGSTOP), 0)
        XCTAssertTrue(Processes.waitUntil(pid, isStopped: true), "the tool was never stopped")
        XCTAssertEqual(kill(pid, SIGCONT), 0)
        XCTAssertTrue(Processes.waitUntil(pid, isStopped: false), "the tool was never continued")
        XCTAssertEqual(try returns { try client.poll() }.seq, 2)
        XCTAssertFalse(client.hasEnded, "a stop and a continue were taken for an end")
        XCTAssertEqual(client.processIdentifier, pid)
        XCTAssertEqual(client.stop(), .exited(status: 0))
    }

    /// Only an exit, a kill or a core dump is an end; the reports of a stop, a continue or a
    /// trap are not (on a system whose wait reports them).
    func testOnlyAnExitAKillOrACoreDumpIsAnEnd() {
        let cases: [(code: Int32, ended: Bool)] = [
            (Int32(CLD_EXITED), true), (Int32(CLD_KILLED), true), (Int32(CLD_DUMPED), true),
            (Int32(CLD_STOPPED), false), (Int32(CLD_CONTINUED), false), (Int32(CLD_TRAPPED), false),
        ]
        for (code, ended) in cases {
            var info = siginfo_t()
            info.si_code = code
            XCTAssertEqual(ToolProcess.hasEnded(info), ended, "si_code \(code)")
        }
    }

    func testAMissingExecutableCannotStart() {
        XCTAssertThrowsError(try QuorelwatchClient(executable: URL(fileURLWithPath: "/nonexistent/quorelwatch"))) {
            // The reason in plain words, never a dump of the error object.
            XCTAssertEqual($0 as? QuorelwatchError,
                           .couldNotStart("no such file: /nonexistent/quorelwatch"))
        }
    }

    func testStopClosesTheInputAndKillsAToolThatIgnoresIt() throws {
        let client = try QuorelwatchClient(executable: Programs.shell,
                                           arguments: ["-c", "exec 0<&-; exec sleep 600"])
        XCTAssertEqual(client.stop(timeout: 0.2), .killed(signal: SIGKILL))
    }

    /// A tool's children go with it: a child that holds the tool's output keeps the poll from
    /// seeing the end of it, so the poll times out; the tool's exit is known all the same, and
    /// the child is ended with the tool's process group.
    func testAToolIsEndedWithItsWholeProcessGroup() throws {
        let file = try Programs.temporaryFolder().appendingPathComponent("child").path
        let client = try QuorelwatchClient(
            executable: Programs.shell,
            arguments: ["-c", #"sleep 600 & echo $! > "$0"; read -r line; exit 3"#, file],
            replyTimeout: 0.3)
        let child = try XCTUnwrap(Processes.written(to: file))
        XCTAssertThrowsError(try returns { try client.poll() }) { error in
            XCTAssertEqual(error as? QuorelwatchError, .timedOut(0.3))
        }
        XCTAssertEqual(client.ending, .exited(status: 3))
        XCTAssertTrue(Processes.waitUntilGone(child), "the tool's child outlived it")
    }

    /// No signal reaches a stranger: a tool that has ended keeps its id, unreaped, so that no
    /// other process can be given it, until the client kills its group; it is reaped then, and
    /// its id is signalled no more.
    func testNoSignalReachesAStrangerThatTookAnEndedToolsId() throws {
        let held = try QuorelwatchClient(executable: Programs.shell, arguments: ["-c", "exit 0"])
        let pid = held.processIdentifier
        let bound = Date().addingTimeInterval(60)  // against a hang, not a timing
        while !held.hasEnded && Date() < bound { Thread.sleep(forTimeInterval: 0.01) }
        XCTAssertTrue(held.hasEnded)
        XCTAssertEqual(kill(pid, 0), 0, "the ended tool's id was let go before its group was killed")
        held.end(killAfter: 0)
        XCTAssertTrue(Processes.waitUntilGone(pid), "the tool was never reaped")
    }

    /// A tool that closes its output and stays is waited for until the poll's deadline, not
    /// longer, and then killed.
    func testAToolThatClosesItsOutputAndStaysIsKilledAtThePollsDeadline() throws {
        let client = try QuorelwatchClient(executable: Programs.shell,
                                           arguments: ["-c", "exec >&-; exec sleep 600"],
                                           replyTimeout: 0.3)
        XCTAssertThrowsError(try returns { try client.poll() }) { error in
            XCTAssertEqual(error as? QuorelwatchError, .ended(.killed(signal: SIGKILL)))
        }
        XCTAssertTrue(client.hasEnded)
    }

    /// interrupt() from another thread ends a poll at once, even one that waits for a tool to
    /// exit after it closed its input (this one never does).
    func testInterruptEndsAPollThatWaitsForTheToolToExit() throws {
        let file = try Programs.temporaryFolder().appendingPathComponent("pid").path
        let client = try QuorelwatchClient(
            executable: Programs.shell, arguments: ["-c", #"exec 0<&-; echo $$ > "$0"; exec sleep 600"#, file],
            replyTimeout: 600)
        defer { client.stop(timeout: 0) }
        XCTAssertNotNil(Processes.written(to: file))  // its input is closed by now
        let handed = Handed(client)
        let poll = DispatchSemaphore(value: 0)
        let outcome = Handed<Result<Reply, Error>?>(nil)
        Thread.detachNewThread {
            outcome.value = Result { try handed.value.poll() }
            poll.signal()
        }
        client.interrupt()
        XCTAssertEqual(poll.wait(timeout: .now() + 60), .success, "the poll went on waiting")
        XCTAssertThrowsError(try outcome.value?.get()) { error in
            XCTAssertEqual(error as? QuorelwatchError, .stopped)
        }
    }

    /// A client dropped without `stop()` closes the tool's input and, since this tool ignores
    /// that, kills it two seconds later.
    func testADroppedClientKillsAToolThatIgnoresTheEndOfItsInput() throws {
        var client: QuorelwatchClient? = try QuorelwatchClient(
            executable: Programs.shell, arguments: ["-c", "exec 0<&-; exec sleep 600"])
        let pid = try XCTUnwrap(client?.processIdentifier)
        client = nil
        XCTAssertTrue(Processes.waitUntilGone(pid), "the tool outlived its client")
    }

    /// Nothing of a start is kept, whether the client is stopped, dropped, or the start is a
    /// watcher's restart: descriptors and children come back to where they were, and the
    /// resident memory is shown for the record (LeakSanitizer's run of this suite is what
    /// guards the memory).
    func testNothingIsKeptPerStart() throws {
        let simulator = try Programs.simulator()
        let scenario = Programs.scenario("call.json")
        let rounds = 300
        func figures() -> String {
            "descriptors \(Processes.openDescriptors()), children "
                + (Processes.children().map(String.init) ?? "not counted here")
                + ", resident " + (Processes.residentKiB().map { "\($0) KiB" } ?? "not measured here")
        }
        // Settled: a dropped client's tool ends off the caller's thread, two seconds at most.
        func settled(_ before: Int) -> Int {
            var after = Processes.openDescriptors()
            for _ in 0..<300 where after > before || (Processes.children() ?? 0) > 0 {
                Thread.sleep(forTimeInterval: 0.01)
                after = Processes.openDescriptors()
            }
            return after
        }
        // One start first, for what the runtime keeps for every later one.
        try QuorelwatchClient(executable: simulator, arguments: [scenario]).stop()
        let before = Processes.openDescriptors()
        print("before: \(figures())")
        for kind in ["stopped", "dropped"] {
            for _ in 0..<rounds {
                let client = try QuorelwatchClient(executable: simulator, arguments: [scenario])
                _ = try client.poll()
                if kind == "stopped" { client.stop() }
            }
            let after = settled(before)
            print("after \(rounds) clients \(kind): \(figures())")
            XCTAssertEqual(after, before, "descriptors after \(rounds) clients \(kind)")
            XCTAssertEqual(Processes.children() ?? 0, 0, "children after \(rounds) clients \(kind)")
        }
        // A tool that answers one request and ends: the watcher starts one per poll.
        let recorder = Recorder()
        let watcher = MeetingWatcher(configuration: .init(
            executable: Programs.shell,
            arguments: ["-c", #"read -r line; echo "$line" | exec "$0" "$1""#, simulator.path, scenario],
            interval: 0)) { recorder.record($0) }
        defer { watcher.stop() }
        watcher.start()
        let isRestart = { (event: WatchEvent) -> Bool in
            if case .restarted = event { return true }
            return false
        }
        recorder.wait { $0.filter(isRestart).count >= rounds }
        watcher.stop()
        let after = settled(before)
        print("after \(rounds) watcher restarts: \(figures())")
        XCTAssertEqual(after, before, "descriptors after \(rounds) watcher restarts")
        XCTAssertEqual(Processes.children() ?? 0, 0, "children after \(rounds) watcher restarts")
    }
}

final class ChildWaitsTests: XCTestCase {
    /// A system whose stop report is never cleared by taking it: the waiter pauses after each
    /// report before it asks again, so it cannot spin, and it still sees the end that follows.
    func testAStopReportThatNeverClearsIsNoSpin() {
        final class Calls: @unchecked Sendable {
            let lock = NSLock()
            var made: [String] = []
            var waits = 0
            func add(_ call: String) { lock.lock(); made.append(call); lock.unlock() }
            func nextWait() -> ChildWaits.Report {
                lock.lock()
                defer { lock.unlock() }
                made.append("wait")
                waits += 1
                return waits <= 50 ? .changed : .ended
            }
        }
        let calls = Calls()
        let waits = ChildWaits(waitForEnd: { _ in calls.nextWait() },
                               takeChange: { _ in calls.add("take") },
                               pause: { calls.add("pause \($0)") })
        waits.waitUntilEnded(42)
        XCTAssertEqual(calls.made,
                       Array(repeating: ["wait", "take", "pause 0.1"], count: 50).flatMap { $0 } + ["wait"])
    }

    /// A signal is told by our own name for it, whatever number the system gives it.
    func testAnEndingNamesItsSignalInOurOwnWords() {
        XCTAssertEqual(Ending.killed(signal: SIGKILL).description, "was killed by signal SIGKILL")
        XCTAssertEqual(Ending.killed(signal: SIGUSR1).description, "was killed by signal SIGUSR1")
        XCTAssertEqual(Ending.killed(signal: 200).description, "was killed by signal 200")
        XCTAssertEqual(Ending.exited(status: 3).description, "ended with status 3")
    }
}
