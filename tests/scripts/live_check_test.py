#!/usr/bin/env python3
"""scripts/macos-live-check against a stand-in Mac: a build folder whose probe and tool are
scripts, and an afplay on PATH that only waits. The probe shows afplay's pid as the scenario
says; each case gives the check's status and the words its output must hold.

    live_check_test.py LIVE_CHECK"""

import json
import os
import subprocess
import sys
import tempfile

live_check = sys.argv[1]
REPLY = ('{"v":1,"seq":1,"health":"ok","input":"inactive","output":"inactive",'
         '"topology":"' + "ab" * 32 + '","processEpoch":""}')

PROBE = r'''#!/usr/bin/env python3
import json, os, sys
look = json.load(open(os.environ["FAKE_LOOK"]))
pid_file = os.environ["FAKE_PID_FILE"]
if os.path.exists(pid_file) and look["processes"]:
    look["processes"][0]["ppid"] = {"value": int(open(pid_file).read())}
print(json.dumps(look))
'''


def look(macos, supported, verdict):
    return {"macos": macos, "supported": supported, "devices": [{"id": 41}],
            "processes": [{"id": 100, "piri": {"value": 0}, "piro": {"value": 1},
                           "ppid": {"value": -5}, "pbid": {"value": "com.apple.afplay"},
                           "verdict": {"kind": verdict}}] if verdict else []}


CASES = [
    # (name, look, environment, status, words)
    ("older than 14.2", look([14, 1, 0], False, None), {}, 0,
     ["live check SKIPPED: macOS 14.1.0 is older than 14.2", "::warning"]),
    ("skipped, strict", look([14, 1, 0], False, None), {"QUORELWATCH_LIVE_CHECK_STRICT": "1"},
     1, ["SKIPPED", "FAILED"]),
    ("afplay is not the meeting app", look([14, 5, 0], True, "not the meeting app"), {}, 0,
     ["live check passed"]),
    ("afplay taken for the meeting app", look([14, 5, 0], True, "meeting app"), {}, 1,
     ["live check FAILED: afplay's verdict"]),
]

failures = 0
with tempfile.TemporaryDirectory() as work:
    build = os.path.join(work, "build")
    bin_dir = os.path.join(work, "bin")
    for folder in (os.path.join(build, "probe"), os.path.join(build, "src"), bin_dir):
        os.makedirs(folder)
    scripts = {
        os.path.join(build, "probe", "quorelwatch-probe"): PROBE,
        os.path.join(build, "src", "quorelwatch"): f"#!/bin/sh\ncat >/dev/null\necho '{REPLY}'\n",
        # Writes its pid where the probe finds it, then plays for a while.
        os.path.join(bin_dir, "afplay"): '#!/bin/sh\necho $$ > "$FAKE_PID_FILE"\nexec sleep 20\n',
    }
    for path, text in scripts.items():
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        os.chmod(path, 0o755)
    for number, (name, shown, extra, status, words) in enumerate(CASES):
        look_file = os.path.join(work, "look.json")
        pid_file = os.path.join(work, "afplay.pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        with open(look_file, "w", encoding="utf-8") as out:
            json.dump(shown, out)
        evidence = os.path.join(work, f"evidence-{number}")
        env = {key: value for key, value in os.environ.items()
               if key != "QUORELWATCH_LIVE_CHECK_STRICT"}
        env.update(FAKE_LOOK=look_file, FAKE_PID_FILE=pid_file,
                   PATH=bin_dir + os.pathsep + os.environ["PATH"], **extra)
        run = subprocess.run([sys.executable, live_check, build, "--evidence", evidence],
                             capture_output=True, text=True, env=env, timeout=50)
        kept = os.path.isfile(os.path.join(evidence, "live-check-look.json"))
        if run.returncode != status or not all(w in run.stdout for w in words) or not kept:
            print(f"FAILED: {name}: status {run.returncode}, stdout {run.stdout!r}, "
                  f"stderr {run.stderr[-300:]!r}, evidence kept: {kept}")
            failures += 1
sys.exit(1 if failures else 0)
