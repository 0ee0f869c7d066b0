// The reply line of quorelwatch, decoded strictly: the seven members, each once, in the compact
// form the tool writes, and one of the protocol's three shapes. Anything else is not a reply.

/// "ok": the other members describe one consistent look; "unknown": the look could not be
/// completed (ask again); "unsupported": macOS older than 14.2.
public enum Health: String, Sendable {
    /// A complete look: the other members describe it.
    case ok
    /// The look could not be completed (devices changing, a property that could not be read, a
    /// listener not in place); ask again.
    case unknown
    /// macOS older than 14.2: the tool cannot tell.
    case unsupported
}

/// The meeting application's audio capture or playback.
public enum Activity: String, Sendable {
    /// Running.
    case active
    /// Not running.
    case inactive
    /// Not known: the reply is not complete.
    case unknown
}

/// A fingerprint: a SHA-256 digest as 64 lower-case hexadecimal digits. Compare fingerprints
/// for equality only; their value means nothing by itself.
public struct Fingerprint: Hashable, Sendable, CustomStringConvertible {
    /// The 64 lower-case hexadecimal digits.
    public let hex: String

    /// A fingerprint of exactly 64 lower-case hexadecimal digits; nil for anything else.
    public init?(hex: String) {
        guard hex.utf8.count == 64,
              hex.utf8.allSatisfy({ (0x30...0x39).contains($0) || (0x61...0x66).contains($0) })
        else { return nil }
        self.hex = hex
    }

    /// The digits, as the reply carries them.
    public var description: String { hex }
}

/// One reply of quorelwatch, in one of the protocol's three shapes:
/// - default: health `.unknown`, input and output `.unknown`, no fingerprints;
/// - unsupported: health `.unsupported`, the rest as in the default;
/// - complete: health `.ok`, input and output `.active` or `.inactive`, a topology, and a
///   processEpoch unless no meeting-app instance runs.
public struct Reply: Equatable, Sendable {
    /// The sequence number of the request this reply answers.
    public let seq: Int64
    /// Whether the look was complete (`.ok`), could not be (`.unknown`), or cannot be taken
    /// on this macOS (`.unsupported`).
    public let health: Health
    /// The meeting app's audio capture: `.unknown` unless the reply is complete.
    public let input: Activity
    /// The meeting app's audio playback: `.unknown` unless the reply is complete.
    public let output: Activity
    /// The audio devices and the meeting app's route: set in a complete reply only.
    public let topology: Fingerprint?
    /// The running meeting-app instances: nil when none runs, or when the reply is not complete.
    public let processEpoch: Fingerprint?

    /// Whether the reply is complete: only then do input, output and the fingerprints say
    /// something.
    public var isComplete: Bool { health == .ok }
    /// The meeting app is capturing audio.
    public var microphoneOn: Bool { input == .active }
    /// The meeting app is playing audio.
    public var speakerOn: Bool { output == .active }

    /// Decodes one reply line (without its line feed); nil for anything that is not a reply.
    public init?(line: some Sequence<UInt8>) {
        guard let members = Reply.members(of: Array(line)),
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
            self.init(seq: seq, health: health, input: input, output: output,
                      topology: topology, processEpoch: epoch)
        case .unknown, .unsupported:
            guard input == .unknown, output == .unknown, topologyText.isEmpty, epochText.isEmpty
            else { return nil }
            self.init(seq: seq, health: health, input: input, output: output,
                      topology: nil, processEpoch: nil)
        }
    }

    /// A reply from its members, as a test or a preview may make one; no shape is checked.
    public init(seq: Int64, health: Health, input: Activity, output: Activity,
                topology: Fingerprint?, processEpoch: Fingerprint?) {
        self.seq = seq
        self.health = health
        self.input = input
        self.output = output
        self.topology = topology
        self.processEpoch = processEpoch
    }

    private enum Value {
        case integer(Int64)
        case text(String)
    }

    /// The members of a compact JSON object whose values are plain non-negative integers or
    /// texts of lower-case letters and digits, which is all a reply holds; nil for anything
    /// else: blanks, escapes, other values, a member named twice.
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
                // Member names may hold capitals (processEpoch); values never do.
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
