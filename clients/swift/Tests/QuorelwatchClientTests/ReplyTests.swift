import XCTest
@testable import QuorelwatchClient

final class ReplyTests: XCTestCase {
    private let hexA = String(repeating: "a", count: 64)
    private let hexB = String(repeating: "0123456789abcdef", count: 4)

    func testTheThreeShapesDecodeInAnyMemberOrder() throws {
        let complete = #"{"seq":17,"v":1,"health":"ok","input":"active","output":"inactive","topology":"\#(hexA)","processEpoch":"\#(hexB)"}"#
        XCTAssertEqual(Reply(line: Array(complete.utf8)),
                       Reply(seq: 17, health: .ok, input: .active, output: .inactive,
                             topology: Fingerprint(hex: hexA), processEpoch: Fingerprint(hex: hexB)))
        let noInstance = #"{"v":1,"seq":9223372036854775807,"health":"ok","input":"inactive","output":"active","topology":"\#(hexA)","processEpoch":""}"#
        XCTAssertEqual(Reply(line: Array(noInstance.utf8))?.processEpoch, nil)
        XCTAssertEqual(Reply(line: Array(noInstance.utf8))?.seq, Int64.max)
        for health in ["unknown", "unsupported"] {
            let line = #"{"processEpoch":"","topology":"","output":"unknown","input":"unknown","health":"\#(health)","seq":3,"v":1}"#
            XCTAssertEqual(Reply(line: Array(line.utf8))?.health, Health(rawValue: health))
        }
    }

    func testAnythingElseIsNotAReply() {
        let good = #"{"v":1,"seq":1,"health":"ok","input":"active","output":"inactive","topology":"\#(hexA)","processEpoch":""}"#
        XCTAssertNotNil(Reply(line: Array(good.utf8)))
        func variant(_ from: String, _ to: String) -> String {
            precondition(good.contains(from))
            return good.replacingOccurrences(of: from, with: to)
        }
        let cases: [(String, String)] = [
            ("v true", variant(#""v":1"#, #""v":true"#)),
            ("v 2", variant(#""v":1"#, #""v":2"#)),
            ("seq 1.0", variant(#""seq":1,"#, #""seq":1.0,"#)),
            ("seq 0", variant(#""seq":1,"#, #""seq":0,"#)),
            ("seq with a leading zero", variant(#""seq":1,"#, #""seq":01,"#)),
            ("seq past 2^63-1", variant(#""seq":1,"#, #""seq":9223372036854775808,"#)),
            ("seq as text", variant(#""seq":1,"#, #""seq":"1","#)),
            ("a member twice", variant(#""v":1,"#, #""v":1,"v":1,"#)),
            ("an eighth member", variant(#""v":1,"#, #""v":1,"x":1,"#)),
            ("a member missing", variant(#","processEpoch":"""#, "")),
            ("a blank between tokens", variant(#""v":1"#, #""v": 1"#)),
            ("a trailing carriage return", good + "\r"),
            ("text after the object", good + " "),
            ("health not a word of the protocol", variant(#""health":"ok""#, #""health":"OK""#)),
            ("ok with an unknown input", variant(#""input":"active""#, #""input":"unknown""#)),
            ("ok without a topology", variant(hexA, "")),
            ("a topology of capitals", variant(hexA, String(repeating: "A", count: 64))),
            ("a topology of 63 digits", variant(hexA, String(repeating: "a", count: 63))),
            ("a processEpoch that is no digest", variant(#""processEpoch":"""#, #""processEpoch":"abc""#)),
            ("unknown with an activity",
             #"{"v":1,"seq":1,"health":"unknown","input":"active","output":"unknown","topology":"","processEpoch":""}"#),
            ("unsupported with a topology",
             #"{"v":1,"seq":1,"health":"unsupported","input":"unknown","output":"unknown","topology":"\#(hexA)","processEpoch":""}"#),
            ("an escape in a text", variant(#""health":"ok""#, #""health":"o\u006b""#)),
            ("null", variant(#""processEpoch":"""#, #""processEpoch":null"#)),
            ("cut off after a member's name", #"{"v":"#),
            ("cut off in a number", #"{"v":1"#),
            ("cut off in a text", #"{"v":1,"seq":1,"health":"o"#),
            ("cut off in a name", #"{"v"#),
            ("an array", "[1]"),
            ("nesting", String(repeating: "[", count: 5000)),
            ("empty", ""),
            ("a greeting", "hello"),
        ]
        for (name, line) in cases {
            XCTAssertNil(Reply(line: Array(line.utf8)), name)
        }
    }

    func testQuotedLinesShowTheirControlsEscapedAndAreCut() {
        XCTAssertEqual(QuorelwatchClient.shown(Array("a\u{1b}]0;x\u{07}\u{202e}b".utf8)),
                       "a\\u{1b}]0;x\\u{7}\\u{202e}b")
        // The edges of what is escaped: a space, a tilde and a no-break space are shown as they
        // are; unit separator, DEL and the last C1 control are not.
        XCTAssertEqual(QuorelwatchClient.shown(Array("a b~\u{a0}\u{1f}\u{7f}\u{9f}".utf8)),
                       "a b~\u{a0}\\u{1f}\\u{7f}\\u{9f}")
        XCTAssertEqual(QuorelwatchClient.shown(Array(String(repeating: "x", count: 300).utf8)),
                       String(repeating: "x", count: 200) + "…")
    }
}
