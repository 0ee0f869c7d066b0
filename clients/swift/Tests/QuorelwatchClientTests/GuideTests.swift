import XCTest

/// The guide quotes the package's example target, which the build compiles: a quote that
/// drifts from the compiled code fails here.
final class GuideTests: XCTestCase {
    func testTheGuideQuotesTheCompiledExamplesAsTheyStand() throws {
        let example = try String(
            contentsOf: Programs.repository.appendingPathComponent(
                "clients/swift/Examples/QuorelwatchExample/main.swift"), encoding: .utf8)
        let guide = try String(
            contentsOf: Programs.repository.appendingPathComponent("docs/embedding.md"),
            encoding: .utf8)
        var quoted: [String] = []
        var lines = example.split(separator: "\n", omittingEmptySubsequences: false)[...]
        while let mark = lines.firstIndex(where: { $0.hasPrefix("// guide: ") }) {
            let name = String(lines[mark].dropFirst("// guide: ".count))
            guard let end = lines[mark...].firstIndex(of: "// end") else {
                return XCTFail("the example \(name) has no end mark")
            }
            let block = lines[(mark + 1)..<end].map { $0.isEmpty ? "" : "    " + $0 }
                .joined(separator: "\n")
            XCTAssertTrue(guide.contains("\n" + block + "\n"),
                          "docs/embedding.md does not quote the example \(name) as it stands")
            quoted.append(name)
            lines = lines[(end + 1)...]
        }
        XCTAssertEqual(quoted, ["menu-bar", "events"])
    }
}
