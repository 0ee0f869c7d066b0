// swift-tools-version:6.0
// The client that parent apps embed to drive quorelwatch: Foundation only, no outside package.
// The manifest sits at the repository's root so that an app adds the client by the
// repository's URL and a release tag; the sources stay under clients/swift.
import PackageDescription

let package = Package(
    name: "quorelwatch",
    // macOS 11 is the floor we support and test for; the newest API the sources use is
    // AsyncStream (Swift concurrency, macOS 10.15).
    platforms: [.macOS(.v11)],
    products: [
        .library(name: "QuorelwatchClient", targets: ["QuorelwatchClient"]),
        // The guide's examples: `swift run quorelwatch-example [--menu-bar]`.
        .executable(name: "quorelwatch-example", targets: ["QuorelwatchExample"]),
    ],
    targets: [
        .target(name: "QuorelwatchClient", path: "clients/swift/Sources/QuorelwatchClient"),
        .testTarget(name: "QuorelwatchClientTests", dependencies: ["QuorelwatchClient"],
                    path: "clients/swift/Tests/QuorelwatchClientTests"),
        // The guide's examples, built with the package so that they keep compiling.
        .executableTarget(name: "QuorelwatchExample", dependencies: ["QuorelwatchClient"],
                          path: "clients/swift/Examples/QuorelwatchExample"),
        // The client's figures for bench/run, against bench/driver.c; no product of the package.
        .executableTarget(name: "QuorelwatchBench", dependencies: ["QuorelwatchClient"],
                          path: "clients/swift/Benchmarks/QuorelwatchBench"),
    ]
)
