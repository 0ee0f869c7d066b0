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
    /// The executable could not be started.
    case couldNotStart(String)
    /// The tool ended, or closed its input or output; the text says how it ended.
    case ended(String)
    /// No reply line came within the reply timeout; the client ended the tool.
    case timedOut(TimeInterval)
    /// A line that is not a reply (escaped and cut short); the client ended the tool.
    case notAReply(String)
    /// A reply to another request than the one just sent; the client ended the tool.
    case wrongSequence(expected: Int64, got: Int64)

    /// The reason in words, as a message may show it.
    public var description: String {
        switch self {
        case .couldNotStart(let reason): return "the tool could not be started: \(reason)"
        case .ended(let how): return "the tool \(how)"
        case .timedOut(let seconds): return "the tool did not answer within \(seconds) s"
        case .notAReply(let line): return "not a reply line: \(line)"
        case .wrongSequence(let expected, let got):
            return "reply \(got) answers no request of ours (expected \(expected))"
        }
    }
}

/// Drives one running quorelwatch (or anything that speaks its protocol, such as
/// `quorelwatch-sim SCENARIO`). Not thread-safe: call it from one queue or thread at a time.
///
/// Writing to a tool that has ended never raises SIGPIPE in the host: on macOS the pipe's write
/// end carries F_SETNOSIGPIPE; on Linux the signal is blocked in the writing thread for the one
/// write and a SIGPIPE that write raised is taken back before it is unblocked. Either way the
/// write fails with EPIPE, and the poll with `.ended`.
public final class QuorelwatchClient {
    /// The longest line taken as a possible reply; a reply is about 200 bytes.
    public static let longestLine = 64 * 1024

    /// The tool inside an app bundle, at Contents/Helpers/quorelwatch.
    public static func bundledExecutable(in bundle: Bundle = .main) -> URL {
        bundle.bundleURL.appendingPathComponent("Contents/Helpers/quorelwatch")
    }

    /// Seconds each poll may take, from its request to its reply.
    public let replyTimeout: TimeInterval
    /// The sequence number of the last request sent.
    public private(set) var seq: Int64 = 0

    private let process = Process()
    private let requests = Pipe()
    private let replies = Pipe()
    private let exited = DispatchGroup()
    private var pending: [UInt8] = []
    private var failure: QuorelwatchError?
    private var inputOpen = true
    private var outputOpen = true

    /// Starts the tool. `replyTimeout` bounds each poll, from the request's write to its reply.
    public init(executable: URL = QuorelwatchClient.bundledExecutable(), arguments: [String] = [],
                replyTimeout: TimeInterval = 5) throws {
        self.replyTimeout = replyTimeout
        process.executableURL = executable
        process.arguments = arguments
        process.standardInput = requests
        process.standardOutput = replies
        let exited = self.exited
        exited.enter()
        process.terminationHandler = { _ in exited.leave() }
        let writeEnd = requests.fileHandleForWriting.fileDescriptor
        // Our end only: a full pipe then makes the write wait in poll(2), with the deadline.
        _ = fcntl(writeEnd, F_SETFL, fcntl(writeEnd, F_GETFL) | O_NONBLOCK)
        #if canImport(Darwin)
        _ = fcntl(writeEnd, F_SETNOSIGPIPE, 1)
        #endif
        do {
            try process.run()
        } catch {
            exited.leave()
            throw QuorelwatchError.couldNotStart(Self.plainReason(error, executable: executable))
        }
    }

    deinit {
        closeOutput()
        guard !hasEnded else { return }
        closeInput()
        // Never block the owner: the tool ends at the end of its input; one that does not
        // within the bound is killed.
        let process = self.process
        let exited = self.exited
        DispatchQueue.global().async {
            if exited.wait(timeout: .now() + 2) == .timedOut {
                kill(process.processIdentifier, SIGKILL)
            }
        }
    }

    /// The process id of the tool.
    public var processIdentifier: Int32 { process.processIdentifier }

    /// Whether the tool has ended (and been reaped).
    public var hasEnded: Bool { exited.wait(timeout: .now()) == .success }

    /// Waits at most `timeout` seconds for the tool to end; true when it has.
    @discardableResult
    public func waitForEnd(timeout: TimeInterval) -> Bool {
        exited.wait(timeout: .now() + timeout) == .success
    }

    /// Sends the next request and gives its reply; throws `QuorelwatchError`.
    public func poll() throws -> Reply {
        if let failure { throw failure }
        seq += 1
        let deadline = DispatchTime.now() + replyTimeout
        do {
            try send(Array("\(seq)\n".utf8), deadline: deadline)
            let line = try readLine(deadline: deadline)
            guard let reply = Reply(line: line) else {
                throw QuorelwatchError.notAReply(Self.shown(line))
            }
            guard reply.seq == seq else {
                throw QuorelwatchError.wrongSequence(expected: seq, got: reply.seq)
            }
            return reply
        } catch let error as QuorelwatchError {
            failure = error
            if case .ended = error {
                failure = .ended(endedHow())
            } else {
                stop(timeout: 0)  // the conversation is out of step: end the tool at once
            }
            throw failure!
        }
    }

    /// Closes the tool's input, which ends it, and waits at most `timeout` seconds for it to
    /// exit; a tool still running then is killed. Gives how it ended.
    @discardableResult
    public func stop(timeout: TimeInterval = 2) -> String {
        closeInput()
        if !waitForEnd(timeout: timeout) {
            kill(process.processIdentifier, SIGKILL)
            exited.wait()
        }
        if failure == nil { failure = .ended(Self.how(process)) }
        closeOutput()
        return Self.how(process)
    }

    /// Why a start failed, in the system's words and with the path: "no such file: PATH",
    /// "Permission denied: PATH"; never a dump of the error object.
    static func plainReason(_ error: Error, executable: URL) -> String {
        var posix = error as NSError
        if posix.domain != NSPOSIXErrorDomain,
           let underlying = posix.userInfo[NSUnderlyingErrorKey] as? NSError {
            posix = underlying
        }
        guard posix.domain == NSPOSIXErrorDomain else {
            return "\((error as NSError).localizedDescription): \(executable.path)"
        }
        if posix.code == Int(ENOENT) {
            return "no such file: \(executable.path)"
        }
        return "\(String(cString: strerror(Int32(posix.code)))): \(executable.path)"
    }

    // MARK: - Pipes

    private func closeInput() {
        guard inputOpen else { return }
        inputOpen = false
        try? requests.fileHandleForWriting.close()
    }

    /// Our end of the reply pipe, once nothing more is read from it: a client keeps no
    /// descriptor after its tool has ended, however it ended.
    private func closeOutput() {
        guard outputOpen else { return }
        outputOpen = false
        try? replies.fileHandleForReading.close()
    }

    /// How the tool ended, once its end has shown in a pipe: it is given a moment to exit.
    private func endedHow() -> String {
        if !waitForEnd(timeout: 2) {
            stop(timeout: 0)
            return "closed its end of a pipe and was ended"
        }
        closeInput()
        return Self.how(process)
    }

    private static func how(_ process: Process) -> String {
        switch process.terminationReason {
        case .exit: return "ended with status \(process.terminationStatus)"
        case .uncaughtSignal: return "was killed by signal \(process.terminationStatus)"
        @unknown default: return "ended"
        }
    }

    private func send(_ bytes: [UInt8], deadline: DispatchTime) throws {
        guard inputOpen else { throw QuorelwatchError.ended("input is closed") }
        let fd = requests.fileHandleForWriting.fileDescriptor
        var offset = 0
        while offset < bytes.count {
            let (written, error) = bytes[offset...].withUnsafeBytes { chunk in
                Self.writeWithoutSigpipe(fd, chunk)
            }
            if written >= 0 {
                offset += written
                continue
            }
            switch error {
            case EINTR:
                continue
            case EAGAIN:
                try wait(for: fd, events: Int16(POLLOUT), deadline: deadline)
            case EPIPE:
                throw QuorelwatchError.ended("closed its input")
            default:
                throw QuorelwatchError.ended("could not be written to: \(String(cString: strerror(error)))")
            }
        }
    }

    private func readLine(deadline: DispatchTime) throws -> [UInt8] {
        let fd = replies.fileHandleForReading.fileDescriptor
        var chunk = [UInt8](repeating: 0, count: 4096)
        while true {
            if let newline = pending.firstIndex(of: UInt8(ascii: "\n")) {
                let line = Array(pending[..<newline])
                pending.removeSubrange(...newline)
                return line
            }
            if pending.count > Self.longestLine {
                throw QuorelwatchError.notAReply(Self.shown(pending))
            }
            try wait(for: fd, events: Int16(POLLIN), deadline: deadline)
            // Whatever one read gives: a reply line is framed as soon as its line feed is here.
            let got = chunk.withUnsafeMutableBytes { read(fd, $0.baseAddress, $0.count) }
            if got > 0 {
                pending.append(contentsOf: chunk[..<got])
            } else if got == 0 {
                throw QuorelwatchError.ended("closed its output")
            } else if errno != EINTR && errno != EAGAIN {
                throw QuorelwatchError.ended("could not be read from: \(String(cString: strerror(errno)))")
            }
        }
    }

    /// Waits in poll(2) until `fd` is ready or has hung up, or throws `.timedOut` at `deadline`.
    private func wait(for fd: Int32, events: Int16, deadline: DispatchTime) throws {
        while true {
            let now = DispatchTime.now().uptimeNanoseconds
            guard now < deadline.uptimeNanoseconds else {
                throw QuorelwatchError.timedOut(replyTimeout)
            }
            let milliseconds = (deadline.uptimeNanoseconds - now + 999_999) / 1_000_000
            var entry = pollfd(fd: fd, events: events, revents: 0)
            let ready = Glue.poll(&entry, 1, Int32(clamping: milliseconds))
            if ready > 0 { return }
            if ready < 0 && errno != EINTR {
                throw QuorelwatchError.ended("could not be waited on: \(String(cString: strerror(errno)))")
            }
        }
    }

    private static func writeWithoutSigpipe(_ fd: Int32, _ bytes: UnsafeRawBufferPointer) -> (Int, Int32) {
        #if os(Linux)
        var pipeSignal = sigset_t()
        sigemptyset(&pipeSignal)
        sigaddset(&pipeSignal, SIGPIPE)
        var previous = sigset_t()
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous)
        var pendingBefore = sigset_t()
        sigpending(&pendingBefore)
        let written = write(fd, bytes.baseAddress, bytes.count)
        let error = errno
        if written < 0 && error == EPIPE && sigismember(&pendingBefore, SIGPIPE) == 0 {
            // The SIGPIPE this write raised is pending on this thread: take it back.
            var noWait = timespec(tv_sec: 0, tv_nsec: 0)
            _ = sigtimedwait(&pipeSignal, nil, &noWait)
        }
        pthread_sigmask(SIG_SETMASK, &previous, nil)
        return (written, error)
        #else
        let written = write(fd, bytes.baseAddress, bytes.count)
        return (written, errno)
        #endif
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

/// The C functions whose Swift names the class's own methods shadow.
private enum Glue {
    static func poll(_ fds: UnsafeMutablePointer<pollfd>, _ count: Int, _ timeout: Int32) -> Int32 {
        #if canImport(Darwin)
        return Darwin.poll(fds, nfds_t(count), timeout)
        #elseif canImport(Glibc)
        return Glibc.poll(fds, nfds_t(count), timeout)
        #else
        return Musl.poll(fds, nfds_t(count), timeout)
        #endif
    }
}
