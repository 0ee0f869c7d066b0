// One running quorelwatch: started once, one request written per poll, one reply line read for
// it. Every wait is bounded: a tool that does not answer within the reply timeout is ended and
// the poll fails with that reason.

import Dispatch
import Foundation

#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#elseif canImport(Musl)
import Musl
#endif

/// Why a poll failed. After any of them the tool is gone (ended by itself or by the client), and
/// every later poll of this client fails the same way: start a new client.
public enum QuorelwatchError: Error, Equatable, CustomStringConvertible {
    /// The executable could not be started: the reason in plain words ("no such file: PATH").
    case couldNotStart(String)
    /// The tool ended, or closed its input or output and was ended: how it ended.
    case ended(Ending)
    /// No reply line came within the reply timeout; the client ended the tool.
    case timedOut(TimeInterval)
    /// A line that is not a reply (escaped and cut short); the client ended the tool.
    case notAReply(String)
    /// A reply to another request than the one just sent; the client ended the tool.
    case wrongSequence(expected: Int64, got: Int64)
    /// `interrupt()` was called; whoever called it ends the tool.
    case stopped

    /// The reason in words, as a message may show it.
    public var description: String {
        switch self {
        case .couldNotStart(let reason): return "the tool could not be started: \(reason)"
        case .ended(let ending): return "the tool \(ending)"
        case .timedOut(let seconds): return "the tool did not answer within \(seconds) s"
        case .notAReply(let line): return "not a reply line: \(line)"
        case .wrongSequence(let expected, let got):
            return "reply \(got) answers no request of ours (expected \(expected))"
        case .stopped: return "the client was stopped"
        }
    }
}

/// Drives one running quorelwatch (or anything that speaks its protocol, such as
/// `quorelwatch-sim SCENARIO`). Not thread-safe: call it from one queue or thread at a time;
/// only `interrupt()` may be called from any thread.
///
/// The tool runs in a process group of its own, which the client ends as one, and nothing of
/// it is kept once it has ended: its pipes are closed and it is reaped.
///
/// Writing to a tool that has ended never raises SIGPIPE in the host: on macOS the tool's input
/// is a pipe whose write end carries F_SETNOSIGPIPE; on Linux it is a socket, written with
/// MSG_NOSIGNAL (a watcher's own client there, written from its thread alone, which keeps
/// SIGPIPE blocked, has a pipe: on Linux a write's SIGPIPE goes to the thread that wrote).
/// Either way the write fails with EPIPE, and the poll with `.ended`; no signal mask of the
/// app's is touched, and on macOS none at all.
///
/// A poll makes the system calls a parent must: it writes the request, reads (the reply may be
/// there already), and only then waits in poll(2) and reads again.
public final class QuorelwatchClient {
    /// The longest line taken as a possible reply; a reply is about 200 bytes.
    public static let longestLine = 64 * 1024
    /// Seconds given to a killed tool to be reaped, at most.
    static let killBound: TimeInterval = 1

    /// The tool inside an app bundle, at Contents/Helpers/quorelwatch.
    public static func bundledExecutable(in bundle: Bundle = .main) -> URL {
        bundle.bundleURL.appendingPathComponent("Contents/Helpers/quorelwatch")
    }

    /// Seconds each poll may take, from its request to its reply. A poll that fails takes at
    /// most one second more, to end the tool.
    public let replyTimeout: TimeInterval
    /// The sequence number of the last request sent.
    public private(set) var seq: Int64 = 0

    private let tool: ToolProcess
    /// What one read takes, and the request's digits: allocated once, for every poll, once the
    /// tool has started (a start that throws has no deinit to free them).
    private let chunk: UnsafeMutableBufferPointer<UInt8>
    private let request: UnsafeMutableBufferPointer<UInt8>
    /// Bytes read beyond the last reply line, or a line that came in parts.
    private var pending: [UInt8] = []
    /// How many of `pending`'s first bytes are known to hold no line feed: each read's bytes
    /// are searched once, however many reads a line takes to arrive.
    private var searched = 0
    /// The bytes searched for a line feed so far (the tests' measure of the work).
    private(set) var bytesSearched = 0
    private var failure: QuorelwatchError?
    private var inputOpen = true
    private var outputOpen = true
    private var interrupted = false  // under `interruptLock`
    private let interruptLock = NSLock()

    /// Starts the tool. `replyTimeout` bounds each poll, from the request's write to its reply.
    public convenience init(executable: URL = QuorelwatchClient.bundledExecutable(),
                            arguments: [String] = [], replyTimeout: TimeInterval = 5) throws {
        try self.init(executable: executable, arguments: arguments, replyTimeout: replyTimeout,
                      writers: .anyThread)
    }

    /// A client whose polls come from `writers` only.
    init(executable: URL, arguments: [String], replyTimeout: TimeInterval,
         writers: ToolProcess.Writers) throws {
        self.replyTimeout = replyTimeout
        do {
            tool = try ToolProcess(executable: executable.path, arguments: arguments,
                                   writers: writers)
        } catch {
            let number = (error as? POSIXError)?.code.rawValue ?? EIO
            throw QuorelwatchError.couldNotStart(Self.plainReason(number, executable: executable))
        }
        chunk = .allocate(capacity: 4096)
        request = .allocate(capacity: 24)
    }

    deinit {
        // Never block the owner: the tool ends at the end of its input; one that does not
        // within two seconds is killed.
        end(killAfter: 2)
        chunk.deallocate()
        request.deallocate()
    }

    /// The process id of the tool, which is also the id of its process group.
    public var processIdentifier: Int32 { tool.pid }

    /// Whether the tool has ended (and been reaped).
    public var hasEnded: Bool { tool.ended != nil }

    /// How the tool ended; nil while it runs.
    public var ending: Ending? { tool.ended }

    /// Waits at most `timeout` seconds for the tool to end; true when it has.
    @discardableResult
    public func waitForEnd(timeout: TimeInterval) -> Bool {
        tool.wait(timeout: timeout) != nil
    }

    /// Sends the next request and gives its reply; throws `QuorelwatchError`.
    public func poll() throws -> Reply {
        if let failure { throw failure }
        seq += 1
        let deadline = Glue.uptimeNanoseconds() &+ Glue.nanoseconds(replyTimeout)
        do {
            // After interrupt(), not even the request: a reply there at once is not taken.
            if isInterrupted { throw QuorelwatchError.stopped }
            try send(count: requestLine(seq), deadline: deadline)
            let reply = try readReply(deadline: deadline)
            guard reply.seq == seq else {
                throw QuorelwatchError.wrongSequence(expected: seq, got: reply.seq)
            }
            return reply
        } catch is PipeEnded {
            // It closed a pipe: it is ending, or has ended. Its exit is waited for until the
            // poll's deadline; then it is killed.
            closeInput()
            closeOutput()
            do {
                _ = try exit(by: deadline)
                failure = .ended(tool.endGroup(within: Self.killBound))
            } catch {
                failure = .stopped
            }
        } catch let error as QuorelwatchError {
            failure = error
            if error != .stopped {
                // The conversation is out of step: end the tool at once.
                closeInput()
                closeOutput()
                _ = tool.endGroup(within: Self.killBound)
            }
        }
        throw failure!
    }

    /// Closes the tool's input, which ends it, and waits at most `timeout` seconds for it to
    /// exit; a tool still running then is killed. Either way its process group is ended with it.
    /// Gives how it ended.
    /// Blocks for at most `timeout` and a second; `end(killAfter:)` does not block.
    @discardableResult
    public func stop(timeout: TimeInterval = 2) -> Ending {
        closeInput()
        _ = tool.wait(timeout: timeout)
        let ending = tool.endGroup(within: Self.killBound)
        if failure == nil { failure = .ended(ending) }
        closeOutput()
        tool.closeWake()
        return ending
    }

    /// Ends the tool without waiting: closes its input and our end of its output at once, and
    /// kills its process group `timeout` seconds later (the tool too, if it has not exited by
    /// then).
    public func end(killAfter timeout: TimeInterval = 2) {
        closeInput()
        closeOutput()
        tool.closeWake()
        if failure == nil { failure = .stopped }
        let tool = self.tool
        DispatchQueue.global().asyncAfter(deadline: .now() + max(0, timeout)) {
            tool.killGroup()
        }
    }

    /// From any thread: a poll in progress stops waiting and throws `.stopped`, as does every
    /// later poll. The tool is left running: end it with `end(killAfter:)` or `stop(timeout:)`.
    public func interrupt() {
        interruptLock.lock()
        interrupted = true
        interruptLock.unlock()
        tool.wake()
    }

    private var isInterrupted: Bool {
        interruptLock.lock()
        defer { interruptLock.unlock() }
        return interrupted
    }

    /// Why a start failed, in the system's words and with the path: "no such file: PATH",
    /// "Permission denied: PATH"; never a dump of an error object.
    static func plainReason(_ number: Int32, executable: URL) -> String {
        if number == ENOENT {
            return "no such file: \(executable.path)"
        }
        return "\(String(cString: strerror(number))): \(executable.path)"
    }

    // MARK: - Pipes

    /// A pipe of the tool's ended (end of its output, EPIPE on its input, or an error of
    /// either): the poll then learns how the tool ended.
    private struct PipeEnded: Error {}

    private func closeInput() {
        guard inputOpen else { return }
        inputOpen = false
        close(tool.input)
    }

    /// Our end of the reply pipe, once nothing more is read from it: a client keeps no
    /// descriptor after its tool has ended, however it ended.
    private func closeOutput() {
        guard outputOpen else { return }
        outputOpen = false
        close(tool.output)
    }

    /// Writes `seq` and a line feed into `request`; gives how many bytes.
    private func requestLine(_ seq: Int64) -> Int {
        var digits = 0
        var rest = seq
        repeat {
            digits += 1
            rest /= 10
        } while rest > 0
        rest = seq
        for place in stride(from: digits - 1, through: 0, by: -1) {
            request[place] = UInt8(truncatingIfNeeded: 0x30 + rest % 10)
            rest /= 10
        }
        request[digits] = UInt8(ascii: "\n")
        return digits + 1
    }

    /// Writes the first `count` bytes of `request`.
    private func send(count: Int, deadline: UInt64) throws {
        guard inputOpen else { throw PipeEnded() }
        let fd = tool.input
        var offset = 0
        while offset < count {
            let written = Glue.writeWithoutSigpipe(fd, request.baseAddress! + offset,
                                                   count - offset, socket: tool.inputIsSocket)
            if written >= 0 {
                offset += written
                continue
            }
            switch errno {
            case EINTR:
                continue
            case EAGAIN:
                try wait(for: fd, events: Int16(POLLOUT), deadline: deadline)
            default:
                throw PipeEnded()  // EPIPE: it closed its input
            }
        }
    }

    /// Reads the next line and gives it as a reply; throws `.notAReply` for a line that is not
    /// one. The read comes first: only when nothing is there yet does it wait.
    private func readReply(deadline: UInt64) throws -> Reply {
        guard outputOpen else { throw PipeEnded() }
        let fd = tool.output
        let newlineByte = UInt8(ascii: "\n")
        while true {
            let unsearched = pending[searched...]
            bytesSearched += unsearched.count
            if let newline = unsearched.firstIndex(of: newlineByte) {
                let line = Array(pending[..<newline])
                pending.removeSubrange(...newline)
                searched = 0
                return try Self.decoded(line.withUnsafeBufferPointer { Reply(bytes: $0) }, line)
            }
            searched = pending.count
            if pending.count > Self.longestLine {
                throw QuorelwatchError.notAReply(Self.shown(pending))
            }
            // Whatever one read gives: a reply line is framed as soon as its line feed is here.
            let got = read(fd, chunk.baseAddress, chunk.count)
            if got > 0 {
                // The usual read: one whole line and nothing else, decoded where it lies.
                if pending.isEmpty && chunk[got - 1] == newlineByte
                    && memchr(chunk.baseAddress!, Int32(newlineByte), got - 1) == nil {
                    bytesSearched += got
                    let line = UnsafeBufferPointer(rebasing: chunk[..<(got - 1)])
                    return try Self.decoded(Reply(bytes: line), Array(line))
                }
                pending.append(contentsOf: chunk[..<got])
            } else if got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) {
                try wait(for: fd, events: Int16(POLLIN), deadline: deadline)
            } else if got == 0 || errno != EINTR {
                throw PipeEnded()
            }
        }
    }

    /// The reply, or `.notAReply` quoting the line (made only then).
    private static func decoded(_ reply: Reply?, _ line: @autoclosure () -> [UInt8]) throws -> Reply {
        guard let reply else { throw QuorelwatchError.notAReply(shown(line())) }
        return reply
    }

    /// Waits in poll(2) until `fd` is ready or has hung up; throws `.timedOut` at `deadline`,
    /// and `.stopped` as soon as `interrupt()` is called.
    private func wait(for fd: Int32, events: Int16, deadline: UInt64) throws {
        while true {
            if isInterrupted { throw QuorelwatchError.stopped }
            let now = Glue.uptimeNanoseconds()
            guard now < deadline else {
                throw QuorelwatchError.timedOut(replyTimeout)
            }
            var entries = (pollfd(fd: fd, events: events, revents: 0),
                           pollfd(fd: tool.wakeRead, events: Int16(POLLIN), revents: 0))
            let ready = withUnsafeMutablePointer(to: &entries) {
                $0.withMemoryRebound(to: pollfd.self, capacity: 2) {
                    Glue.poll($0, 2, Glue.milliseconds(from: now, to: deadline))
                }
            }
            if ready > 0 && entries.0.revents != 0 { return }
            if entries.1.revents != 0 { tool.drainWake() }
            if ready < 0 && errno != EINTR { throw PipeEnded() }
        }
    }

    /// Waits until the tool has been reaped, or `deadline`; nil then. Throws `.stopped` as
    /// soon as `interrupt()` is called.
    private func exit(by deadline: UInt64) throws -> Ending? {
        while true {
            if isInterrupted { throw QuorelwatchError.stopped }
            if let ending = tool.ended { return ending }
            let now = Glue.uptimeNanoseconds()
            guard now < deadline else { return nil }
            var entry = pollfd(fd: tool.wakeRead, events: Int16(POLLIN), revents: 0)
            if Glue.poll(&entry, 1, Glue.milliseconds(from: now, to: deadline)) > 0 {
                tool.drainWake()
            }
        }
    }

    /// A line as a message may quote it: controls, DEL, C1 and bidirectional controls as
    /// \u{…}, cut short after 200 characters.
    static func shown(_ bytes: [UInt8]) -> String {
        var text = ""
        var count = 0
        for scalar in String(decoding: bytes.prefix(800), as: UTF8.self).unicodeScalars {
            if count == 200 {
                text += "…"
                break
            }
            let value = scalar.value
            if value < 0x20 || (0x7f...0x9f).contains(value) || (0x202a...0x202e).contains(value)
                || (0x2066...0x2069).contains(value) {
                text += "\\u{\(String(value, radix: 16))}"
            } else {
                text.unicodeScalars.append(scalar)
            }
            count += 1
        }
        if count < 200 && bytes.count > 800 { text += "…" }
        return text
    }
}
