// The examples that docs/embedding.md quotes (the lines between a "// guide: NAME" mark and its
// "// end" mark, as they stand here), built with the package: an example that no longer
// compiles fails the build, and ClientTests checks that the guide quotes them unchanged.
//
// Run: quorelwatch-example [TOOL [ARGUMENTS...]] prints the events and the state for ten
// seconds (QUORELWATCH_EXAMPLE_SECONDS sets how long); quorelwatch-sim SCENARIO replays a
// scenario. On macOS, quorelwatch-example --menu-bar [TOOL [ARGUMENTS...]] shows the busy light
// in the menu bar instead. Without TOOL the helper is $QUORELWATCH_TOOL where that is set; else
// the bundled one, where this program lies in an app bundle that has it; else the tool that
// ./scripts/run builds, build-release/src/quorelwatch from the folder it is run in (the
// repository's root, as `swift run` is).

import Foundation
import QuorelwatchClient

#if canImport(AppKit)
import AppKit

// guide: menu-bar
/// A busy light in the menu bar: the meeting app's microphone and speaker, drawn from the
/// watcher's state whenever an event says it changed.
@MainActor
final class BusyLight {
    private let item = NSStatusBar.system.statusItem(withLength: NSStatusItem.variableLength)
    private let configuration: MeetingWatcher.Configuration
    private var watcher: MeetingWatcher?

    /// By default the helper inside the app bundle, Contents/Helpers/quorelwatch.
    init(configuration: MeetingWatcher.Configuration = .init()) {
        self.configuration = configuration
    }

    func start() {
        let watcher = MeetingWatcher(configuration: configuration) { [weak self] event in
            // On the main actor: the UI may be touched directly.
            self?.show(event)
        }
        self.watcher = watcher
        watcher.start()
        draw()
    }

    /// At quit: returns at once; the tool is ended in the background.
    func stop() {
        watcher?.stop()
    }

    /// Why the helper cannot start (missing, or broken: it ended before answering), until it
    /// answers.
    private var problem: String?

    private func show(_ event: WatchEvent) {
        switch event {
        case .cannotStart(let why):
            // The watcher tries again, backing off: say why meanwhile.
            problem = why
        case .health(.ok), .health(.unsupported), .microphone, .speaker:
            problem = nil
        default:
            // .restarted: a new helper is being started; the state stands until it answers.
            break
        }
        draw()
    }

    private func draw() {
        if let problem {
            item.button?.title = "quorelwatch cannot start"
            item.button?.toolTip = problem
            return
        }
        item.button?.toolTip = nil
        let state = watcher?.state ?? WatchState()
        switch state.health {
        case .ok?:
            let microphone = state.microphoneOn == true ? "mic on" : "mic off"
            let speaker = state.speakerOn == true ? "speaker on" : "speaker off"
            item.button?.title = "\(microphone), \(speaker)"
        case .unsupported?:
            item.button?.title = "needs macOS 14.2"
        case .unknown?, nil:
            // Not known now (devices changing, or no helper): never the last state for ever.
            item.button?.title = "…"
        }
    }
}
// end
#endif

// guide: events
/// Reads the events from a task, away from the main actor; each access to `events` is a stream
/// of its own, which starts with the current state and finishes at `stop()`.
func log(_ watcher: MeetingWatcher) -> Task<Void, Never> {
    Task.detached {
        for await event in watcher.events {
            switch event {
            case .restarted(.ended(.killed(let signal))):
                print("the helper was killed by signal \(signal); a new one is started")
            case .restarted(let why):
                print("a new helper is started: \(why)")
            default:
                print(event)
            }
        }
        print("stopped")
    }
}
// end

/// The helper that TOOL names, or the one this run finds (see the top of this file).
func helper(_ tool: [String]) -> MeetingWatcher.Configuration {
    var configuration = MeetingWatcher.Configuration()
    if let path = tool.first {
        configuration.executable = URL(fileURLWithPath: path)
        configuration.arguments = Array(tool.dropFirst())
    } else if let path = ProcessInfo.processInfo.environment["QUORELWATCH_TOOL"], !path.isEmpty {
        configuration.executable = URL(fileURLWithPath: path)
    } else if !FileManager.default.isExecutableFile(atPath: configuration.executable.path) {
        let built = URL(fileURLWithPath: FileManager.default.currentDirectoryPath)
            .appendingPathComponent("build-release/src/quorelwatch")
        if FileManager.default.isExecutableFile(atPath: built.path) {
            configuration.executable = built
        }
    }
    return configuration
}

var arguments = Array(CommandLine.arguments.dropFirst())
if arguments.first == "--menu-bar" {
    arguments.removeFirst()
    #if canImport(AppKit)
    let light = BusyLight(configuration: helper(arguments))
    light.start()
    NSApplication.shared.run()
    exit(0)
    #else
    FileHandle.standardError.write(Data("quorelwatch-example: --menu-bar shows a menu-bar item, which needs macOS's AppKit\n".utf8))
    exit(2)
    #endif
}
let seconds = ProcessInfo.processInfo.environment["QUORELWATCH_EXAMPLE_SECONDS"].flatMap(Double.init) ?? 10
let watcher = MeetingWatcher(configuration: helper(arguments))
print("watching with \(watcher.configuration.executable.path) for \(seconds) s")
if !FileManager.default.isExecutableFile(atPath: watcher.configuration.executable.path) {
    print("no helper there: name one (quorelwatch-example TOOL), set QUORELWATCH_TOOL, or run ./scripts/run first")
}
let reader = log(watcher)
watcher.start()
RunLoop.main.run(until: Date().addingTimeInterval(seconds))
print("state:", watcher.state)
let finished = DispatchSemaphore(value: 0)
Task.detached {
    await reader.value
    finished.signal()
}
watcher.stop()
finished.wait()
