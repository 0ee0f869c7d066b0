// swift-tools-version:6.0
// The client that parent apps embed to drive quorelwatch: Foundation only, no outside package.
import PackageDescription

let package = Package(
    name: "QuorelwatchClient",
    // macOS 11 is the floor we support and test for; the newest API the sources use is
    // AsyncStream (Swift concurrency, macOS 10.15).
    platforms: [.macOS(.v11)],
    products: [
        .library(name: "QuorelwatchClient", targets: ["QuorelwatchClient"]),
    ],
    targets: [
        .target(name: "QuorelwatchClient"),
        .testTarget(name: "QuorelwatchClientTests", dependencies: ["QuorelwatchClient"]),
        // The guide's examples, built with the package so that they keep compiling.
        .executableTarget(name: "QuorelwatchExample", dependencies: ["QuorelwatchClient"],
                          path: "Examples/QuorelwatchExample"),
    ]
)
