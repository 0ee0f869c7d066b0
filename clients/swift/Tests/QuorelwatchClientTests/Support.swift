// What the tests drive: the programs that scripts/test builds, and the example scenarios.
//
// QUORELWATCH_BUILD_DIR names the CMake build folder that holds src/quorelwatch and
// sim/quorelwatch-sim (scripts/test sets it); without it the tests look in the repository's
// build/ folder, where ./scripts/test builds.

import Foundation
import XCTest
@testable import QuorelwatchClient

enum Programs {
    static let repository = URL(fileURLWithPath: #filePath)
        .deletingLastPathComponent().deletingLastPathComponent()
        .deletingLastPathComponent().deletingLastPathComponent().deletingLastPathComponent()

    static var buildFolder: URL {
        if let folder = ProcessInfo.processInfo.environment["QUORELWATCH_BUILD_DIR"], !folder.isEmpty {
            return URL(fileURLWithPath: folder)
        }
        return repository.appendingPathComponent("build")
    }

    static func built(_ path: String) throws -> URL {
        let program = buildFolder.appendingPathComponent(path)
        guard FileManager.default.isExecutableFile(atPath: program.path) else {
            throw Missing(path: program.path)
        }
        return program
    }

    struct Missing: Error, CustomStringConvertible {
        let path: String
        var description: String {
            "\(path) is not built: run ./scripts/test, or set QUORELWATCH_BUILD_DIR to a build folder"
        }
    }

    static func simulator() throws -> URL { try built("sim/quorelwatch-sim") }
    static func tool() throws -> URL { try built("src/quorelwatch") }

    static func scenario(_ name: String) -> String {
        repository.appendingPathComponent("examples/scenarios/\(name)").path
    }

    static let shell = URL(fileURLWithPath: "/bin/sh")

    /// A scenario of the test's own, in a fresh temporary folder.
    static func scenario(text: String) throws -> String {
        let file = try temporaryFolder().appendingPathComponent("scenario.json")
        try text.write(to: file, atomically: true, encoding: .utf8)
        return file.path
    }

    static func temporaryFolder() throws -> URL {
        let folder = FileManager.default.temporaryDirectory
            .appendingPathComponent("quorelwatch-client-\(UUID().uuidString)")
        try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: true)
        return folder
    }
}

/// The events a watcher delivers to its handler, on the main actor, and a bounded wait for
/// enough of them that runs the main run loop meanwhile (the tests run on the main thread).
final class Recorder: @unchecked Sendable {
    private let condition = NSCondition()
    private var seen: [WatchEvent] = []

    func record(_ event: WatchEvent) {
        condition.lock()
        seen.append(event)
        condition.broadcast()
        condition.unlock()
    }

    var events: [WatchEvent] {
        condition.lock()
        defer { condition.unlock() }
        return seen
    }

    /// Waits until `enough` holds of the events; the bound only keeps a broken build from
    /// hanging the suite.
    @discardableResult
    func wait(until enough: ([WatchEvent]) -> Bool, file: StaticString = #filePath,
              line: UInt = #line) -> [WatchEvent] {
        let bound = Date().addingTimeInterval(60)
        while !enough(events) {
            guard Date() < bound else {
                XCTFail("the events never got there: \(events)", file: file, line: line)
                break
            }
            if Thread.isMainThread {
                RunLoop.current.run(until: Date().addingTimeInterval(0.005))
            } else {
                condition.lock()
                _ = condition.wait(until: Date().addingTimeInterval(0.05))
                condition.unlock()
            }
        }
        return events
    }

    /// Runs the main run loop until every event handed to the main queue so far is delivered.
    func drain() {
        let done = Handed(false)
        let lock = NSLock()
        DispatchQueue.main.async {
            lock.lock()
            done.value = true
            lock.unlock()
        }
        while true {
            lock.lock()
            let finished = done.value
            lock.unlock()
            if finished { return }
            RunLoop.current.run(until: Date().addingTimeInterval(0.005))
        }
    }

    /// Runs the main run loop for `seconds`, delivering the handler's events meanwhile.
    func settle(for seconds: TimeInterval) {
        let end = Date().addingTimeInterval(seconds)
        while Date() < end {
            RunLoop.current.run(until: min(end, Date().addingTimeInterval(0.005)))
        }
    }
}

struct Hung: Error {}

/// Something handed to another thread on purpose, with the ordering kept by hand (a semaphore
/// here): what a Swift 6 app does to hand a client that is not Sendable to a thread of its own.
final class Handed<T>: @unchecked Sendable {
    var value: T
    init(_ value: T) { self.value = value }
}

/// Runs `body` on another thread and fails, instead of hanging, if it never returns.
func returns<T>(_ body: @escaping () throws -> T, file: StaticString = #filePath,
                line: UInt = #line) throws -> T {
    let done = DispatchSemaphore(value: 0)
    let work = Handed(body)
    let outcome = Handed<Result<T, Error>?>(nil)
    Thread.detachNewThread {
        outcome.value = Result { try work.value() }
        done.signal()  // the result is written before the wait below returns
    }
    guard done.wait(timeout: .now() + 60) == .success, let result = outcome.value else {
        XCTFail("the call never returned", file: file, line: line)
        throw Hung()
    }
    return try result.get()
}

/// Runs an async body to its end from a test that is not async (XCTest's own running of async
/// tests keeps memory that LeakSanitizer reports), failing instead of hanging if it never ends.
func awaited(_ body: @escaping @Sendable () async throws -> Void, file: StaticString = #filePath,
             line: UInt = #line) throws {
    let done = DispatchSemaphore(value: 0)
    let outcome = Handed<Result<Void, Error>?>(nil)
    Task.detached {
        do {
            try await body()
            outcome.value = .success(())
        } catch {
            outcome.value = .failure(error)
        }
        done.signal()  // the result is written before the wait below returns
    }
    guard done.wait(timeout: .now() + 90) == .success, let result = outcome.value else {
        XCTFail("the body never ended", file: file, line: line)
        throw Hung()
    }
    try result.get()
}
