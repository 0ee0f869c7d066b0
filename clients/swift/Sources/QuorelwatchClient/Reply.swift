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

    /// Digits already checked.
    init(checkedHex: String) {
        hex = checkedHex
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
        guard let reply = (line.withContiguousStorageIfAvailable { Reply(bytes: $0) }
                           ?? Array(line).withUnsafeBufferPointer { Reply(bytes: $0) })
        else { return nil }
        self = reply
    }

    /// Decodes one reply line from the bytes where they lie; nil for anything that is not a reply.
    init?(bytes: UnsafeBufferPointer<UInt8>) {
        guard let members = Members(scanning: bytes),
              let health = Health(rawValue: text(members.health, in: bytes)),
              let input = Activity(rawValue: text(members.input, in: bytes)),
              let output = Activity(rawValue: text(members.output, in: bytes))
        else { return nil }
        let topology = members.topology
        let epoch = members.processEpoch
        switch health {
        case .ok:
            guard input != .unknown, output != .unknown,
                  let topology = Fingerprint(topology, in: bytes) else { return nil }
            var digest: Fingerprint?
            if !epoch.isEmpty {
                guard let read = Fingerprint(epoch, in: bytes) else { return nil }
                digest = read
            }
            self.init(seq: members.seq, health: health, input: input, output: output,
                      topology: topology, processEpoch: digest)
        case .unknown, .unsupported:
            guard input == .unknown, output == .unknown, topology.isEmpty, epoch.isEmpty
            else { return nil }
            self.init(seq: members.seq, health: health, input: input, output: output,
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

    /// The seven members of a reply line, scanned from its compact JSON: `v` 1, `seq` a whole
    /// number from 1, and five texts of lower-case letters and digits, given as where they lie
    /// in the line. Nil for anything else: blanks, escapes, other values, a member named twice,
    /// missing or not of the seven.
    struct Members {
        var seq: Int64 = 0
        var health = 0..<0
        var input = 0..<0
        var output = 0..<0
        var topology = 0..<0
        var processEpoch = 0..<0

        init?(scanning bytes: UnsafeBufferPointer<UInt8>) {
            let quote = UInt8(ascii: "\"")
            var index = 0
            func expect(_ byte: UInt8) -> Bool {
                guard index < bytes.count, bytes[index] == byte else { return false }
                index += 1
                return true
            }
            /// A quoted run of letters and digits (capitals only where `capitals`).
            func word(capitals: Bool) -> Range<Int>? {
                guard expect(quote) else { return nil }
                let start = index
                while index < bytes.count {
                    let byte = bytes[index]
                    guard (0x30...0x39).contains(byte) || (0x61...0x7a).contains(byte)
                        || (capitals && (0x41...0x5a).contains(byte)) else { break }
                    index += 1
                }
                let end = index
                return expect(quote) ? start..<end : nil
            }
            func integer() -> Int64? {
                let start = index
                var value: Int64 = 0
                while index < bytes.count, (0x30...0x39).contains(bytes[index]) {
                    let (times, overflowA) = value.multipliedReportingOverflow(by: 10)
                    let (sum, overflowB) = times.addingReportingOverflow(Int64(bytes[index] - 0x30))
                    guard !overflowA, !overflowB else { return nil }
                    value = sum
                    index += 1
                }
                let digits = index - start
                guard digits > 0, digits == 1 || bytes[start] != UInt8(ascii: "0") else { return nil }
                return value
            }
            /// Which of the seven a name is; nil for any other.
            func member(_ name: Range<Int>) -> Int? {
                switch text(name, in: bytes) {
                case "v": return 0
                case "seq": return 1
                case "health": return 2
                case "input": return 3
                case "output": return 4
                case "topology": return 5
                case "processEpoch": return 6
                default: return nil
                }
            }

            guard expect(UInt8(ascii: "{")) else { return nil }
            var seen: UInt8 = 0
            repeat {
                guard let name = word(capitals: true), expect(UInt8(ascii: ":")),
                      let slot = member(name), seen & (1 << slot) == 0 else { return nil }
                seen |= 1 << slot
                if slot < 2 {
                    guard let number = integer() else { return nil }
                    if slot == 0 {
                        guard number == 1 else { return nil }
                    } else {
                        guard number >= 1 else { return nil }
                        seq = number
                    }
                } else {
                    guard let text = word(capitals: false) else { return nil }
                    switch slot {
                    case 2: health = text
                    case 3: input = text
                    case 4: output = text
                    case 5: topology = text
                    default: processEpoch = text
                    }
                }
            } while expect(UInt8(ascii: ","))
            guard expect(UInt8(ascii: "}")), index == bytes.count, seen == 0x7f else { return nil }
        }
    }
}

/// The text of `range` in `bytes`. A name or a word of a reply is at most 12 bytes, which a
/// String holds in itself, without an allocation.
private func text(_ range: Range<Int>, in bytes: UnsafeBufferPointer<UInt8>) -> String {
    String(decoding: UnsafeBufferPointer(rebasing: bytes[range]), as: UTF8.self)
}

extension Fingerprint {
    /// The fingerprint whose digits are `range` of `bytes`; nil unless they are 64 lower-case
    /// hexadecimal digits.
    init?(_ range: Range<Int>, in bytes: UnsafeBufferPointer<UInt8>) {
        guard range.count == 64,
              range.allSatisfy({ (0x30...0x39).contains(bytes[$0]) || (0x61...0x66).contains(bytes[$0]) })
        else { return nil }
        self.init(checkedHex: text(range, in: bytes))
    }
}
