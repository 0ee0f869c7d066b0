// What the tests drive: the programs that scripts/test or scripts/run builds, and the example
// scenarios.
//
// QUORELWATCH_BUILD_DIR names the CMake build folder that holds src/quorelwatch and
// sim/quorelwatch-sim (scripts/test sets it); without it the tests look in the repository's
// build/ folder, where ./scripts/test builds, and then in build-release/, where ./scripts/run
// does. A test that needs a program that is not built there skips, saying what to build (in a
// fresh clone, or when Xcode opens the package); under scripts/test, which sets
// QUORELWATCH_REQUIRE_BUILT, it fails instead.

import Foundation
import XCTest
@testable import QuorelwatchClient

enum Programs {
    static let repository = URL(fileURLWithPath: #filePath)
        .deletingLastPathComponent().deletingLastPathComponent()
        .deletingLastPathComponent().deletingLastPathComponent().deletingLastPathComponent()

    static var buildFolders: [URL] {
        if let folder = ProcessInfo.processInfo.environment["QUORELWATCH_BUILD_DIR"], !folder.isEmpty {
            return [URL(fileURLWithPath: folder)]
        }
        return ["build", "build-release"].map { repository.appendingPathComponent($0) }
    }

    static func built(_ path: String) throws -> URL {
        let folders = buildFolders
        if let program = folders.map({ $0.appendingPathComponent(path) })
            .first(where: { FileManager.default.isExecutableFile(atPath: $0.path) }) {
            return program
        }
        let missing = Missing(path: path, folders: folders.map(\.path))
        if ProcessInfo.processInfo.environment["QUORELWATCH_REQUIRE_BUILT"] == "1" {
            throw missing
        }
        throw XCTSkip(missing.description)
    }

    struct Missing: Error, CustomStringConvertible {
        let path: String
        let folders: [String]
        var description: String {
            "\(path) is not built in \(folders.joined(separator: " or ")): run ./scripts/run or "
                + "./scripts/test, or set QUORELWATCH_BUILD_DIR to a build folder"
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

    /// A fresh folder inside the run's own (see `TestFolder`).
    static func temporaryFolder() throws -> URL {
        let folder = try TestFolder.path().appendingPathComponent(UUID().uuidString)
        try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: false)
        return folder
    }
}

/// The folder of the run's files: made with mkdtemp in the temporary folder at its first use,
/// and removed with everything in it when the test process exits.
enum TestFolder {
    private static let made: Result<URL, Error> = {
        var pattern = Array((FileManager.default.temporaryDirectory.path + "/quorelwatch-client-XXXXXX").utf8CString)
        guard let folder = pattern.withUnsafeMutableBufferPointer({ mkdtemp($0.baseAddress!) }) else {
            return .failure(POSIXError(POSIXErrorCode(rawValue: errno) ?? .EIO))
        }
        atexit {
            if case .success(let folder) = TestFolder.made {
                try? FileManager.default.removeItem(at: folder)
            }
        }
        return .success(URL(fileURLWithPath: String(cString: folder)))
    }()

    static func path() throws -> URL { try made.get() }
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

/// A small file's text, read with open(2) and read(2): Foundation's String(contentsOfFile:)
/// keeps a 4 KiB buffer for ever when the file is empty, as a tool's file is at first.
func contents(of path: String) -> String? {
    let fd = open(path, O_RDONLY)
    guard fd >= 0 else { return nil }
    defer { close(fd) }
    var bytes: [UInt8] = []
    var chunk = [UInt8](repeating: 0, count: 4096)
    while true {
        let got = chunk.withUnsafeMutableBytes { read(fd, $0.baseAddress, $0.count) }
        if got < 0 && errno == EINTR { continue }
        guard got > 0 else { return got == 0 ? String(decoding: bytes, as: UTF8.self) : nil }
        bytes.append(contentsOf: chunk[..<got])
    }
}

enum Processes {
    /// Whether `pid` has ended: no such process, or (on Linux) a zombie that only waits for a
    /// parent other than us to reap it.
    static func isGone(_ pid: pid_t) -> Bool {
        if kill(pid, 0) != 0 { return true }
        #if os(Linux)
        if let stat = contents(of: "/proc/\(pid)/stat"),
           let close = stat.lastIndex(of: ")") {
            return stat[stat.index(close, offsetBy: 2)...].hasPrefix("Z")
        }
        #endif
        return false
    }

    /// Waits until `pid` has ended; false if it has not within the bound, which only keeps a
    /// broken build from hanging the suite.
    static func waitUntilGone(_ pid: pid_t) -> Bool {
        let bound = Date().addingTimeInterval(60)
        while !isGone(pid) {
            if Date() > bound { return false }
            Thread.sleep(forTimeInterval: 0.01)
        }
        return true
    }

    /// The pid that a test's tool wrote to `file`, once it is there.
    static func written(to file: String) -> pid_t? {
        let bound = Date().addingTimeInterval(60)
        while Date() < bound {
            if let text = contents(of: file), text.hasSuffix("\n"),
               let pid = pid_t(text.dropLast()) {
                return pid
            }
            if Thread.isMainThread {
                RunLoop.current.run(until: Date().addingTimeInterval(0.005))
            } else {
                Thread.sleep(forTimeInterval: 0.005)
            }
        }
        return nil
    }

    /// Waits (for a minute at most, against a hang) until a process is stopped, or is no longer
    /// stopped; false if it never was.
    static func waitUntil(_ pid: Int32, isStopped wanted: Bool) -> Bool {
        let deadline = Date().addingTimeInterval(60)
        while Date() < deadline {
            if let state = state(of: pid), (state == "T") == wanted { return true }
            Thread.sleep(forTimeInterval: 0.005)
        }
        return false
    }

    /// A process's state letter, as ps(1) shows it ("T" when stopped).
    static func state(of pid: Int32) -> Character? {
        #if os(Linux)
        guard let stat = contents(of: "/proc/\(pid)/stat"), let close = stat.lastIndex(of: ")"),
              stat.index(close, offsetBy: 2) < stat.endIndex else { return nil }
        return stat[stat.index(close, offsetBy: 2)]
        #else
        let ps = Process()
        let output = Pipe()
        ps.executableURL = URL(fileURLWithPath: "/bin/ps")
        ps.arguments = ["-o", "state=", "-p", String(pid)]
        ps.standardOutput = output
        guard (try? ps.run()) != nil else { return nil }
        let text = String(decoding: output.fileHandleForReading.readDataToEndOfFile(), as: UTF8.self)
        ps.waitUntilExit()
        return text.trimmingCharacters(in: .whitespacesAndNewlines).first
        #endif
    }

    /// Our child processes that have not been reaped, running or not (Linux; nil elsewhere).
    static func children() -> Int? {
        #if os(Linux)
        let me = getpid()
        let all = (try? FileManager.default.contentsOfDirectory(atPath: "/proc")) ?? []
        return all.filter { entry in
            guard Int32(entry) != nil,
                  let stat = contents(of: "/proc/\(entry)/stat"),
                  let close = stat.lastIndex(of: ")") else { return false }
            let fields = stat[stat.index(close, offsetBy: 2)...].split(separator: " ")
            return fields.count > 1 && Int32(fields[1]) == me
        }.count
        #else
        return nil
        #endif
    }

    /// This process's resident memory in KiB (Linux; nil elsewhere).
    static func residentKiB() -> Int? {
        #if os(Linux)
        guard let statm = contents(of: "/proc/self/statm"),
              let pages = Int(statm.split(separator: " ")[1]) else { return nil }
        return pages * Int(sysconf(Int32(_SC_PAGESIZE))) / 1024
        #else
        return nil
        #endif
    }

    static func openDescriptors() -> Int {
        (try? FileManager.default.contentsOfDirectory(atPath: "/dev/fd").count) ?? -1
    }
}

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
