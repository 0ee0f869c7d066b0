// The examples that docs/embedding.md quotes (the lines between a "// guide: NAME" mark and its
// "// end" mark, as they stand here), built with the package: an example that no longer
// compiles fails the build, and ClientTests checks that the guide quotes them unchanged.
//
// Run: quorelwatch-example [TOOL [ARGUMENTS...]] prints the events and the state for ten
// seconds (by default the bundled tool; quorelwatch-sim SCENARIO replays a scenario). On macOS,
// quorelwatch-example --menu-bar shows the busy light in the menu bar instead.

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
    private var watcher: MeetingWatcher?

    func start() {
        let watcher = MeetingWatcher { [weak self] event in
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

    private func show(_ event: WatchEvent) {
        switch event {
        case .cannotStart(let why):
            // The helper is missing or broken: say so; the watcher tries again, backing off.
            item.button?.toolTip = "quorelwatch cannot start: \(why)"
        case .restarted:
            // A new helper is being started: the state stands until it answers.
            break
        default:
            item.button?.toolTip = nil
        }
        draw()
    }

    private func draw() {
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

let arguments = Array(CommandLine.arguments.dropFirst())
#if canImport(AppKit)
if arguments == ["--menu-bar"] {
    let light = BusyLight()
    light.start()
    NSApplication.shared.run()
    exit(0)
}
#endif
var configuration = MeetingWatcher.Configuration()
if let tool = arguments.first {
    configuration.executable = URL(fileURLWithPath: tool)
    configuration.arguments = Array(arguments.dropFirst())
}
let watcher = MeetingWatcher(configuration: configuration)
let reader = log(watcher)
watcher.start()
RunLoop.main.run(until: Date().addingTimeInterval(10))
print("state:", watcher.state)
let finished = DispatchSemaphore(value: 0)
Task.detached {
    await reader.value
    finished.signal()
}
watcher.stop()
finished.wait()
