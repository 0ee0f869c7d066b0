// A client for quorelwatch, for an app that embeds the tool: it starts the tool once, sends one
// request per poll and decodes the reply line. Foundation only; macOS 10.15.4 or later.
//
// Writing to a tool that has ended raises SIGPIPE, which ends the app unless it is ignored:
// call `QuorelwatchClient.ignoreBrokenPipes()` once at launch.

import Foundation

/// One reply line of quorelwatch. Every reply has all seven members.
struct QuorelwatchReply: Codable, Equatable {
    let v: Int
    let seq: Int64
    /// "ok", "unknown" (ask again) or "unsupported" (macOS older than 14.2).
    let health: String
    /// "active", "inactive", or "unknown" when health is not "ok".
    let input: String
    let output: String
    /// Fingerprints: compare them between complete replies of one running tool.
    let topology: String
    let processEpoch: String

    var isComplete: Bool { health == "ok" }
    var microphoneOn: Bool { input == "active" }
    var speakerOn: Bool { output == "active" }
}

/// One running quorelwatch. Not thread-safe: poll from one queue.
final class QuorelwatchClient {
    enum Failure: Error {
        case ended        // the tool is gone: start a new client
        case notAReply    // a line that does not decode
    }

    private let process = Process()
    private let requests = Pipe()
    private let replies = Pipe()
    private var pending = Data()
    private var seq: Int64 = 0

    /// The tool inside the app bundle, at Contents/Helpers/quorelwatch.
    static func bundledExecutable(in bundle: Bundle = .main) -> URL {
        bundle.bundleURL.appendingPathComponent("Contents/Helpers/quorelwatch")
    }

    static func ignoreBrokenPipes() {
        signal(SIGPIPE, SIG_IGN)
    }

    init(executable: URL = QuorelwatchClient.bundledExecutable()) throws {
        process.executableURL = executable
        process.standardInput = requests
        process.standardOutput = replies
        process.standardError = FileHandle.nullDevice
        try process.run()
    }

    deinit {
        stop()
    }

    /// Sends the next request and waits for its reply line.
    func poll() throws -> QuorelwatchReply {
        seq += 1
        do {
            try requests.fileHandleForWriting.write(contentsOf: Data("\(seq)\n".utf8))
        } catch {
            throw Failure.ended
        }
        guard let line = try readLine() else { throw Failure.ended }
        guard let reply = try? JSONDecoder().decode(QuorelwatchReply.self, from: line),
              reply.seq == seq else {
            throw Failure.notAReply
        }
        return reply
    }

    /// Closes the tool's input, which ends it, and waits for it.
    func stop() {
        try? requests.fileHandleForWriting.close()
        if process.isRunning {
            process.waitUntilExit()
        }
    }

    private func readLine() throws -> Data? {
        while true {
            if let newline = pending.firstIndex(of: UInt8(ascii: "\n")) {
                let line = pending[pending.startIndex..<newline]
                pending.removeSubrange(pending.startIndex...newline)
                return Data(line)
            }
            guard let chunk = try replies.fileHandleForReading.read(upToCount: 4096),
                  !chunk.isEmpty else {
                return nil  // the end of its output: the tool has ended
            }
            pending.append(chunk)
        }
    }
}

/// A poll loop that starts the tool again whenever it ends: each reply carries everything, so
/// nothing is lost but the fingerprints' baseline, which the first reply of the new tool sets.
final class MeetingWatcher {
    private var client: QuorelwatchClient?
    private var lastComplete: QuorelwatchReply?

    /// Call once a second, say, from one serial queue. Gives nil while the answer is not known.
    func check() -> (microphoneOn: Bool, speakerOn: Bool, devicesChanged: Bool)? {
        do {
            if client == nil {
                client = try QuorelwatchClient()
                lastComplete = nil
            }
            guard let reply = try client?.poll(), reply.isComplete else { return nil }
            let devicesChanged = lastComplete.map { $0.topology != reply.topology } ?? false
            lastComplete = reply
            return (reply.microphoneOn, reply.speakerOn, devicesChanged)
        } catch {
            client = nil  // start a new one at the next check
            return nil
        }
    }
}
