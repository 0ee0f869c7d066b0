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
for arguments in (["--count", "-1"], ["--count", "9" * 5000], ["--bogus"], [],
                  ["--count", "1", "--health", "bogus"], ["--count", "1", "--health", "ok,"]):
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
# Where its standard descriptors are not what a filter expects: one line of ours (or silence,
# where the reader has gone) and status 1, never a traceback or a library's words. The shell
# closes or redirects them; a reader gone is a pipe already closed at its other end.
import os
WRONG = "echo junk | "
for name, command, out_words, err_words in (
        ("its input closed", '"$0" "$1" --count 1 <&-', "cannot check: standard input is closed",
         ""),
        ("its output closed", WRONG + '"$0" "$1" --count 1 >&-', None,
         "check-replies: cannot write the verdict: standard output is closed\n"),
        ("a full disk", WRONG + '"$0" "$1" --count 1 >/dev/full', None,
         "check-replies: cannot write the verdict: No space left on device\n")):
    if name == "a full disk" and not os.access("/dev/full", os.W_OK):
        continue  # no /dev/full here (macOS has none)
    run = subprocess.run(["bash", "-c", command, sys.executable, checker], capture_output=True,
                         text=True)
    out_ok = out_words is None or (run.stdout == "" if out_words == "" else
                                   run.stdout == f"check-replies: {out_words}\n")
    if run.returncode != 1 or not out_ok or run.stderr != err_words:
        print(f"FAILED: {name}: status {run.returncode}, stdout {run.stdout!r}, "
              f"stderr {run.stderr[-300:]!r}")
        failures += 1
# Its reader gone before the verdict is written (a pipe whose read end is closed): silence.
reader, writer = os.pipe()
os.close(reader)
gone = subprocess.run([sys.executable, checker, "--count", "1"], input=b"junk\n", stdout=writer,
                      stderr=subprocess.PIPE)
os.close(writer)
if gone.returncode != 1 or gone.stderr:
    print(f"FAILED: its reader gone: status {gone.returncode}, stderr {gone.stderr[-300:]!r}")
    failures += 1
sys.exit(1 if failures else 0)
