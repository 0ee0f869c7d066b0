import XCTest
@testable import QuorelwatchClient

final class WatcherTests: XCTestCase {
    private func watcher(_ executable: URL, _ arguments: [String], replyTimeout: TimeInterval = 5,
                         unknownRun: Int = 30, retryDelay: TimeInterval = 0.01,
                         recorder: Recorder) -> MeetingWatcher {
        let configuration = MeetingWatcher.Configuration(
            executable: executable, arguments: arguments, interval: 0.002,
            replyTimeout: replyTimeout, unknownRunBeforeRestart: unknownRun, stopTimeout: 2,
            firstRetryDelay: retryDelay)
        let watcher = MeetingWatcher(configuration: configuration,
                                     handler: { recorder.record($0) })
        return watcher
    }

    /// The call scenario: a call starts, the microphone mutes (and the route changes), the
    /// call ends; then its last frame again, which changes nothing.
    private static let callEvents: [WatchEvent] = [
        .health(.ok), .microphone(on: false), .speaker(on: false),
        .microphone(on: true), .speaker(on: true),
        .microphone(on: false), .devicesChanged,
        .speaker(on: false),
    ]

    func testTheCallScenarioReportsItsChangesInOrderOnTheMainActor() throws {
        let recorder = Recorder()
        let onMain = Recorder()
        let configuration = MeetingWatcher.Configuration(
            executable: try Programs.simulator(), arguments: [Programs.scenario("call.json")],
            interval: 0.002)
        let watcher = MeetingWatcher(configuration: configuration) { event in
            recorder.record(event)
            if Thread.isMainThread { onMain.record(event) }
        }
        defer { watcher.stop() }
        watcher.start()
        // The handler runs on the main actor, whose run loop this test's waiting runs.
        recorder.wait { $0.count >= Self.callEvents.count }
        // The last frame repeats; more polls must change nothing.
        recorder.settle(for: 0.1)
        watcher.stop()
        recorder.drain()
        XCTAssertEqual(recorder.events, Self.callEvents)
        XCTAssertEqual(onMain.events, Self.callEvents)
        // The state is what the events told last.
        XCTAssertEqual(watcher.state, WatchState(health: .ok, microphoneOn: false, speakerOn: false,
                                                 meetingAppRunning: true))
    }

    /// Whether the meeting app runs is the last complete reply's: its processEpoch is there only
    /// while an instance runs.
    func testTheStateSaysWhetherTheMeetingAppRuns() throws {
        let nothing = try Programs.scenario(text: """
            {"macos": [14, 5, 0], "frames": [{"devices": [{"id": 41}]}]}
            """)
        for (arguments, running) in [([nothing], false), ([Programs.scenario("call.json")], true)] {
            let recorder = Recorder()
            let watcher = watcher(try Programs.simulator(), arguments, recorder: recorder)
            defer { watcher.stop() }
            watcher.start()
            recorder.wait { $0.contains(.speaker(on: false)) }
            recorder.settle(for: 0.1)
            watcher.stop()
            XCTAssertEqual(watcher.state.meetingAppRunning, running, "\(arguments)")
        }
        XCTAssertNil(WatchState().meetingAppRunning)
    }

    /// A started watcher held by no variable keeps watching until it is stopped.
    func testAStartedWatcherKeepsItselfUntilStopped() throws {
        let recorder = Recorder()
        weak var held: MeetingWatcher?
        do {
            let watcher = MeetingWatcher(
                configuration: .init(executable: try Programs.simulator(),
                                     arguments: [Programs.scenario("call.json")], interval: 0.002),
                handler: { recorder.record($0) })
            watcher.start()
            held = watcher
        }
        recorder.wait { $0.count >= Self.callEvents.count }
        XCTAssertNotNil(held, "freed while started")
        held?.stop()
        recorder.drain()
        XCTAssertEqual(Array(recorder.events.prefix(Self.callEvents.count)), Self.callEvents)
    }

    /// Each reader of `events` gets every event, from the current state on; every stream
    /// finishes at stop.
    func testEveryReaderOfTheEventsGetsThemAllAndTheyFinishAtStop() throws {
        let simulator = try Programs.simulator()
        try awaited { try await Self.everyReaderGetsEverything(simulator) }
    }

    private static func everyReaderGetsEverything(_ simulator: URL) async throws {
        let watcher = MeetingWatcher(configuration: .init(
            executable: simulator, arguments: [Programs.scenario("call.json")],
            interval: 0.002))
        let first = watcher.events
        let second = watcher.events
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        // A watcher that never delivers fails the test instead of hanging it: stopping finishes
        // every stream.
        let guardStop = Task.detached {
            try await Task.sleep(nanoseconds: 60_000_000_000)
            watcher.stop()
        }
        defer { guardStop.cancel() }
        let expected = Self.callEvents
        func read(_ stream: AsyncStream<WatchEvent>) async -> [WatchEvent] {
            var events: [WatchEvent] = []
            for await event in stream {
                events.append(event)
                if events.count == expected.count { break }
            }
            return events
        }
        async let fromFirst = read(first)
        async let fromSecond = read(second)
        let (one, two) = await (fromFirst, fromSecond)
        XCTAssertEqual(one, Self.callEvents)
        XCTAssertEqual(two, Self.callEvents)
        // A reader that joins late starts with the state: the call has ended, both off.
        var late: [WatchEvent] = []
        for await event in watcher.events {
            late.append(event)
            if late.count == 3 { break }
        }
        XCTAssertEqual(late, [.health(.ok), .microphone(on: false), .speaker(on: false)])
        let open = watcher.events
        watcher.stop()
        var after: [WatchEvent] = []
        for await event in open { after.append(event) }  // finishes, having had the state
        XCTAssertEqual(after, [.health(.ok), .microphone(on: false), .speaker(on: false)])
        for await _ in watcher.events { XCTFail("a stream asked for after stop has events") }
    }

    func testAnOlderMacosIsUnsupportedAndStartsNoNewTool() throws {
        let recorder = Recorder()
        let watcher = watcher(try Programs.simulator(), [Programs.scenario("older-macos.json")],
                              unknownRun: 2, recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        recorder.wait { $0.count >= 1 }
        recorder.settle(for: 0.05)
        watcher.stop()
        recorder.drain()
        XCTAssertEqual(recorder.events, [.health(.unsupported)])
    }

    func testAToolThatEndsMidwayIsStartedAgainAndItsTopologyIsANewBaseline() throws {
        // The devices change before the second request; each simulator gets two requests, then
        // the end of its input.
        let scenario = try Programs.scenario(text: """
            {"macos": [14, 5, 0],
             "frames": [{"devices": [{"id": 41}]}, {"devices": [{"id": 41}], "notificationsBefore": 1}]}
            """)
        let recorder = Recorder()
        let watcher = watcher(Programs.shell,
                              ["-c", ClientTests.twoRequestsThen, try Programs.simulator().path,
                               scenario], recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        let events = recorder.wait { $0.count >= 7 }
        watcher.stop()
        recorder.drain()
        XCTAssertEqual(Array(events.prefix(7)), [
            .health(.ok), .microphone(on: false), .speaker(on: false), .devicesChanged,
            .restarted(.ended(.exited(status: 0))),
            // The new tool's first topology differs from the old tool's last one, from fresh
            // counters alone: a baseline, not a change. Its second reply shows the change.
            .devicesChanged,
            .restarted(.ended(.exited(status: 0))),
        ])
    }

    func testAStalledToolIsEndedAndStartedAgain() throws {
        let recorder = Recorder()
        let marker = try Programs.temporaryFolder().appendingPathComponent("stalled").path
        // The first tool stalls; the next one is the simulator.
        let script = #"if [ -e "$2" ]; then exec "$0" "$1"; fi; : > "$2"; exec sleep 600"#
        let watcher = watcher(Programs.shell,
                              ["-c", script, try Programs.simulator().path,
                               Programs.scenario("call.json"), marker],
                              replyTimeout: 1, recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        let seen = { (events: [WatchEvent]) in
            // A simulator slow to start on a loaded machine may time out too: that is a stall
            // like the first.
            [events[0]] + events.dropFirst().filter { $0 != .restarted(.timedOut) }
        }
        let events = seen(recorder.wait { !$0.isEmpty && seen($0).count >= 4 })
        watcher.stop()
        recorder.drain()
        XCTAssertEqual(Array(events.prefix(4)), [
            .restarted(.timedOut), .health(.ok), .microphone(on: false), .speaker(on: false),
        ])
    }

    func testAToolThatPrintsGarbageIsStartedAgain() throws {
        let recorder = Recorder()
        let watcher = watcher(Programs.shell,
                              ["-c", #"read request; echo hello; exec cat >/dev/null"#],
                              recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        let events = recorder.wait { $0.count >= 2 }
        watcher.stop()
        recorder.drain()
        XCTAssertEqual(Array(events.prefix(2)), [
            .restarted(.badReply("not a reply line: hello")),
            .restarted(.badReply("not a reply line: hello")),
        ])
    }

    /// A start that fails is tried again, backing off; the same reason is told once, in plain
    /// words.
    func testAToolThatCannotStartIsTriedAgainAndToldOnce() throws {
        let recorder = Recorder()
        let watcher = watcher(URL(fileURLWithPath: "/nonexistent/quorelwatch"), [],
                              retryDelay: 0.005, recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        recorder.wait { !$0.isEmpty }
        // Tries go on meanwhile (after 5, 10, 20, 40 ... ms): none is told again.
        recorder.settle(for: 0.3)
        watcher.stop()
        recorder.drain()
        XCTAssertEqual(recorder.events, [.cannotStart("no such file: /nonexistent/quorelwatch")])
    }

    /// A helper that ends before its first reply (a missing library, one that macOS kills at
    /// launch) cannot start: told once, with how it ended, and started again after 1, 2, 4 ...
    /// times the first delay, not at every poll.
    func testAToolThatEndsBeforeAnsweringCannotStartAndIsTriedAgainBackingOff() throws {
        for (script, ending) in [("exit 1", "ended with status 1"),
                                 ("kill -KILL $$", "was killed by signal SIGKILL")] {
            let starts = try Programs.temporaryFolder().appendingPathComponent("starts")
            let recorder = Recorder()
            let watcher = watcher(Programs.shell, ["-c", "echo >> '\(starts.path)'; \(script)"],
                                  retryDelay: 0.05, recorder: recorder)
            defer { watcher.stop() }  // a failed wait stops it too
            watcher.start()
            // Starts at 0, 0.05, 0.15, 0.35, 0.75 s: five in the first second, however fast the
            // machine (a slow one manages fewer).
            recorder.settle(for: 1)
            watcher.stop()
            recorder.drain()
            XCTAssertEqual(recorder.events, [
                .cannotStart("/bin/sh ended before its first reply: it \(ending)"),
            ], script)
            let count = (contents(of: starts.path) ?? "").filter { $0 == "\n" }.count
            XCTAssertGreaterThan(count, 1, "\(script): tried again")
            XCTAssertLessThanOrEqual(count, 6, "\(script): \(count) starts in a second")
        }
    }

    /// A tool that answered and then cannot be started again: its last state is no longer
    /// known, and the watcher says so once.
    func testAToolThatAnsweredAndCannotBeStartedAgainGivesUnknownOnce() throws {
        let folder = try Programs.temporaryFolder()
        let tool = folder.appendingPathComponent("tool")
        // The first start removes the tool, answers one request and ends.
        try """
            #!/bin/sh
            rm -f "$0"
            read -r line
            echo "$line" | "\(try Programs.simulator().path)" "\(Programs.scenario("call.json"))"
            """.write(to: tool, atomically: true, encoding: .utf8)
        chmod(tool.path, 0o755)
        let recorder = Recorder()
        let watcher = watcher(tool, [], retryDelay: 0.005, recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        recorder.wait { $0.contains(.health(.unknown)) }
        recorder.settle(for: 0.2)  // more tries: none is told again
        watcher.stop()
        recorder.drain()
        XCTAssertEqual(recorder.events.filter { if case .restarted = $0 { return false }; return true }, [
            .health(.ok), .microphone(on: false), .speaker(on: false),
            .cannotStart("no such file: \(tool.path)"), .health(.unknown),
        ])
    }

    /// After an audio-server restart whose re-registration fails, every reply of that tool is
    /// "unknown"; a new tool registers from scratch and sees the audio system again.
    func testALongRunOfUnknownStartsANewToolThatSeesAgain() throws {
        let scenario = try Programs.scenario(text: """
            {"macos": [14, 5, 0], "failingAfterRestart": ["dev#"],
             "frames": [{"devices": [{"id": 41}]}, {"devices": [{"id": 41}], "serviceRestart": true}]}
            """)
        let recorder = Recorder()
        let watcher = watcher(try Programs.simulator(), [scenario], unknownRun: 3,
                              recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        let events = recorder.wait { $0.count >= 8 }
        watcher.stop()
        recorder.drain()
        // The new tool saw: its run is the first one again, not twice it.
        XCTAssertEqual(Array(events.prefix(8)), [
            .health(.ok), .microphone(on: false), .speaker(on: false),
            .health(.unknown), .restarted(.unknownRun(3)),
            .health(.ok), .health(.unknown), .restarted(.unknownRun(3)),
        ])
    }

    /// A Mac with no audio device is honestly "unknown" for ever: a new tool once per run, no
    /// more often, and each new tool as blind from its start gets twice the run.
    func testRestartsForUnknownComeOncePerRunAtMost() throws {
        let folder = try Programs.temporaryFolder()
        let scenario = try Programs.scenario(text: #"{"macos": [14, 5, 0], "frames": [{}]}"#)
        let log = folder.appendingPathComponent("requests").path
        let recorder = Recorder()
        // Each request is logged before the simulator sees it, so the log holds every request
        // answered once the watcher has stopped.
        let logged = #"echo start >> "$2"; while read -r line; do echo "$line" >> "$2"; echo "$line"; done | exec "$0" "$1""#
        let watcher = watcher(Programs.shell,
                              ["-c", logged, try Programs.simulator().path, scenario, log],
                              unknownRun: 4, recorder: recorder)
        defer { watcher.stop() }  // a failed wait stops it too
        watcher.start()
        let isRestart = { (event: WatchEvent) -> Bool in
            if case .restarted = event { return true }
            return false
        }
        recorder.wait { $0.filter(isRestart).count >= 3 }
        watcher.stop()
        recorder.drain()
        let restarts = recorder.events.filter(isRestart)
        // The requests each tool answered, in the order the tools ran.
        let perTool = try XCTUnwrap(contents(of: log))
            .components(separatedBy: "start\n").dropFirst()
            .map { $0.split(separator: "\n").count }
        XCTAssertEqual(recorder.events.filter { !isRestart($0) }, [.health(.unknown)])
        XCTAssertEqual(Array(restarts.prefix(3)), [.restarted(.unknownRun(4)),
                                                  .restarted(.unknownRun(8)),
                                                  .restarted(.unknownRun(16))])
        // A tool that was ended for its run answered the whole run and not one request more.
        XCTAssertEqual(Array(perTool.prefix(3)), [4, 8, 16])
    }

    /// Without a configuration, the watcher runs the bundled tool at the documented pace.
    func testTheDefaultsAreTheDocumentedOnes() {
        let defaults = MeetingWatcher.Configuration()
        XCTAssertEqual(defaults.executable, QuorelwatchClient.bundledExecutable())
        XCTAssertEqual(defaults.arguments, [])
        XCTAssertEqual(defaults.interval, 1)
        XCTAssertEqual(defaults.replyTimeout, 5)
        XCTAssertEqual(defaults.unknownRunBeforeRestart, 30)
        XCTAssertEqual(defaults.stopTimeout, 2)
        XCTAssertEqual(defaults.firstRetryDelay, 1)
    }

    /// A second start() starts no second loop: with an hour between polls, one request only.
    func testASecondStartStartsNoSecondLoop() throws {
        let log = try Programs.temporaryFolder().appendingPathComponent("requests").path
        let logged = #"while read -r line; do echo "$line" >> "$2"; echo "$line"; done | exec "$0" "$1""#
        let recorder = Recorder()
        let watcher = MeetingWatcher(configuration: .init(
            executable: Programs.shell,
            arguments: ["-c", logged, try Programs.simulator().path, Programs.scenario("call.json"), log],
            interval: 3600)) { recorder.record($0) }
        defer { watcher.stop() }
        watcher.start()
        watcher.start()
        recorder.wait { $0.count >= 3 }
        recorder.settle(for: 0.2)
        XCTAssertEqual(try XCTUnwrap(contents(of: log)), "1\n")
    }

    /// A watcher asleep between polls wakes at stop(): with an hour between them, its tool is
    /// still ended within the stop timeout.
    func testAStopEndsTheToolOfAWatcherAsleepBetweenPolls() throws {
        let file = try Programs.temporaryFolder().appendingPathComponent("pid").path
        let recorder = Recorder()
        let watcher = MeetingWatcher(configuration: .init(
            executable: Programs.shell,
            arguments: ["-c", #"echo $$ > "$0"; exec "$1" "$2""#, file, try Programs.simulator().path,
                        Programs.scenario("call.json")],
            interval: 3600, stopTimeout: 0.5)) { recorder.record($0) }
        watcher.start()
        let tool = try XCTUnwrap(Processes.written(to: file))
        defer { kill(-tool, SIGKILL) }  // should the test fail, not left for an hour
        recorder.wait { $0.count >= 3 }  // the first reply is in: the watcher sleeps
        try returns { watcher.stop() }
        XCTAssertTrue(Processes.waitUntilGone(tool), "the tool outlived the stop")
    }

    /// stop() returns at once, from any thread, while a poll waits on a tool that answers
    /// nothing and ignores the end of its input: the poll stops waiting, no event follows, and
    /// the tool is killed with its group after the stop timeout, off the caller's thread.
    func testStopNeverBlocksAndTheToolIsEndedAfterTheStopTimeout() throws {
        let folder = try Programs.temporaryFolder()
        let file = folder.appendingPathComponent("pid").path
        let recorder = Recorder()
        let silent = #"echo $$ > "$0"; exec 0<&-; exec sleep 600"#
        let watcher = MeetingWatcher(configuration: .init(
            executable: Programs.shell, arguments: ["-c", silent, file], replyTimeout: 600,
            stopTimeout: 0.5)) { recorder.record($0) }
        watcher.start()
        let tool = try XCTUnwrap(Processes.written(to: file))
        defer { kill(-tool, SIGKILL) }  // should the test fail, not left for ten minutes
        try returns { watcher.stop() }
        try returns { watcher.stop() }  // a second one, from another thread, waits for nothing
        XCTAssertTrue(Processes.waitUntilGone(tool), "the tool outlived the stop timeout")
        recorder.drain()
        XCTAssertEqual(recorder.events, [], "an event after stop()")
    }
}
