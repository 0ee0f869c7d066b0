#!/usr/bin/env python3
"""scripts/check-swift against stand-in swift programs of several versions: a Swift older than
Package.swift's tools version fails in one line that says so; one that meets it passes; an
answer it cannot read fails in one line.

    check_swift_test.py CHECK_SWIFT"""

import os
import subprocess
import sys
import tempfile

script = os.path.abspath(sys.argv[1])
CASES = [
    # (what swift --version prints, its status, expected status, words)
    ("Apple Swift version 5.10 (swiftlang-5.10.0.13 clang-1500.3.9.4)", 0, 1, ["older than the 6.0"]),
    ("Apple Swift version 5.9.2", 0, 1, ["older than the 6.0"]),
    ("Swift version 6.0 (swift-6.0-RELEASE)", 0, 0, ["meets"]),
    ("Apple Swift version 6.1.2 (swiftlang-6.1.2.1.2 clang-1700.0.13.5)", 0, 0, ["meets"]),
    ("Swift version 10.0.1", 0, 0, ["meets"]),
    ("no version here", 0, 1, ["cannot tell"]),
    ("swift: broken", 3, 1, ["failed"]),
    # Many lines that name a version: the first is taken, and no reader ends before the writer.
    ("Swift version 6.1\n" * 20000, 0, 0, ["meets"]),
]
failures = []
outer = tempfile.gettempdir()
with tempfile.TemporaryDirectory() as work:
    # The script's tools get a temporary folder of this test's own: on macOS xcodebuild, through
    # xcrun, leaves its cache (xcrun_db-*) in TMPDIR, which the test run holds to being left
    # empty. An xcodebuild here does as xcrun does.
    own = os.path.join(work, "tmp")
    tools = os.path.join(work, "bin")
    os.mkdir(own)
    os.mkdir(tools)
    with open(os.path.join(tools, "xcodebuild"), "w", encoding="utf-8") as out:
        out.write('#!/bin/sh\n: > "${TMPDIR:-/tmp}/xcrun_db-stub"\necho "Xcode 16.4"\n')
    os.chmod(os.path.join(tools, "xcodebuild"), 0o755)
    environment = dict(os.environ, TMPDIR=own, PATH=tools + os.pathsep + os.environ["PATH"])
    swift = os.path.join(work, "swift")
    for printed, status, expected, words in CASES:
        with open(swift + ".txt", "w", encoding="utf-8") as out:
            out.write(printed + "\n")
        with open(swift, "w", encoding="utf-8") as out:
            out.write(f"#!/bin/sh\ncat '{swift}.txt'\nexit {status}\n")
        os.chmod(swift, 0o755)
        run = subprocess.run([script], capture_output=True, text=True, env=dict(environment, SWIFT=swift))
        errors = [line for line in run.stderr.splitlines() if line.startswith("check-swift:")]
        if (run.returncode != expected or not all(w in run.stdout + run.stderr for w in words)
                or (expected != 0 and len(errors) != 1)):
            failures.append(f"{printed[:80]!r}: status {run.returncode}, {(run.stdout + run.stderr)[-400:]!r}")
    if not os.path.exists(os.path.join(own, "xcrun_db-stub")):
        failures.append("xcodebuild was not run with the test's own TMPDIR")
if os.path.exists(os.path.join(outer, "xcrun_db-stub")):
    failures.append(f"xcodebuild's cache was left in the run's TMPDIR, {outer}")
    os.remove(os.path.join(outer, "xcrun_db-stub"))
for failure in failures:
    print("FAILED: " + failure)
sys.exit(1 if failures else 0)
