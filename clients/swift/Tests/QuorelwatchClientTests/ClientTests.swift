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

    /// Every start's descriptors are closed again, whether the client is stopped or dropped:
    /// an app that starts the tool again for weeks keeps none.
    func testNoDescriptorIsKeptPerStart() throws {
        let simulator = try Programs.simulator()
        let scenario = Programs.scenario("call.json")
        func openDescriptors() -> Int {
            (try? FileManager.default.contentsOfDirectory(atPath: "/dev/fd").count) ?? -1
        }
        // The first start opens what Foundation keeps for every later one (its own monitoring of
        // child processes): counted from after it.
        try QuorelwatchClient(executable: simulator, arguments: [scenario]).stop()
        let before = openDescriptors()
        for round in 0..<100 {
            let client = try QuorelwatchClient(executable: simulator, arguments: [scenario])
            _ = try client.poll()
            if round % 2 == 0 {
                client.stop()
            }
        }
        // A dropped client's tool ends off the caller's thread: give those a moment.
        var after = openDescriptors()
        for _ in 0..<50 where after > before + 2 {
            Thread.sleep(forTimeInterval: 0.1)
            after = openDescriptors()
        }
        XCTAssertLessThanOrEqual(after, before + 2, "descriptors \(before) before, \(after) after")
    }
}
