#!/usr/bin/env python3
"""scripts/check-replies over a table of inputs: each gives exit 0, or exit 1 with one line that
names the fault, and never a traceback."""

import subprocess
import sys

checker = sys.argv[1]
HEX = "0123456789abcdef" * 4
GOOD = ('{"v":1,"seq":1,"health":"ok","input":"active","output":"inactive",'
        f'"topology":"{HEX}","processEpoch":""}}')


def variant(old, new):
    assert old in GOOD, old
    return GOOD.replace(old, new, 1)


CASES = [
    # (name, stdin, count, the reason's words, or None for a pass)
    ("a complete reply", GOOD + "\n", 1, None),
    ("the members in another order",
     '{"processEpoch":"","topology":"","output":"unknown","input":"unknown","health":"unknown",'
     '"seq":1,"v":1}\n', 1, None),
    ("v true", variant('"v":1', '"v":true') + "\n", 1, "compact"),
    ("seq 1.0", variant('"seq":1', '"seq":1.0') + "\n", 1, "compact"),
    ("seq 01", variant('"seq":1', '"seq":01') + "\n", 1, "compact"),
    ("seq of another request", variant('"seq":1', '"seq":2') + "\n", 1, '"seq" 2'),
    ("a member named twice", variant('"v":1', '"v":1,"v":1') + "\n", 1, "named twice"),
    ("a blank between tokens", variant('"v":1', '"v": 1') + "\n", 1, "compact"),
    ("CRLF", GOOD + "\r\n", 1, "carriage return"),
    ("health an array", variant('"health":"ok"', '"health":[]') + "\n", 1, "compact"),
    ("5000 brackets", "[" * 5000 + "\n", 1, "compact"),
    ("an escape", variant('"health":"ok"', '"health":"o\\u006b"') + "\n", 1, "compact"),
    ("capital hex", variant(HEX, HEX.upper()) + "\n", 1, "compact"),
    ("ok with an unknown input", variant('"input":"active"', '"input":"unknown"') + "\n", 1,
     '"input" and "output"'),
    ("unknown with a topology",
     '{"v":1,"seq":1,"health":"unknown","input":"unknown","output":"unknown",'
     f'"topology":"{HEX}","processEpoch":""}}\n', 1, "other members than the defaults"),
    ("a health not allowed", GOOD.replace('"ok"', '"fine"') + "\n", 1, '"health" \'fine\''),
    ("a member missing", variant(',"processEpoch":""', "") + "\n", 1, "members"),
    ("no line feed at the end", GOOD, 1, "no line feed"),
    ("a line missing", GOOD + "\n", 2, "1 reply lines, expected 2"),
    ("a line too many", GOOD + "\n" + variant('"seq":1', '"seq":2') + "\n", 1, "more reply lines"),
    ("not UTF-8", variant('"ok"', '"\xff"') + "\n", 1, "not UTF-8"),
    ("nothing at all", "", 0, None),
]

failures = 0
for name, text, count, words in CASES:
    run = subprocess.run([sys.executable, checker, "--count", str(count)],
                         input=text.encode("utf-8", "surrogateescape").replace(b"\xc3\xbf", b"\xff"),
                         capture_output=True)
    out = run.stdout.decode("utf-8", "replace")
    ok = (run.returncode == 0 and out == "" if words is None else
          run.returncode == 1 and out.count("\n") == 1 and out.startswith("check-replies: ")
          and words in out)
    if not ok or run.stderr:
        print(f"FAILED: {name}: status {run.returncode}, stdout {out!r}, stderr {run.stderr[-300:]!r}")
        failures += 1
# Usage errors: one line, the value cut.
for arguments in (["--count", "-1"], ["--count", "9" * 5000], ["--bogus"], []):
    bad = subprocess.run([sys.executable, checker] + arguments, input=b"", capture_output=True)
    if (bad.returncode != 2 or bad.stdout or bad.stderr.count(b"\n") != 1 or
            len(bad.stderr) > 300 or not bad.stderr.startswith(b"check-replies: ")):
        print(f"FAILED: usage {arguments[:1]}: status {bad.returncode}, {bad.stderr[:300]!r}")
        failures += 1
# A line that never ends is judged at its first few kilobytes, not held.
endless = subprocess.run([sys.executable, checker, "--count", "1"],
                         input=b"{" + b"x" * (64 << 20), capture_output=True)
if endless.returncode != 1 or b"more than 4096 bytes" not in endless.stdout:
    print(f"FAILED: an endless line: status {endless.returncode}, {endless.stdout[:200]!r}")
    failures += 1
# Ctrl-C while it waits for its input: exit 130, nothing printed. The interrupt comes from the
# read itself, exactly where a SIGINT would land, so no timing is involved.
INTERRUPTED = """
import runpy, sys
class Stdin:
    class buffer:
        @staticmethod
        def readline(limit):
            raise KeyboardInterrupt
sys.stdin = Stdin()
sys.argv = ["check-replies", "--count", "2"]
runpy.run_path(sys.argv_checker, run_name="__main__")
"""
interrupted = subprocess.run(
    [sys.executable, "-c", INTERRUPTED.replace("sys.argv_checker", repr(checker))],
    capture_output=True)
if interrupted.returncode != 130 or interrupted.stdout or interrupted.stderr:
    print(f"FAILED: Ctrl-C: status {interrupted.returncode}, stdout {interrupted.stdout!r}, "
          f"stderr {interrupted.stderr[-300:]!r}")
    failures += 1
sys.exit(1 if failures else 0)
