// A poll loop around QuorelwatchClient that keeps a tool running: it starts the tool again
// whenever it ends, stalls, speaks out of turn or stays "unknown" for a long run, and reports
// what changes in the replies. Each reply carries the whole state, so a restart loses nothing
// but the topology's baseline, which the new tool's first complete reply sets.

import Dispatch
import Foundation

/// Why the watcher starts a new tool.
public enum RestartReason: Equatable, Sendable {
    /// The tool ended, or closed its input or output and was ended: how it ended.
    case ended(Ending)
    /// It did not answer within the reply timeout.
    case timedOut
    /// It answered with something that is not the reply to our request.
    case badReply(String)
    /// It answered "unknown" this many times in a row. A tool whose listeners could not be
    /// registered again after an audio-server restart stays "unknown" until it ends; a new
    /// tool registers them from scratch.
    case unknownRun(Int)
}

/// What changed, in the order the replies showed it.
public enum WatchEvent: Equatable, Sendable {
    /// The answer's health changed (the first reply always reports it): `.ok`, the tool sees
    /// the audio system; `.unknown`, it could not take a complete look, so the last state
    /// stands; `.unsupported`, macOS older than 14.2.
    case health(Health)
    /// The meeting app's microphone (audio capture); reported at the first complete reply and
    /// at every change.
    case microphone(on: Bool)
    /// The meeting app's speaker (audio playback); as for the microphone.
    case speaker(on: Bool)
    /// The audio devices, or the devices the meeting app uses, changed.
    case devicesChanged
    /// A meeting-app instance started or ended.
    case instancesChanged
    /// The watcher ended the tool, or found it ended, and starts a new one at the next poll.
    case restarted(RestartReason)
    /// The tool could not be started, or ended before its first reply (a missing library, a
    /// helper that macOS kills at launch): the reason in plain words ("no such file: PATH",
    /// "PATH ended before its first reply: it ended with status 1"). It is tried again after 1,
    /// 2, 4 ... 60 s; the same reason is told once. When a tool had answered before,
    /// `.health(.unknown)` follows: its last state is no longer known.
    case cannotStart(String)
}

/// What the replies say now, for a UI that draws itself without replaying events: nil until a
/// reply has told it.
public struct WatchState: Equatable, Sendable {
    /// The health of the last reply, `.unknown` too when the tool cannot be had.
    public var health: Health?
    /// The meeting app's microphone at the last complete reply.
    public var microphoneOn: Bool?
    /// The meeting app's speaker at the last complete reply.
    public var speakerOn: Bool?
    /// Whether an instance of the meeting app ran at the last complete reply (its
    /// `processEpoch` is there only then).
    public var meetingAppRunning: Bool?

    /// A state from its parts, as a preview may make one.
    public init(health: Health? = nil, microphoneOn: Bool? = nil, speakerOn: Bool? = nil,
                meetingAppRunning: Bool? = nil) {
        self.health = health
        self.microphoneOn = microphoneOn
        self.speakerOn = speakerOn
        self.meetingAppRunning = meetingAppRunning
    }
}

/// Keeps a quorelwatch running and reports what changes in its replies. A started watcher keeps
/// itself alive until `stop()`, as a scheduled timer does: holding it only to stop it is enough.
///
/// It polls from a thread of its own, which sleeps until the next poll is due (or `stop()`): an
/// idle watcher wakes once a poll, and the handler's main actor only for a poll whose replies
/// changed something, once for all of that poll's events.
public final class MeetingWatcher: @unchecked Sendable {
    /// What the watcher runs, how often it asks, and how long it waits.
    public struct Configuration: Sendable {
        /// The tool: by default the one inside the app bundle (Contents/Helpers/quorelwatch).
        public var executable: URL
        /// The tool's arguments: none for quorelwatch, a scenario for quorelwatch-sim.
        public var arguments: [String]
        /// Seconds from one reply to the next request.
        public var interval: TimeInterval
        /// Seconds a request may wait for its reply.
        public var replyTimeout: TimeInterval
        /// "unknown" replies in a row after which the tool is started again; 0 never. A new tool
        /// that answers "unknown" from its start gets twice the run before the next (up to 3600
        /// replies); a complete reply sets the run back to this.
        public var unknownRunBeforeRestart: Int
        /// Seconds `stop()` waits for the tool to exit before it kills it.
        public var stopTimeout: TimeInterval
        /// Seconds before a tool that could not be started, or ended before its first reply, is
        /// tried again; the wait doubles at each such failure in a row, up to 60 s, and a reply
        /// sets it back.
        public var firstRetryDelay: TimeInterval

        /// The defaults: the bundled tool, a request a second, 5 s for each reply, a new tool after
        /// 30 "unknown" replies in a row, 2 s for the tool to exit at stop, 1 s before a failed start is
        /// tried again.
        public init(executable: URL = QuorelwatchClient.bundledExecutable(),
                    arguments: [String] = [], interval: TimeInterval = 1,
                    replyTimeout: TimeInterval = 5, unknownRunBeforeRestart: Int = 30,
                    stopTimeout: TimeInterval = 2, firstRetryDelay: TimeInterval = 1) {
            self.firstRetryDelay = firstRetryDelay
            self.executable = executable
            self.arguments = arguments
            self.interval = interval
            self.replyTimeout = replyTimeout
            self.unknownRunBeforeRestart = unknownRunBeforeRestart
            self.stopTimeout = stopTimeout
        }
    }

    /// What the watcher was made with.
    public let configuration: Configuration
    /// A new stream of events for each reader, for Swift concurrency: it starts with the current
    /// state (`.health`, `.microphone`, `.speaker`, those known yet), then has every later event,
    /// and finishes when the watcher stops (at once, for a stream asked for after that). Each
    /// keeps at most the newest 256 events its reader has not taken yet.
    public var events: AsyncStream<WatchEvent> {
        AsyncStream(bufferingPolicy: .bufferingNewest(256)) { continuation in
            lock.lock()
            guard !stopped else {
                lock.unlock()
                continuation.finish()
                return
            }
            if let health = current.health { continuation.yield(.health(health)) }
            if let on = current.microphoneOn { continuation.yield(.microphone(on: on)) }
            if let on = current.speakerOn { continuation.yield(.speaker(on: on)) }
            let reader = nextReader
            nextReader += 1
            readers[reader] = continuation
            lock.unlock()
            continuation.onTermination = { [weak self] _ in self?.forget(reader) }
        }
    }

    // The readers' streams, under `lock`.
    private var readers: [Int: AsyncStream<WatchEvent>.Continuation] = [:]
    private var nextReader = 0
    private let handler: (@MainActor @Sendable (WatchEvent) -> Void)?
    /// A pipe that `stop()` writes a byte to, which ends the polling thread's wait for the next
    /// poll; made by `start()`, closed by the thread as it ends. Under `lock`.
    private var wakeUp: (read: Int32, write: Int32) = (-1, -1)
    private let lock = NSLock()
    private var running = false
    private var stopped = false  // by stop(), or as the watcher goes; under `lock`
    /// The client of the tool, for `stop()` to interrupt its poll; under `lock`.
    private var polled: QuorelwatchClient?
    private var current = WatchState()  // guarded by `lock`

    /// The current state, from any thread.
    public var state: WatchState {
        lock.lock()
        defer { lock.unlock() }
        return current
    }

    // Touched on the polling thread alone.
    private var client: QuorelwatchClient?
    /// The events of this poll, for the handler: they reach the main actor together.
    private var told: [WatchEvent] = []
    private var lastHealth: Health?
    private var lastComplete: Reply?
    private var lastTopology: Fingerprint?
    private var unknownRun = 0
    /// "unknown" replies in a row before the next restart: the configured run, doubled for each
    /// new tool that stays blind from its start, set back by a complete reply.
    private var runBeforeRestart: Int
    /// The longest run, however often it has doubled.
    static let longestUnknownRun = 3600
    /// The longest wait before another start, however often it has doubled.
    static let longestRetryDelay: TimeInterval = 60
    /// The wait before the next start after a failed one; 0 while the tool answers.
    private var retryDelay: TimeInterval = 0
    /// Whether the running tool has answered a request yet.
    private var answered = false
    /// The reason of the last `.cannotStart` told, so that the same one is told once.
    private var lastCannotStart: String?

    /// `handler`, if any, is called on the main actor with each event, in order, so that it
    /// may touch the app's state and its UI directly. Code that wants the events on another
    /// thread reads `events`.
    public init(configuration: Configuration = Configuration(),
                handler: (@MainActor @Sendable (WatchEvent) -> Void)? = nil) {
        self.configuration = configuration
        self.runBeforeRestart = configuration.unknownRunBeforeRestart
        self.handler = handler
    }

    deinit {
        // Never started, or stopped: no poll runs now. The client, released with it, closes the
        // tool's input without waiting.
        finishReaders()
    }

    private func forget(_ reader: Int) {
        lock.lock()
        readers[reader] = nil
        lock.unlock()
    }

    private func finishReaders() {
        lock.lock()
        stopped = true
        let all = readers
        readers = [:]
        lock.unlock()
        for continuation in all.values {
            continuation.finish()
        }
    }

    /// Starts polling at once; later calls do nothing. From now until `stop()` the watcher keeps
    /// itself alive.
    public func start() {
        lock.lock()
        defer { lock.unlock() }
        guard !running, !stopped else { return }
        var ends: [Int32] = [-1, -1]
        // Without a descriptor to be had, the thread sees a stop when its sleep ends.
        if Glue.pipe(&ends) == 0 {
            _ = fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK)
            wakeUp = (ends[0], ends[1])
        }
        running = true
        // The thread holds the watcher: it lives until stopped.
        let polling = Thread { self.run() }
        polling.name = "quorelwatch.watcher"
        polling.stackSize = 512 * 1024
        polling.start()
    }

    /// Stops polling, from any thread, and returns at once: a poll in progress stops waiting,
    /// no event comes after this call, every event stream finishes, and the watcher lets go of
    /// itself. The tool is ended off the caller's thread: its input is closed, and it is killed
    /// with its process group if it has not exited within the stop timeout. Later calls do
    /// nothing.
    public func stop() {
        lock.lock()
        let first = !stopped
        stopped = true
        let polled = self.polled
        lock.unlock()
        guard first else { return }
        polled?.interrupt()
        finishReaders()
        // The polling thread ends the tool.
        lock.lock()
        if wakeUp.write >= 0 {
            var byte: UInt8 = 1
            _ = write(wakeUp.write, &byte, 1)
        }
        lock.unlock()
    }

    /// Sets the client that the ticks use and that `stop()` interrupts.
    private func use(_ client: QuorelwatchClient?) {
        self.client = client
        lock.lock()
        polled = client
        let late = stopped
        lock.unlock()
        // A stop() that came while this client was being made found none to interrupt.
        if late { client?.interrupt() }
    }

    private var isStopped: Bool {
        lock.lock()
        defer { lock.unlock() }
        return stopped
    }

    /// The polling thread: a poll, its events to the handler, then a sleep until the next is
    /// due or `stop()`. At stop it ends the tool without waiting for it.
    private func run() {
        #if os(Linux)
        // Once, for this thread alone: its writes to a tool's input, a pipe, raise no SIGPIPE
        // that could end the app (on Linux a write's SIGPIPE goes to the thread that wrote). On
        // macOS it would go to the process, whatever this thread's mask; there every pipe to a
        // tool carries F_SETNOSIGPIPE instead, and no mask is touched.
        var pipeSignal = sigset_t()
        sigemptyset(&pipeSignal)
        sigaddset(&pipeSignal, SIGPIPE)
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nil)
        #endif
        lock.lock()
        let wakeRead = wakeUp.read
        lock.unlock()
        while !isStopped {
            let wait = poll()
            deliver()
            sleep(max(configuration.interval, wait), waking: wakeRead)
        }
        client?.end(killAfter: configuration.stopTimeout)
        use(nil)
        lock.lock()
        if wakeUp.write >= 0 {
            close(wakeUp.read)
            close(wakeUp.write)
            wakeUp = (-1, -1)
        }
        lock.unlock()
    }

    /// Sleeps `seconds` (on the monotonic clock, which a change of the time of day leaves alone),
    /// or until `stop()` writes to the wake pipe.
    private func sleep(_ seconds: TimeInterval, waking wakeRead: Int32) {
        let deadline = Glue.uptimeNanoseconds() &+ Glue.nanoseconds(seconds)
        var now = Glue.uptimeNanoseconds()
        while now < deadline {
            var entry = pollfd(fd: wakeRead, events: Int16(POLLIN), revents: 0)
            let ready = Glue.poll(&entry, 1, Glue.milliseconds(from: now, to: deadline))
            if ready > 0 { return }  // stop()
            now = Glue.uptimeNanoseconds()
        }
    }

    /// Gives the handler this poll's events, in order, in one visit to the main actor.
    private func deliver() {
        guard let handler, !told.isEmpty else { return }
        let events = told
        told.removeAll(keepingCapacity: true)
        DispatchQueue.main.async {
            MainActor.assumeIsolated {
                for event in events {
                    handler(event)
                }
            }
        }
    }

    /// One poll, starting a tool first when there is none; gives how long to wait beyond the
    /// interval before the next: a start that failed, or a tool that ended before answering, is
    /// tried again after 1, 2, 4 ... 60 s (from `firstRetryDelay`).
    private func poll() -> TimeInterval {
        if client == nil {
            do {
                use(try QuorelwatchClient(executable: configuration.executable,
                                          arguments: configuration.arguments,
                                          replyTimeout: configuration.replyTimeout,
                                          writers: .signalBlocked))
                lastTopology = nil
                answered = false
            } catch {
                if case QuorelwatchError.couldNotStart(let why) = error {
                    return cannotStart(why)
                }
                return cannotStart(String(describing: error))
            }
        }
        do {
            take(try client!.poll())
            answered = true
            retryDelay = 0
            lastCannotStart = nil
            return 0
        } catch QuorelwatchError.stopped {
            return 0  // stop() ends the tool
        } catch QuorelwatchError.ended(let ending) where !answered {
            // Ended before its first reply: a helper that cannot run (a missing library, one that
            // macOS kills at launch) is told once, as one that cannot start, and tried again.
            use(nil)
            return cannotStart("\(configuration.executable.path) ended before its first reply: it \(ending)")
        } catch let error as QuorelwatchError {
            use(nil)
            emit(.restarted(Self.reason(error)))
        } catch {
            use(nil)
            emit(.restarted(.ended(.unknown(String(describing: error)))))
        }
        return answered ? 0 : backOff()
    }

    /// A tool that cannot be had: the reason told once, the last state no longer known where a
    /// tool had answered, and the wait before the next try.
    private func cannotStart(_ reason: String) -> TimeInterval {
        if reason != lastCannotStart {
            emit(.cannotStart(reason))
            lastCannotStart = reason
        }
        if let health = lastHealth, health != .unknown {
            emit(.health(.unknown))
            lastHealth = .unknown
        }
        return backOff()
    }

    private func backOff() -> TimeInterval {
        retryDelay = retryDelay == 0 ? configuration.firstRetryDelay
                                     : min(retryDelay * 2, Self.longestRetryDelay)
        return retryDelay
    }

    private func take(_ reply: Reply) {
        if reply.health != lastHealth {
            emit(.health(reply.health))
            lastHealth = reply.health
        }
        guard reply.isComplete else {
            if reply.health == .unknown {
                unknownRun += 1
                let run = runBeforeRestart
                if run > 0 && unknownRun >= run {
                    client?.end(killAfter: configuration.stopTimeout)
                    use(nil)
                    unknownRun = 0
                    emit(.restarted(.unknownRun(run)))
                    // The new tool gets twice the run, unless it sees: a Mac with no audio device
                    // then starts a few tools a day, not one every half minute.
                    runBeforeRestart = min(run * 2, max(Self.longestUnknownRun,
                                                        configuration.unknownRunBeforeRestart))
                }
            } else {
                unknownRun = 0
            }
            return
        }
        unknownRun = 0
        runBeforeRestart = configuration.unknownRunBeforeRestart
        lock.lock()
        current.meetingAppRunning = reply.processEpoch != nil
        lock.unlock()
        if let last = lastComplete {
            if last.microphoneOn != reply.microphoneOn { emit(.microphone(on: reply.microphoneOn)) }
            if last.speakerOn != reply.speakerOn { emit(.speaker(on: reply.speakerOn)) }
        } else {
            emit(.microphone(on: reply.microphoneOn))
            emit(.speaker(on: reply.speakerOn))
        }
        // A new tool's topology starts from fresh counters: its first one is a baseline.
        if let topology = lastTopology, topology != reply.topology { emit(.devicesChanged) }
        if let last = lastComplete, last.processEpoch != reply.processEpoch {
            emit(.instancesChanged)
        }
        lastTopology = reply.topology
        lastComplete = reply
    }

    private func emit(_ event: WatchEvent) {
        lock.lock()
        // Nothing after stop(): a poll that it interrupted may still be finishing.
        guard !stopped else {
            lock.unlock()
            return
        }
        switch event {
        case .health(let health): current.health = health
        case .microphone(let on): current.microphoneOn = on
        case .speaker(let on): current.speakerOn = on
        default: break
        }
        // Under the lock with the state: a reader that joins now gets the state or this event,
        // never both, never neither.
        for continuation in readers.values {
            continuation.yield(event)
        }
        lock.unlock()
        if handler != nil { told.append(event) }
    }

    private static func reason(_ error: QuorelwatchError) -> RestartReason {
        switch error {
        case .ended(let ending): return .ended(ending)
        case .couldNotStart(let why): return .ended(.unknown(why))
        case .stopped: return .ended(.unknown(error.description))
        case .timedOut: return .timedOut
        case .notAReply(let line): return .badReply("not a reply line: \(line)")
        case .wrongSequence: return .badReply(error.description)
        }
    }
}
