// The tool as a child process of ours: started with posix_spawn in a process group of its own,
// its exit learnt by a wait of our own, so that nothing of it is kept once it has ended and the
// whole group can be ended at once (a tool's own children included).

import Dispatch
import Foundation

#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#elseif canImport(Musl)
import Musl
#endif

/// How a tool ended, as values: its exit status, or the signal that ended it.
public enum Ending: Equatable, Sendable, CustomStringConvertible {
    /// It exited with this status.
    case exited(status: Int32)
    /// A signal ended it (SIGKILL when the client ended it).
    case killed(signal: Int32)
    /// Its exit could not be learnt: the text says why (another part of the app reaped it, or
    /// it had not exited within the bound after it was killed).
    case unknown(String)

    /// The ending in words: "ended with status 0", "was killed by signal SIGKILL".
    public var description: String {
        switch self {
        case .exited(let status): return "ended with status \(status)"
        case .killed(let signal): return "was killed by signal \(Self.name(of: signal))"
        case .unknown(let why): return why
        }
    }

    /// Our own names for signals, the same words on every system (strsignal's differ between
    /// them); the numbers behind them are the system's own. A signal without a name here is its
    /// number.
    static func name(of signal: Int32) -> String {
        let names: [(Int32, String)] = [
            (SIGHUP, "SIGHUP"), (SIGINT, "SIGINT"), (SIGQUIT, "SIGQUIT"), (SIGILL, "SIGILL"),
            (SIGTRAP, "SIGTRAP"), (SIGABRT, "SIGABRT"), (SIGBUS, "SIGBUS"), (SIGFPE, "SIGFPE"),
            (SIGKILL, "SIGKILL"), (SIGUSR1, "SIGUSR1"), (SIGSEGV, "SIGSEGV"), (SIGUSR2, "SIGUSR2"),
            (SIGPIPE, "SIGPIPE"), (SIGALRM, "SIGALRM"), (SIGTERM, "SIGTERM"), (SIGCHLD, "SIGCHLD"),
            (SIGCONT, "SIGCONT"), (SIGSTOP, "SIGSTOP"), (SIGTSTP, "SIGTSTP"), (SIGTTIN, "SIGTTIN"),
            (SIGTTOU, "SIGTTOU"), (SIGURG, "SIGURG"), (SIGXCPU, "SIGXCPU"), (SIGXFSZ, "SIGXFSZ"),
            (SIGVTALRM, "SIGVTALRM"), (SIGPROF, "SIGPROF"), (SIGWINCH, "SIGWINCH"), (SIGSYS, "SIGSYS"),
        ]
        return names.first { $0.0 == signal }?.1 ?? String(signal)
    }
}

/// What the waiter asks of the system about its child, a seam for the tests: a wait that does
/// not reap until the child ends, taking a stop or continue report, and a pause.
struct ChildWaits: Sendable {
    enum Report: Equatable, Sendable {
        /// It exited, was killed or dumped core: it waits to be reaped.
        case ended
        /// It was stopped or continued, and runs on as the same tool.
        case changed
        /// It is no child of ours any more (reaped by another part of the app).
        case gone
    }

    var waitForEnd: @Sendable (pid_t) -> Report
    var takeChange: @Sendable (pid_t) -> Void
    var pause: @Sendable (TimeInterval) -> Void

    static let system = ChildWaits(
        waitForEnd: { pid in
            while true {
                var info = siginfo_t()
                if waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 {
                    if errno == EINTR { continue }
                    return .gone
                }
                return ToolProcess.hasEnded(info) ? .ended : .changed
            }
        },
        takeChange: { pid in
            var report = siginfo_t()
            _ = waitid(P_PID, id_t(pid), &report, WSTOPPED | WCONTINUED | WNOHANG)
        },
        pause: { seconds in usleep(useconds_t(seconds * 1_000_000)) })

    /// Waits until `pid` has ended, or is no child of ours. A report of a stop or a continue is
    /// taken, and followed by a pause: should a system keep giving a report that taking does not
    /// clear, the waiter asks ten times a second, and never spins.
    func waitUntilEnded(_ pid: pid_t) {
        while waitForEnd(pid) == .changed {
            takeChange(pid)
            pause(0.1)
        }
    }
}

/// One started tool: its pid, the ends of its pipes that are ours, and its exit.
final class ToolProcess: @unchecked Sendable {
    /// Who writes to the tool's input, which decides how a write to a tool that has closed it
    /// raises no SIGPIPE. On macOS the input is always a pipe whose write end carries
    /// F_SETNOSIGPIPE.
    enum Writers: Sendable {
        /// Any thread: on Linux the input is a socket, written with MSG_NOSIGNAL.
        case anyThread
        /// Only threads that keep SIGPIPE blocked, as the watcher's own does on Linux: the input
        /// is a pipe, whose writes cost less than a socket's. On Linux the SIGPIPE of a write to
        /// a closed pipe goes to the thread that wrote, stays pending there, and goes with it. (On
        /// macOS it would go to the process, whatever the thread's mask: there the pipe's
        /// F_SETNOSIGPIPE is what keeps it away.)
        case signalBlocked
    }

    /// The tool's pid, which is also its process group's id.
    let pid: pid_t
    /// Our end of the tool's input, non-blocking: on macOS a pipe's write end without SIGPIPE;
    /// on Linux, for writers on any thread, a socket (`inputIsSocket`), which
    /// `Glue.writeWithoutSigpipe` writes with MSG_NOSIGNAL.
    let input: Int32
    let inputIsSocket: Bool
    /// The read end of the tool's output, non-blocking: a read gives what is there, and a wait
    /// is in poll(2).
    let output: Int32

    /// The read end of a pipe that gets a byte when the tool has been reaped and at each
    /// `wake()`: a wait of the client's polls it with the tool's own pipe.
    private(set) var wakeRead: Int32

    private let lock = NSLock()
    private var ending: Ending?  // under `lock`; set when the tool has ended
    private var groupKilled = false  // under `lock`: its group was sent SIGKILL
    private var leaderReaped = false  // under `lock`: its id is no longer ours to signal
    private var wakeWrite: Int32  // under `lock`
    private let reaped = DispatchGroup()

    /// Starts `executable` with `arguments`, its input and output our pipes and its errors
    /// ours. Throws the error number of a start that failed.
    init(executable: String, arguments: [String], writers: Writers = .anyThread,
         waits: ChildWaits = .system) throws {
        #if os(Linux)
        inputIsSocket = writers == .anyThread
        #else
        inputIsSocket = false
        #endif
        var made: [(Int32, Int32)] = []
        do {
            #if os(Linux)
            made.append(try inputIsSocket ? Self.socketPair() : Self.pipe())
            #else
            made.append(try Self.pipe())
            #endif
            for _ in 0..<2 { made.append(try Self.pipe()) }
        } catch {
            made.forEach { close($0.0); close($0.1) }
            throw error
        }
        let (inputRead, inputWrite) = made[0]
        let (outputRead, outputWrite) = made[1]
        (wakeRead, wakeWrite) = made[2]
        _ = fcntl(wakeWrite, F_SETFL, fcntl(wakeWrite, F_GETFL) | O_NONBLOCK)
        _ = fcntl(wakeRead, F_SETFL, fcntl(wakeRead, F_GETFL) | O_NONBLOCK)
        // Our end only: a full pipe then makes the write wait in poll(2), with the deadline.
        _ = fcntl(inputWrite, F_SETFL, fcntl(inputWrite, F_GETFL) | O_NONBLOCK)
        _ = fcntl(outputRead, F_SETFL, fcntl(outputRead, F_GETFL) | O_NONBLOCK)
        #if canImport(Darwin)
        _ = fcntl(inputWrite, F_SETNOSIGPIPE, 1)
        #endif
        let started = Self.spawn(executable, arguments, input: inputRead, output: outputWrite)
        close(inputRead)
        close(outputWrite)
        guard case .success(let pid) = started else {
            close(inputWrite)
            close(outputRead)
            close(wakeRead)
            close(wakeWrite)
            if case .failure(let error) = started { throw error }
            fatalError("unreachable")
        }
        self.pid = pid
        input = inputWrite
        output = outputRead
        reaped.enter()
        // A thread of its own waits while the tool runs (not one of Dispatch's pool, which a few
        // long waits could take up). Its ending is read without reaping it: while the tool is
        // an unreaped child its pid, which is its group's id, is given to no other process, so
        // a kill of the group can never reach a stranger. It is reaped once its group has been
        // killed (`killGroup`), which every end of a client does.
        let waiter = Thread { [self] in
            // Until it has ended, or is no child of ours any more.
            waits.waitUntilEnded(pid)
            lock.lock()
            if let ended = Self.endingUnreaped(pid) {
                ending = ended
                if groupKilled { reapLocked() }
            } else {
                ending = .unknown("ended, and its exit status was taken by another part of the app")
                leaderReaped = true  // not ours any more: no kill of its id is ours to send
            }
            wakeLocked()
            lock.unlock()
            reaped.leave()
        }
        waiter.stackSize = 64 * 1024
        waiter.start()
    }

    deinit {
        closeWake()
    }

    /// Writes a byte to the wake pipe, from any thread.
    func wake() {
        lock.lock()
        wakeLocked()
        lock.unlock()
    }

    private func wakeLocked() {
        guard wakeWrite >= 0 else { return }
        var byte: UInt8 = 1
        _ = write(wakeWrite, &byte, 1)  // non-blocking: a full pipe wakes its reader already
    }

    /// Takes what the wake pipe holds, so that the next wait waits again.
    func drainWake() {
        var bytes = [UInt8](repeating: 0, count: 64)
        _ = bytes.withUnsafeMutableBytes { read(wakeRead, $0.baseAddress, $0.count) }
    }

    /// Closes the wake pipe, once no wait of the client's can use it any more.
    func closeWake() {
        lock.lock()
        if wakeWrite >= 0 {
            close(wakeWrite)
            close(wakeRead)
            wakeWrite = -1
            wakeRead = -1
        }
        lock.unlock()
    }

    /// The tool's ending, once it has ended.
    var ended: Ending? {
        lock.lock()
        defer { lock.unlock() }
        return ending
    }

    /// Waits at most `timeout` seconds for the tool to end; gives its ending if it has.
    func wait(timeout: TimeInterval) -> Ending? {
        _ = reaped.wait(timeout: .now() + max(0, timeout))
        return ended
    }

    /// Kills the tool's whole process group: the tool, and whatever it started that is still
    /// in the group. The tool is still an unreaped child then, so the group's id is ours; a
    /// tool that has ended is reaped here, and no signal is sent to its id after that.
    func killGroup() {
        lock.lock()
        if !leaderReaped {
            Glue.kill(-pid, SIGKILL)
            groupKilled = true
            if ending != nil { reapLocked() }
        }
        lock.unlock()
    }

    /// Reaps the ended tool, under `lock`.
    private func reapLocked() {
        var status: Int32 = 0
        while waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR {}
        leaderReaped = true
    }

    /// How the child `pid` ended, read without reaping it; nil when it is no child of ours.
    private static func endingUnreaped(_ pid: pid_t) -> Ending? {
        var info = siginfo_t()
        while waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 {
            if errno != EINTR { return nil }
        }
        #if canImport(Darwin)
        let (who, status) = (info.si_pid, info.si_status)
        #else
        let (who, status) = (info._sifields._sigchld.si_pid, info._sifields._sigchld.si_status)
        #endif
        guard who == pid else { return nil }
        return Int(info.si_code) == Int(CLD_EXITED) ? .exited(status: status)
                                                    : .killed(signal: status)
    }

    /// Ends the whole group (the tool too, if it still runs) and gives the tool's ending, waiting
    /// at most `bound` seconds for it.
    func endGroup(within bound: TimeInterval) -> Ending {
        killGroup()
        return wait(timeout: bound) ?? .unknown("was killed and had not ended \(bound) s later")
    }

    /// Whether a wait's report is of the tool's end (an exit, a kill, a core dump) rather than
    /// of its being stopped or continued.
    static func hasEnded(_ info: siginfo_t) -> Bool {
        let code = Int(info.si_code)
        return code == Int(CLD_EXITED) || code == Int(CLD_KILLED) || code == Int(CLD_DUMPED)
    }

    /// A pipe whose two ends are close-on-exec and above the standard descriptors, so that a
    /// copy onto 0 or 1 in the child is always a new descriptor without the flag.
    private static func pipe() throws -> (Int32, Int32) {
        var ends: [Int32] = [-1, -1]
        guard Glue.pipe(&ends) == 0 else { throw POSIXError(errno) }
        return try aboveStandard(ends)
    }

    #if os(Linux)
    /// A connected pair of stream sockets, as `pipe()` makes its two ends: the first for the
    /// tool to read, the second ours to write.
    private static func socketPair() throws -> (Int32, Int32) {
        var ends: [Int32] = [-1, -1]
        guard socketpair(AF_UNIX, Int32(SOCK_STREAM.rawValue) | Int32(SOCK_CLOEXEC.rawValue), 0,
                         &ends) == 0 else { throw POSIXError(errno) }
        return try aboveStandard(ends)
    }
    #endif

    /// `ends` moved above the standard descriptors, close-on-exec; the originals are closed.
    private static func aboveStandard(_ ends: [Int32]) throws -> (Int32, Int32) {
        var kept: [Int32] = []
        for end in ends {
            let moved = fcntl(end, F_DUPFD_CLOEXEC, 3)
            let error = errno
            close(end)
            guard moved >= 0 else {
                kept.forEach { close($0) }
                throw POSIXError(error)
            }
            kept.append(moved)
        }
        return (kept[0], kept[1])
    }

    private static func spawn(_ executable: String, _ arguments: [String], input: Int32,
                              output: Int32) -> Result<pid_t, POSIXError> {
        #if canImport(Darwin)
        var actions: posix_spawn_file_actions_t?
        var attributes: posix_spawnattr_t?
        #else
        var actions = posix_spawn_file_actions_t()
        var attributes = posix_spawnattr_t()
        #endif
        posix_spawn_file_actions_init(&actions)
        posix_spawnattr_init(&attributes)
        defer {
            posix_spawn_file_actions_destroy(&actions)
            posix_spawnattr_destroy(&attributes)
        }
        posix_spawn_file_actions_adddup2(&actions, input, 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1)
        // A process group of its own (ended as one), no signal blocked, and the signals that a
        // host commonly ignores back to their defaults: the tool must die of SIGPIPE and SIGINT
        // as a program run from a shell does.
        var flags = Int32(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)
        #if canImport(Darwin)
        // Nothing else of the host's: every descriptor but the three is closed in the tool.
        posix_spawn_file_actions_addinherit_np(&actions, 2)
        flags |= Int32(POSIX_SPAWN_CLOEXEC_DEFAULT)
        #endif
        posix_spawnattr_setflags(&attributes, Int16(flags))
        posix_spawnattr_setpgroup(&attributes, 0)
        var none = sigset_t()
        sigemptyset(&none)
        posix_spawnattr_setsigmask(&attributes, &none)
        var defaults = sigset_t()
        sigemptyset(&defaults)
        for signal in [SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD] {
            sigaddset(&defaults, signal)
        }
        posix_spawnattr_setsigdefault(&attributes, &defaults)

        let argv: [UnsafeMutablePointer<CChar>?] = ([executable] + arguments).map { strdup($0) } + [nil]
        defer { argv.forEach { free($0) } }
        var pid: pid_t = 0
        let error = posix_spawn(&pid, executable, &actions, &attributes, argv, Glue.environment)
        guard error == 0 else { return .failure(POSIXError(error)) }
        return .success(pid)
    }
}

extension POSIXError {
    init(_ number: Int32) {
        self.init(POSIXErrorCode(rawValue: number) ?? .EIO)
    }
}

/// The C functions and globals whose Swift names are shadowed or differ between systems.
enum Glue {
    static func poll(_ fds: UnsafeMutablePointer<pollfd>, _ count: Int, _ timeout: Int32) -> Int32 {
        #if canImport(Darwin)
        return Darwin.poll(fds, nfds_t(count), timeout)
        #elseif canImport(Glibc)
        return Glibc.poll(fds, nfds_t(count), timeout)
        #else
        return Musl.poll(fds, nfds_t(count), timeout)
        #endif
    }

    /// A pipe, both ends close-on-exec (set at once: a tool that another thread of the app
    /// starts in between could still inherit them, which only keeps this tool's pipe open).
    static func pipe(_ ends: UnsafeMutablePointer<Int32>) -> Int32 {
        #if canImport(Darwin)
        let made = Darwin.pipe(ends)
        #elseif canImport(Glibc)
        let made = Glibc.pipe(ends)
        #else
        let made = Musl.pipe(ends)
        #endif
        if made == 0 {
            _ = fcntl(ends[0], F_SETFD, FD_CLOEXEC)
            _ = fcntl(ends[1], F_SETFD, FD_CLOEXEC)
        }
        return made
    }

    /// Writes to the tool's input (`ToolProcess.input`): a tool that has closed it makes this
    /// fail with EPIPE, and raises no SIGPIPE (none that reaches the host: see `Writers`).
    static func writeWithoutSigpipe(_ fd: Int32, _ bytes: UnsafeRawPointer, _ count: Int,
                                    socket: Bool) -> Int {
        #if os(Linux)
        if socket { return send(fd, bytes, count, Int32(MSG_NOSIGNAL)) }
        #endif
        return write(fd, bytes, count)  // a pipe: F_SETNOSIGPIPE, or the signal blocked
    }

    /// Nanoseconds on the clock of every deadline: the monotonic clock, which a change of the time
    /// of day leaves alone (on macOS the one that stops while the Mac sleeps, as Dispatch's).
    static func uptimeNanoseconds() -> UInt64 {
        #if canImport(Darwin)
        return clock_gettime_nsec_np(CLOCK_UPTIME_RAW)
        #else
        var now = timespec()
        clock_gettime(CLOCK_MONOTONIC, &now)
        return UInt64(now.tv_sec) &* 1_000_000_000 &+ UInt64(now.tv_nsec)
        #endif
    }

    /// `seconds` in nanoseconds, from none (for no time, or less) to about 146 years (for more,
    /// or for a time that is not a number), so that a deadline never overflows.
    static func nanoseconds(_ seconds: TimeInterval) -> UInt64 {
        guard !(seconds <= 0) else { return 0 }
        guard seconds < 4.6e9 else { return 1 << 62 }
        return UInt64(seconds * 1e9)
    }

    /// poll(2)'s timeout from `now` to `deadline` (now < deadline): whole milliseconds, rounded
    /// up so that a wait never ends before its deadline.
    static func milliseconds(from now: UInt64, to deadline: UInt64) -> Int32 {
        Int32(clamping: (deadline - now + 999_999) / 1_000_000)
    }

    static func kill(_ pid: pid_t, _ signal: Int32) {
        #if canImport(Darwin)
        _ = Darwin.kill(pid, signal)
        #elseif canImport(Glibc)
        _ = Glibc.kill(pid, signal)
        #else
        _ = Musl.kill(pid, signal)
        #endif
    }

    static var environment: UnsafeMutablePointer<UnsafeMutablePointer<CChar>?>? {
        #if canImport(Darwin)
        return _NSGetEnviron().pointee
        #else
        return environ
        #endif
    }
}
