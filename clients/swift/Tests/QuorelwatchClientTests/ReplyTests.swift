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

    /// The scanner of the compact line against the dictionary decoder it replaced (below, as it
    /// stood), over lines generated from the three shapes and then broken: bytes cut, doubled,
    /// changed or put in, members dropped, doubled, renamed or given other values. Every line
    /// must have the same answer from both: the same reply, or none.
    func testTheScannerAnswersAsTheDictionaryDecoderDidOverGeneratedLines() {
        var random = SplitMix(seed: 0x5eed_1e55)
        let hexDigits = Array("0123456789abcdef".utf8)
        func hex() -> String {
            String(decoding: (0..<64).map { _ in hexDigits[random.below(16)] }, as: UTF8.self)
        }
        let alphabet = Array(#"{}":,0123456789abcdefvqsAZ\ -."#.utf8) + [0x00, 0x0a, 0x7f, 0xc3, 0xff]
        var accepted = 0
        var refused = 0
        for round in 0..<20_000 {
            let health = ["ok", "unknown", "unsupported"][round % 3]
            let complete = health == "ok"
            var members: [(String, String)] = [
                ("v", "1"),
                ("seq", String(random.below(4) == 0 ? Int64.max - Int64(random.below(3))
                                                     : Int64(1 + random.below(100_000)))),
                ("health", "\"\(health)\""),
                ("input", complete ? (random.below(2) == 0 ? #""active""# : #""inactive""#) : #""unknown""#),
                ("output", complete ? (random.below(2) == 0 ? #""active""# : #""inactive""#) : #""unknown""#),
                ("topology", complete ? "\"\(hex())\"" : #""""#),
                ("processEpoch", complete && random.below(2) == 0 ? "\"\(hex())\"" : #""""#),
            ]
            if random.below(2) == 0 { members.shuffle(using: &random) }
            // Members broken as members: dropped, doubled, renamed, given another value.
            switch random.below(8) {
            case 0: members.remove(at: random.below(members.count))
            case 1: members.append(members[random.below(members.count)])
            case 2:
                let at = random.below(members.count)
                members[at].0 = ["sequ", "Seq", "processepoch", "x", "", "inputs", "health1"][random.below(7)]
            case 3:
                let at = random.below(members.count)
                members[at].1 = ["0", "01", "2", "-1", "1.0", "true", "null", #""OK""#, #""a\u0062""#,
                                 "9223372036854775808", #""""#, "\"\(hex())\"", #""active""#][random.below(13)]
            default: break
            }
            var line = Array(("{" + members.map { "\"\($0.0)\":\($0.1)" }.joined(separator: ",") + "}").utf8)
            // Then bytes: none most often, or up to three changes anywhere.
            for _ in 0..<(random.below(3) == 0 ? 1 + random.below(3) : 0) {
                let at = random.below(line.count + 1)
                switch random.below(4) {
                case 0 where at < line.count: line.remove(at: at)
                case 1 where at < line.count: line.insert(line[at], at: at)
                case 2 where at < line.count: line[at] = alphabet[random.below(alphabet.count)]
                default: line.insert(alphabet[random.below(alphabet.count)], at: at)
                }
            }
            let scanned = Reply(line: line)
            XCTAssertEqual(scanned, DictionaryDecoder.reply(line),
                           String(decoding: line, as: UTF8.self))
            if scanned == nil { refused += 1 } else { accepted += 1 }
        }
        // Both answers were given often enough to say something.
        XCTAssertGreaterThan(accepted, 5_000)
        XCTAssertGreaterThan(refused, 5_000)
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

/// A generator of the same numbers on every run (SplitMix64).
struct SplitMix: RandomNumberGenerator {
    private var state: UInt64
    init(seed: UInt64) { state = seed }
    mutating func next() -> UInt64 {
        state &+= 0x9e37_79b9_7f4a_7c15
        var z = state
        z = (z ^ (z >> 30)) &* 0xbf58_476d_1ce4_e5b9
        z = (z ^ (z >> 27)) &* 0x94d0_49bb_1331_11eb
        return z ^ (z >> 31)
    }
    mutating func below(_ bound: Int) -> Int { Int(next() % UInt64(bound)) }
}

/// The reply decoder as it was before the scanner: the members into a dictionary, then the shape.
/// Kept as the scanner's reference.
enum DictionaryDecoder {
    private enum Value {
        case integer(Int64)
        case text(String)
    }

    static func reply(_ bytes: [UInt8]) -> Reply? {
        guard let members = members(of: bytes),
              members.count == 7,
              case .integer(1)? = members["v"],
              case .integer(let seq)? = members["seq"], seq >= 1,
              case .text(let healthText)? = members["health"],
              case .text(let inputText)? = members["input"],
              case .text(let outputText)? = members["output"],
              case .text(let topologyText)? = members["topology"],
              case .text(let epochText)? = members["processEpoch"],
              let health = Health(rawValue: healthText),
              let input = Activity(rawValue: inputText),
              let output = Activity(rawValue: outputText)
        else { return nil }
        switch health {
        case .ok:
            guard input != .unknown, output != .unknown,
                  let topology = Fingerprint(hex: topologyText) else { return nil }
            var epoch: Fingerprint?
            if !epochText.isEmpty {
                guard let digest = Fingerprint(hex: epochText) else { return nil }
                epoch = digest
            }
            return Reply(seq: seq, health: health, input: input, output: output,
                         topology: topology, processEpoch: epoch)
        case .unknown, .unsupported:
            guard input == .unknown, output == .unknown, topologyText.isEmpty, epochText.isEmpty
            else { return nil }
            return Reply(seq: seq, health: health, input: input, output: output,
                         topology: nil, processEpoch: nil)
        }
    }

    private static func members(of bytes: [UInt8]) -> [String: Value]? {
        var index = 0
        func next() -> UInt8? { index < bytes.count ? bytes[index] : nil }
        func expect(_ byte: UInt8) -> Bool {
            guard next() == byte else { return false }
            index += 1
            return true
        }
        func word() -> String? {
            guard expect(UInt8(ascii: "\"")) else { return nil }
            let start = index
            while let byte = next(), (0x30...0x39).contains(byte) || (0x61...0x7a).contains(byte)
                || (0x41...0x5a).contains(byte) {
                index += 1
            }
            let text = String(decoding: bytes[start..<index], as: UTF8.self)
            return expect(UInt8(ascii: "\"")) ? text : nil
        }
        func integer() -> Int64? {
            let start = index
            var value: Int64 = 0
            while let byte = next(), (0x30...0x39).contains(byte) {
                let (times, overflowA) = value.multipliedReportingOverflow(by: 10)
                let (sum, overflowB) = times.addingReportingOverflow(Int64(byte - 0x30))
                guard !overflowA, !overflowB else { return nil }
                value = sum
                index += 1
            }
            let digits = index - start
            guard digits > 0, digits == 1 || bytes[start] != UInt8(ascii: "0") else { return nil }
            return value
        }

        guard expect(UInt8(ascii: "{")) else { return nil }
        var members: [String: Value] = [:]
        repeat {
            guard let name = word(), expect(UInt8(ascii: ":")), members[name] == nil else {
                return nil
            }
            if next() == UInt8(ascii: "\"") {
                guard let text = word(), text.utf8.allSatisfy({ !(0x41...0x5a).contains($0) })
                else { return nil }
                members[name] = .text(text)
            } else {
                guard let number = integer() else { return nil }
                members[name] = .integer(number)
            }
        } while expect(UInt8(ascii: ","))
        guard expect(UInt8(ascii: "}")), index == bytes.count else { return nil }
        return members
    }
}
