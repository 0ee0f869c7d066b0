"""Reads quorelwatch's reply lines as strictly as the protocol: each one compact JSON object (no
blank between tokens) with exactly the seven members, each named once: "v" the integer 1, "seq"
the request's number as a plain integer, and the members of one of the three shapes with their
exact values. examples/parent.py and scripts/check-replies both read replies with it.

Standard library only; copy it beside your own parent with parent.py."""

import re

HEX64 = re.compile(r"[0-9a-f]{64}")
# One member of a reply as the tool writes it: a plain name, then a plain integer (no sign, no
# leading zero, no fraction) or a text that needs no escape.
MEMBER = r'"([A-Za-z]+)":(0|[1-9][0-9]*|"[a-z0-9]*")'
COMPACT = re.compile(r"\{" + MEMBER + r"(?:," + MEMBER + r")*\}")
NAMES = ("v", "seq", "health", "input", "output", "topology", "processEpoch")
HEALTHS = ("ok", "unknown", "unsupported")
# A reply is about two hundred bytes; a line longer than this is no reply, whatever follows.
LONGEST_REPLY = 4096


class BadReply(ValueError):
    """A line that is not the reply to the request: its text says what is wrong first."""


def parse(line, seq, allowed=HEALTHS):
    """The reply to request `seq` that `line` (bytes, without its line feed) holds, as a dict,
    or BadReply saying what is wrong with it first. Its health must be among `allowed`."""
    if len(line) > LONGEST_REPLY:
        raise BadReply(f"not one compact reply: a line of more than {LONGEST_REPLY} bytes")
    if b"\r" in line:
        raise BadReply("a carriage return: lines end with a line feed alone")
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        raise BadReply("not UTF-8") from None
    if not COMPACT.fullmatch(text):
        raise BadReply("not one compact JSON object of plain integers and texts")
    members = {}
    for name, value in re.findall(MEMBER, text):
        if name in members:
            raise BadReply(f'"{name}" named twice')
        members[name] = int(value) if not value.startswith('"') else value[1:-1]
    if sorted(members) != sorted(NAMES):
        raise BadReply(f"members {sorted(members)}, expected {sorted(NAMES)}")
    if members["v"] != 1:
        raise BadReply(f'"v" {members["v"]!r}, expected the integer 1')
    if members["seq"] != seq:
        raise BadReply(f'"seq" {members["seq"]!r}, expected the integer {seq}')
    health = members["health"]
    if health not in allowed:
        raise BadReply(f'"health" {health!r}, expected one of {sorted(allowed)}')
    rest = tuple(members[name] for name in ("input", "output", "topology", "processEpoch"))
    if health == "ok":
        if rest[0] not in ("active", "inactive") or rest[1] not in ("active", "inactive"):
            raise BadReply('"input" and "output" must be "active" or "inactive" in a complete '
                           "reply")
        if not HEX64.fullmatch(rest[2]):
            raise BadReply('"topology" is not 64 lower-case hexadecimal digits')
        if rest[3] and not HEX64.fullmatch(rest[3]):
            raise BadReply('"processEpoch" is neither empty nor 64 lower-case hexadecimal digits')
    elif rest != ("unknown", "unknown", "", ""):
        raise BadReply(f"a {health!r} reply with other members than the defaults")
    return members
