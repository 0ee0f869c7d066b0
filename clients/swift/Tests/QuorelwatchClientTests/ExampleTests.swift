import Foundation
import XCTest

/// The example program run in each form that its docs show: with the helper named, with
/// QUORELWATCH_TOOL, and bare from a folder where ./scripts/run has built the tool; and
/// --menu-bar, which off macOS says that it needs AppKit.
final class ExampleTests: XCTestCase {
    /// The example as the package builds it, beside this test bundle.
    private func example() throws -> URL {
        #if os(macOS)
        let products = Bundle(for: Self.self).bundleURL.deletingLastPathComponent()
        #else
        let products = URL(fileURLWithPath: CommandLine.arguments[0]).deletingLastPathComponent()
        #endif
        let program = products.appendingPathComponent("quorelwatch-example")
        guard FileManager.default.isExecutableFile(atPath: program.path) else {
            throw XCTSkip("the example is not built beside the tests in \(products.path)")
        }
        return program
    }

    /// Its status, what it printed, and what it said on stderr (where a sanitizer has its say).
    private func run(_ arguments: [String], in folder: URL, environment: [String: String] = [:])
        throws -> (status: Int32, output: String, errors: String) {
        let process = Process()
        process.executableURL = try example()
        process.arguments = arguments
        process.currentDirectoryURL = folder
        var inherited = ProcessInfo.processInfo.environment
        inherited["QUORELWATCH_TOOL"] = nil
        inherited["QUORELWATCH_EXAMPLE_SECONDS"] = "1"
        process.environment = inherited.merging(environment) { $1 }
        let output = Pipe()
        let errors = try Programs.temporaryFolder().appendingPathComponent("errors")
        FileManager.default.createFile(atPath: errors.path, contents: nil)
        process.standardOutput = output
        process.standardError = try FileHandle(forWritingTo: errors)
        process.standardInput = FileHandle.nullDevice
        try process.run()
        let data = output.fileHandleForReading.readDataToEndOfFile()
        process.waitUntilExit()
        return (process.terminationStatus, String(decoding: data, as: UTF8.self),
                (try? String(contentsOf: errors, encoding: .utf8)) ?? "")
    }

    func testEachFormFindsItsHelperAndShowsTheScenario() throws {
        let simulator = try Programs.simulator()
        let call = Programs.scenario("call.json")
        // What ./scripts/run leaves: a tool in build-release/src, here the call scenario's.
        let root = try Programs.temporaryFolder()
        let built = root.appendingPathComponent("build-release/src")
        try FileManager.default.createDirectory(at: built, withIntermediateDirectories: true)
        let tool = built.appendingPathComponent("quorelwatch")
        try "#!/bin/sh\nexec '\(simulator.path)' '\(call)'\n".write(to: tool, atomically: true, encoding: .utf8)
        chmod(tool.path, 0o755)
        let elsewhere = try Programs.temporaryFolder()
        let forms: [(String, [String], URL, [String: String], String)] = [
            ("a named helper", [simulator.path, call], elsewhere, [:], simulator.path),
            ("QUORELWATCH_TOOL", [], elsewhere, ["QUORELWATCH_TOOL": tool.path], tool.path),
            ("bare, after ./scripts/run", [], root, [:], tool.path),
        ]
        for (form, arguments, folder, environment, helper) in forms {
            let (status, output, errors) = try run(arguments, in: folder, environment: environment)
            XCTAssertEqual(status, 0, "\(form): \(output)\(errors)")
            XCTAssertTrue(output.hasPrefix("watching with \(helper) for 1.0 s\n"), "\(form): \(output)")
            XCTAssertTrue(output.contains("\nhealth(QuorelwatchClient.Health.ok)\n"), "\(form): \(output)")
            XCTAssertFalse(output.contains("cannotStart"), "\(form): \(output)")
            XCTAssertTrue(output.contains("meetingAppRunning: Optional(true)"), "\(form): \(output)")
        }
        // Nowhere to find one: it says how to give one.
        let (_, output, _) = try run([], in: elsewhere)
        XCTAssertTrue(output.contains("no helper there: name one"), output)
        XCTAssertTrue(output.contains("cannotStart(\"no such file: "), output)
    }

    func testTheMenuBarFormTakesAHelperToo() throws {
        #if canImport(AppKit)
        // The menu bar needs a login session's window server: on macOS this form is built (the
        // example holds it, compiled), not run.
        XCTAssertTrue(FileManager.default.isExecutableFile(atPath: try example().path))
        #else
        let (status, output, errors) = try run(["--menu-bar", try Programs.simulator().path],
                                               in: try Programs.temporaryFolder())
        XCTAssertEqual(status, 2, errors)
        XCTAssertEqual(output, "")
        XCTAssertTrue(errors.hasPrefix(
            "quorelwatch-example: --menu-bar shows a menu-bar item, which needs macOS's AppKit\n"), errors)
        #endif
    }
}
